#pragma once
// The hand-over of captured sound from the sound server's loop thread (which pushes what it reads) to the
// capture thread (which takes one fragment at a time). Once invalidated, every take fails, as the stream's
// calls must after the device went away. Holds at most `max_frames` frames: when the capture thread falls
// that far behind, the oldest fragments go.
//
// Thread-safe; a fragment's bytes stay where they are until it is popped, so the capture thread reads them
// without the lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "media/audio/capture_stream.hpp"

namespace qm::media {

class CapturedFragmentQueue {
  public:
    explicit CapturedFragmentQueue(std::size_t frame_bytes, std::uint64_t max_frames = 96'000)
        : frame_bytes_(frame_bytes), max_frames_(max_frames) {}

    void set_frame_bytes(std::size_t frame_bytes);
    // `data` null: a hole of `frames` frames.
    void push(const void* data, std::uint32_t frames, std::uint64_t position_100ns);
    void invalidate() noexcept;

    // Errors: AudioDeviceUnavailable once invalidated.
    std::expected<std::uint32_t, MediaError> next_packet_size();
    std::expected<CapturedPacket, MediaError> front();
    std::expected<void, MediaError> pop();

    std::uint64_t dropped_frames() const;

  private:
    struct Fragment {
        std::vector<std::byte> bytes;  // empty for a hole
        std::uint32_t frames;
        std::uint64_t position_100ns;
    };
    mutable std::mutex mutex_;
    std::deque<Fragment> fragments_;
    std::size_t frame_bytes_;
    std::uint64_t max_frames_;
    std::uint64_t queued_frames_{0};
    std::uint64_t dropped_frames_{0};
    bool invalidated_{false};
};

}  // namespace qm::media
