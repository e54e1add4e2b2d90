#pragma once
// A video pipeline double for the streamer's tests: an H.264 clip cut into access units by the transport's
// own cutter and replayed at 60 frames per second, on a thread of its own, into the real frame channel
// (capacity 2) with a real encoder control block.
//
// - Frames go out in clip order, wrapping at the end, with capture times on the epoch the request names; a
//   full channel costs the frame (as the encode thread's would), and the sequence number still grows.
// - A key-frame request is taken before each frame and makes that frame the clip's next key frame.
// - A pending bitrate is taken before each frame and kept as `last_bitrate`.
// - The holder's stop operation stops the replay: the thread ends, the frame channel disconnects and the
//   event channel gets one `Ended` (stopped) before it disconnects.

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "node/streamer/media_io.hpp"

namespace qm::node::streamer::testing {

struct ClipReplay;

struct ClipPipeline {
    std::vector<std::uint8_t> clip;
    // What the running replay did (shared with its thread).
    std::atomic<std::uint32_t> frames_sent{0};
    std::atomic<std::uint32_t> last_bitrate{0};
    std::atomic<int> starts{0};

    explicit ClipPipeline(std::vector<std::uint8_t> bytes) : clip(std::move(bytes)) {}

    // The video start for MediaStarts: the replay goes into the holder, whose stop operation must be
    // `stop_operation()`.
    static std::expected<media::VideoPipelineOutputs, media::MediaError> start(
        std::shared_ptr<ClipPipeline> self, const std::shared_ptr<MediaHolder>& holder,
        const VideoPipelineRequest& request);
    static MediaHolder::StopOperation stop_operation();
};

// MediaStarts whose video start replays the clip (audio starts fail NotSupported).
MediaStarts clip_media_starts(std::shared_ptr<ClipPipeline> pipeline);

}  // namespace qm::node::streamer::testing
