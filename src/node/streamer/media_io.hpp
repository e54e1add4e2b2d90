#pragma once
// The streamer's media record and the bridge from the media threads to the streamer task: starting the
// video pipeline or the audio capture through a media call, the forwarder threads that carry their output
// into bounded queues the streamer task waits on, and stopping both again.
//
// Guarantees:
// - The queues hold 3 frames, 16 pipeline events, 8 audio packets and 16 capture events; a forwarder never
//   waits for room (a full queue costs the item, counted as dropped for the frame forwarder).
// - A start takes the slot's pair (holder and media host) for the media call and puts back what the call
//   returns; while the call runs the slot is empty, so a second start of the same medium fails `internal`.
// - A failed start leaves `MediaForwarding` as it was. A successful one installs the new forwarders,
//   queues and control block before the old ones are released (the old threads end by themselves).
// - Video start errors map through the media error table (`node_error_kind_for`); audio starts give
//   `unsupported` for NotSupported, `internal` for a caught panic or a failed job, `audioDevice` otherwise.
// - A stop never fails: it releases the queues and the control block first, then (only when forwarders
//   run and the slot holds its pair) stops the medium and its forwarders on a blocking thread, waiting at
//   most 200 ms for each forwarder.

#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "media/audio/audio_capture.hpp"
#include "media/pipeline/video_pipeline.hpp"
#include "node/event.hpp"
#include "node/forwarder.hpp"
#include "node/media_environment.hpp"
#include "node/media_holder.hpp"
#include "node/media_host.hpp"
#include "node/video_calls.hpp"
#include "rt/blocking_pool.hpp"

namespace qm::node::streamer {

inline constexpr std::size_t kVideoFrameQueue = 3;
inline constexpr std::size_t kAudioPacketQueue = 8;
inline constexpr std::size_t kMediaEventQueue = 16;

// A media holder with the media host every call on it goes through.
struct MediaPair {
    std::shared_ptr<MediaHolder> holder;
    MediaHostHandle host;
};
using VideoPipelineSlot = std::optional<MediaPair>;
using AudioCaptureSlot = std::optional<MediaPair>;

// A fresh slot for one the streamer gave up (a rebuild abandoned past its limit, or lost with its task): a
// new holder with the first holder's stop operation, registered with the same media host, so that the next
// start of that medium works. What an abandoned audio job, or a rebuild given up past its limit, still
// starts is stopped when that job ends.
class SlotRenewal {
  public:
    SlotRenewal() = default;
    explicit SlotRenewal(const std::optional<MediaPair>& first);
    // None when no first slot was given.
    std::optional<MediaPair> fresh() const;

  private:
    MediaHolder::StopOperation stop_;
    MediaHostHandle host_;
    bool known_{false};
};

struct MediaForwarding {
    ForwarderList video_forwarders;  // node-fwd-video, node-fwd-video-ev
    ForwarderList audio_forwarders;  // node-fwd-audio, node-fwd-audio-ev
    std::optional<rt::Receiver<media::EncodedVideoFrame>> video_frames;
    std::optional<rt::Receiver<media::PipelineEvent>> video_events;
    std::optional<rt::Receiver<media::AudioPacket>> audio_packets;
    std::optional<rt::Receiver<media::AudioCaptureEvent>> audio_events;
    std::shared_ptr<media::EncoderControl> encoder;
    std::shared_ptr<media::AudioCaptureControl> audio_control;
    std::shared_ptr<ForwarderCounters> video_counters;
};

// The video or the audio half of the record, moved out for a restart and put back as one.
MediaForwarding take_video_half(MediaForwarding& media);
MediaForwarding take_audio_half(MediaForwarding& media);
// Puts the half's members in place of the record's (the ones replaced are released).
void install_video_half(MediaForwarding& media, MediaForwarding&& half);
void install_audio_half(MediaForwarding& media, MediaForwarding&& half);

struct AudioCaptureRequest {
    media::AudioCaptureMode mode{};
    std::uint32_t process_id{0};
    rt::Instant epoch{};
};

// The media calls, replaceable by tests (the real ones are the node's start calls).
struct MediaStarts {
    std::function<std::expected<media::VideoPipelineOutputs, media::MediaError>(
        MediaHostHandle, const std::shared_ptr<MediaHolder>&, const VideoPipelineRequest&)>
        video;
    std::function<std::expected<media::AudioCaptureOutputs, media::MediaError>(
        MediaHostHandle, const std::shared_ptr<MediaHolder>&, const AudioCaptureRequest&)>
        audio;
    ThreadStarter threads = default_thread_starter();
};
// The node's start calls on the engine's display and sound server.
MediaStarts default_media_starts(const MediaEnvironment& environment = {});

// None on success, else the page's error.
asio::awaitable<std::optional<NodeErrorKind>> video_forward_thread(const VideoPipelineRequest& request,
                                                                   VideoPipelineSlot& slot,
                                                                   MediaForwarding& media,
                                                                   rt::BlockingPool& pool,
                                                                   const MediaStarts& starts);
asio::awaitable<std::optional<NodeErrorKind>> audio_forward_thread(
    const AudioCaptureRequest& request, std::uint8_t game_volume, AudioCaptureSlot& slot,
    MediaForwarding& media, rt::BlockingPool& pool, const MediaStarts& starts);
asio::awaitable<void> stop_video_forwarding(VideoPipelineSlot& slot, MediaForwarding& media,
                                            rt::BlockingPool& pool);
asio::awaitable<void> stop_audio_forwarding(AudioCaptureSlot& slot, MediaForwarding& media,
                                            rt::BlockingPool& pool);

}  // namespace qm::node::streamer
