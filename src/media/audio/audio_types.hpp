#pragma once
// What the audio capture hands to the engine, and what the engine shares with it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "media/error.hpp"

namespace qm::media {

// Which sound a capture records; the numbers are stored values.
enum class AudioCaptureMode : std::uint8_t {
    ProcessTree = 0,  // one program and its descendants
    SystemMix = 1,    // everything the default output plays
    Off = 2,          // nothing: the channels exist and stay silent
};

// Shared between the engine (writes either byte at any time) and the capture thread (reads both once per
// chunk). Values above 100 act as 100.
struct AudioCaptureControl {
    std::atomic<std::uint8_t> gain_percent{100};
    std::atomic<std::uint8_t> loss_percent{5};
};

// Bytes of one packet, cut from a larger shared block that stays alive while any packet cut from it does.
class PacketBytes {
  public:
    PacketBytes() = default;
    PacketBytes(std::shared_ptr<const std::uint8_t[]> block, std::size_t offset, std::size_t size)
        : block_(std::move(block)), offset_(offset), size_(size) {}
    std::span<const std::uint8_t> bytes() const noexcept {
        return block_ ? std::span<const std::uint8_t>(block_.get() + offset_, size_) : std::span<const std::uint8_t>();
    }
    std::size_t size() const noexcept { return size_; }

  private:
    std::shared_ptr<const std::uint8_t[]> block_;
    std::size_t offset_{0};
    std::size_t size_{0};
};

// One 10 ms Opus packet of 48 kHz stereo sound.
struct AudioPacket {
    PacketBytes opus;         // 1 to 500 bytes
    std::uint64_t pts_us{0};  // capture time of the first sample, microseconds since the epoch, smoothed
    std::uint32_t seq{0};     // 0 for the first packet of a capture; a packet that was dropped keeps its number
};

// What the capture thread tells the engine.
struct AudioCaptureEvent {
    enum class Kind : std::uint8_t { Resumed = 0, Failed = 1, Ended = 2 };
    Kind kind{Kind::Ended};
    std::optional<MediaError> error;  // Failed: always; Ended: after a failure

    static AudioCaptureEvent resumed() { return {Kind::Resumed, std::nullopt}; }
    static AudioCaptureEvent failed(MediaError e) { return {Kind::Failed, e}; }
    static AudioCaptureEvent ended(std::optional<MediaError> e = std::nullopt) { return {Kind::Ended, e}; }
};

using DroppedPacketCounter = std::atomic<std::uint64_t>;

}  // namespace qm::media
