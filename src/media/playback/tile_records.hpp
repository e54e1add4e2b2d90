#pragma once
// The records a tile's decoder shares with the stage and the presenter: access units in, decoded pictures
// out, the tile's published counters, the presenter's wake record and each decoder's control word, and the
// playback device with its generation.
//
// Times are unsigned 64-bit microseconds on the stage clock (since the player's epoch), 0 before it.
//
// Guarantees:
// - TileVideoShared, WakeRecord and DecoderControl are read and written with atomics only, from any thread.
// - A DecodedPicture keeps the decoder's frame alive through `keep_alive` (a reference, never a copy): the
//   decoder does not reuse that memory while the picture is held.
// - PlaybackDevice is thread-safe. A device once lost stays lost; every operation checked on it fails with
//   DeviceLost. A fault injected for an operation fails that operation's next check with the code given,
//   mapped as a failed platform call with the full device-loss set (removed, hung and reset are DeviceLost,
//   any other code is Hresult with the operation's text).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media/device.hpp"
#include "media/encoder/shared_bytes.hpp"
#include "media/error.hpp"

namespace qm::media {

// One H.264 access unit as the stage hands it to a tile's decoder: the Annex B bytes after the frame header.
struct AccessUnit {
    std::uint32_t seq{0};
    SharedBytes payload;
    std::uint64_t media_time_us{0};     // the frame's capture time
    std::uint64_t receive_time_us{0};   // when its last part arrived
    std::uint64_t handover_time_us{0};  // when it reached the stage
    std::uint8_t flag{0};               // carried, never read
};

// A tile's video counters, written by its decoder and the presenter, read by the stage.
struct TileVideoShared {
    std::atomic<std::uint64_t> queued{0};      // stage: units taken into the tile's queue
    std::atomic<std::uint64_t> queue_full{0};  // stage: units refused by a full queue
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint32_t> decode_p95_us{0};
    std::atomic<bool> resync_requested{false};
    std::atomic<std::uint64_t> presented{0};
    std::atomic<std::uint64_t> present_dropped{0};
    std::atomic<std::uint32_t> present_p95_us{0};
    std::atomic<std::uint32_t> buffer_us{0};
    std::atomic<bool> ended_sent{false};  // the tile's last event went out: no more tile events
};

// The presenter's wake-up: decoders signal it after handing a picture over, but only once the presenter is
// past its minimum gap between presents (`wake_after`).
class WakeSignal {
  public:
    virtual ~WakeSignal() = default;
    virtual void signal() noexcept = 0;
};
struct WakeRecord {
    std::shared_ptr<WakeSignal> wake;
    std::atomic<std::uint64_t> wake_after{0};
};

// Shared by a decoder thread and the presenter's watchdog.
struct DecoderControl {
    std::atomic<std::uint64_t> busy_since{0};  // 0: idle
    std::atomic<bool> stop{false};
};

// How a picture's planes are laid out: three planes (Y, U, V at half size each way) as the software
// decoder gives them, or NV12 (Y, then U and V interleaved at half size) as a hardware decoder would.
enum class PictureLayout : std::uint8_t { Yuv420p, Nv12 };

// The pixels of a decoded picture: 8-bit YUV 4:2:0 at the cropped size.
struct PictureImage {
    const std::uint8_t* planes[3]{nullptr, nullptr, nullptr};
    int strides[3]{0, 0, 0};
    std::uint16_t width{0};
    std::uint16_t height{0};
    PictureLayout layout{PictureLayout::Yuv420p};  // NV12 leaves planes[2] unused
};

struct DecodedPicture {
    std::shared_ptr<const void> keep_alive;  // the decoder's frame
    PictureImage image;
    std::uint64_t slice{0};
    std::uint64_t media_time_us{0};
    std::uint64_t receive_time_us{0};
    std::uint64_t handover_time_us{0};
    std::uint32_t decode_us{0};
    std::uint32_t size{0};  // width in the low 16 bits, height in the high 16 bits
    std::uint64_t decoded_at_us{0};
    std::uint64_t generation{0};

    std::uint16_t width() const noexcept { return static_cast<std::uint16_t>(size & 0xFFFF); }
    std::uint16_t height() const noexcept { return static_cast<std::uint16_t>(size >> 16); }
};

// The device pictures are decoded for and drawn on: the CPU image device with a generation.
class PlaybackDevice {
  public:
    PlaybackDevice(std::uint64_t generation, std::shared_ptr<ImageDevice> images, bool video_support = true)
        : generation_(generation), images_(std::move(images)), video_support_(video_support) {}

    std::uint64_t generation() const noexcept { return generation_; }
    bool video_support() const noexcept { return video_support_; }
    ImageDevice& images() noexcept { return *images_; }

    // Whether the device has been lost (the device-removed reason).
    bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }
    void mark_lost() noexcept { lost_.store(true, std::memory_order_release); }
    // The next check of `operation` fails with `code`.
    void inject_fault(std::string operation, std::uint32_t code);
    // Every operation on the device passes here first. Errors: DeviceLost; an injected fault's error.
    std::expected<void, MediaError> check(const char* operation);
    // Called at every check before anything else, on the checking thread: a test holds a decoder inside
    // an operation this way, as a hung platform call would.
    void set_stall(std::function<void(std::string_view operation)> stall);

  private:
    struct Fault {
        std::string operation;
        std::uint32_t code;
    };
    const std::uint64_t generation_;
    std::shared_ptr<ImageDevice> images_;
    const bool video_support_;
    std::atomic<bool> lost_{false};
    std::mutex mutex_;
    std::vector<Fault> faults_;
    std::shared_ptr<const std::function<void(std::string_view)>> stall_;
};

}  // namespace qm::media
