#pragma once
// One opened encoder bound to the encode thread: the event wait on its transform, the cache of input
// samples around NV12 images, the output buffer pool, runtime bitrate changes and the ring of encode times.
//
// `encode_one_frame` takes one picture through the transform: apply a pending bitrate change (at most one
// every 100 ms; a refused change is retried with the next request) and key-frame request, wait until the
// transform asks for input, submit, and wait for the one output that answers it. Every wait for an event is
// limited to 500 ms; after a wait timed out the instance cannot be waited on again ("encoder stalled").
//
// Used by one thread; the transform's callback meets it only through the event slot.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "media/encoder/encoded_frame.hpp"
#include "media/encoder/event_slot.hpp"
#include "media/encoder/hardware_encoder.hpp"
#include "media/encoder/output_pool.hpp"
#include "media/encoder/percentile_ring.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"

namespace qm::media {

// What one drain gives: a frame (its payload may be empty: nothing usable came out), or nothing ready.
struct DrainedOutput {
    SharedBytes payload;
    bool key_frame{false};
};
using DrainResult = std::expected<std::optional<DrainedOutput>, MediaError>;

// Takes one output sample out of the transform and copies its buffers into one pooled payload.
// An output of 0 bytes or more than 2 MiB gives an empty payload. Errors: DeviceLost; Hresult
// "GetOutputAvailableType", "SetOutputType", "ProcessOutput", "GetTotalLength", "GetBufferCount",
// "GetBufferByIndex", "IMFMediaBuffer::Lock", "IMFMediaBuffer::Unlock"; CodecError "encoder returned an
// incomplete frame", "encoder returned no output sample", "encoder output has too many buffers",
// "encoder output buffers disagree with the sample length".
DrainResult drain_encoder_output(HardwareEncoder& encoder, const std::shared_ptr<MemoryOutputSample>& own_sample,
                                 OutputBufferPool& pool, bool allow_retry);

inline constexpr std::size_t kSampleCacheSize = 8;
inline constexpr std::chrono::milliseconds kEncoderEventLimit{500};
inline constexpr std::uint64_t kMinBitrateChangeIntervalUs = 100'000;

struct LostFrame {};
using EncodeOutcome = std::variant<EncodedVideoFrame, LostFrame, MediaError>;

class EncoderInstance {
  public:
    // Errors: Hresult "CreateEventW", "BEGIN_STREAMING", "START_OF_STREAM"; DeviceLost.
    static std::expected<std::unique_ptr<EncoderInstance>, MediaError> start(
        HardwareEncoder encoder, std::shared_ptr<EncoderControl> control, rt::Instant epoch,
        std::shared_ptr<rt::Clock> clock);
    ~EncoderInstance();  // stops it
    EncoderInstance(const EncoderInstance&) = delete;
    EncoderInstance& operator=(const EncoderInstance&) = delete;

    // The outcome of one picture; `step_start` is taken by the caller just before.
    EncodeOutcome encode_one_frame(const ImageRef& texture, std::uint64_t time_us, rt::Instant step_start);
    // An event type, or CodecError "encoder stalled" / "encoder event lost", or the event's error.
    std::expected<std::uint32_t, MediaError> wait_encoder_event();
    // Ends streaming; later calls do nothing.
    void stop() noexcept;

    const HardwareEncoder& encoder() const noexcept { return encoder_; }
    const EncoderSettings& settings() const noexcept { return encoder_.settings; }
    std::uint64_t bitrate_changes() const noexcept { return bitrate_changes_; }
    std::uint64_t allocations() const noexcept { return pool_.allocations(); }
    std::uint32_t encode_p95_us() const { return encode_times_.p95(); }
    std::uint64_t frame_index() const noexcept { return frame_index_; }
    bool force_key_frame_pending() const noexcept { return force_key_frame_; }

  private:
    EncoderInstance(HardwareEncoder encoder, std::shared_ptr<EncoderControl> control, rt::Instant epoch,
                    std::shared_ptr<rt::Clock> clock);
    void apply_bitrate_change();
    std::expected<void, MediaError> submit_texture(const ImageRef& texture);
    std::uint64_t now_us() const noexcept;

    struct CachedSample {
        ImageRef texture;
        InputSample sample;
    };

    std::optional<std::uint64_t> last_change_us_;
    std::optional<std::uint32_t> pending_bitrate_;
    HardwareEncoder encoder_;
    OutputBufferPool pool_;
    rt::Instant epoch_;
    std::shared_ptr<rt::Clock> clock_;
    std::shared_ptr<EncoderEventSlot> slot_;
    std::shared_ptr<EncoderEventCallback> callback_;
    bool request_outstanding_{false};
    std::shared_ptr<EncoderControl> control_;
    std::array<CachedSample, kSampleCacheSize> cache_{};
    std::size_t next_slot_{0};
    std::shared_ptr<MemoryOutputSample> own_sample_;
    PercentileRing encode_times_;
    std::uint64_t frame_index_{0};
    std::uint64_t bitrate_changes_{0};
    std::uint32_t input_credits_{0};
    bool force_key_frame_{false};
    bool streaming_{false};
};

}  // namespace qm::media
