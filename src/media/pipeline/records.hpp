#pragma once
// The records a running video pipeline shares between its threads: the pipeline start and its handle, the
// pacer thread (`media-pacer`), the encode thread (`media-encode`), and the engine's streamer and
// forwarders on the outside.
//
// - StopSignal: a stop flag and a manual-reset stop event; a stop sets the flag, then the event. The pacer
//   loop waits on the event and reads the flag after every wait.
// - PipelineEvent / PipelineEnd: what goes on the event channel (capacity 16). Every pipeline ends with
//   exactly one `Ended`: see EventSink (event_sink.hpp).
// - EncodeRequest / EncoderReady: the pacer's frames to the encode thread (capacity 1), and the encode
//   thread's one answer at start-up (capacity 1).
// - EncoderControl: the block the encode thread creates and shares with the pacer, the pipeline start and
//   the streamer. Requests are taken with atomic exchanges, so each is seen exactly once; telemetry fields
//   are stored one by one, so a reader may see a mix of two snapshots.
// - PipelineStats: the pipeline's counters, created zeroed by the pipeline start. Counters only grow
//   (atomic additions); percentiles, rates and sizes are plain atomic stores.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "media/audio/wait_events.hpp"
#include "media/device.hpp"
#include "media/error.hpp"

namespace qm::media {

inline constexpr std::size_t kEventChannelCapacity = 16;
inline constexpr std::size_t kFrameChannelCapacity = 2;
inline constexpr std::uint32_t kMinStreamBitrate = 500'000;
inline constexpr std::uint32_t kMaxStreamBitrate = 50'000'000;

inline constexpr const char* kPacerThreadName = "media-pacer";
inline constexpr const char* kEncodeThreadName = "media-encode";
inline constexpr const char* kGpuLoadThreadName = "media-gpuload";

// Shared by the pacer thread and the pipeline handle; the last holder closes the event.
class StopSignal {
  public:
    // Errors: the errno of the event's creation.
    static std::expected<std::shared_ptr<StopSignal>, int> create();
    explicit StopSignal(std::unique_ptr<ManualResetEvent> event) : event_(std::move(event)) {}

    // The flag first, then the event, so a woken waiter always finds the flag set.
    void request() noexcept {
        flag_.store(true);
        event_->set();
    }
    bool requested() const noexcept { return flag_.load(); }
    ManualResetEvent& event() noexcept { return *event_; }

  private:
    std::unique_ptr<ManualResetEvent> event_;
    std::atomic<bool> flag_{false};
};

// How a pipeline ended.
struct PipelineEnd {
    enum class Kind : std::uint8_t { Failed, Stopped, SourceGone };
    Kind kind{Kind::Stopped};
    MediaError error{};  // Failed only

    static PipelineEnd failed(MediaError e) { return {Kind::Failed, e}; }
    static PipelineEnd stopped() { return {Kind::Stopped, {}}; }
    static PipelineEnd source_gone() { return {Kind::SourceGone, {}}; }
    friend bool operator==(const PipelineEnd& a, const PipelineEnd& b) {
        return a.kind == b.kind && (a.kind != Kind::Failed || a.error == b.error);
    }
};

namespace pipeline_event {
struct EncoderResized {
    std::uint16_t width{0};
    std::uint16_t height{0};
    friend bool operator==(const EncoderResized&, const EncoderResized&) = default;
};
struct SourceMinimized {
    friend bool operator==(const SourceMinimized&, const SourceMinimized&) = default;
};
struct SourceRestored {
    friend bool operator==(const SourceRestored&, const SourceRestored&) = default;
};
struct SourceGone {
    friend bool operator==(const SourceGone&, const SourceGone&) = default;
};
struct EncoderFailed {
    MediaError error;
    friend bool operator==(const EncoderFailed&, const EncoderFailed&) = default;
};
struct Ended {
    PipelineEnd end;
    friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace pipeline_event

using PipelineEvent = std::variant<pipeline_event::EncoderResized, pipeline_event::SourceMinimized,
                                   pipeline_event::SourceRestored, pipeline_event::SourceGone,
                                   pipeline_event::EncoderFailed, pipeline_event::Ended>;

// One frame for the encode thread: an NV12 image of the encode size, which the encode thread holds until
// the request is done.
struct EncodeRequest {
    ImageRef texture;
    std::uint64_t time_us{0};  // pipeline clock
    std::uint32_t width{0};
    std::uint32_t height{0};
    bool is_repeat{false};
};

// The telemetry snapshot, written by the pacer thread four times a second.
struct VideoTelemetry {
    std::atomic<std::uint64_t> frames_captured{0};
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> frames_repeated{0};  // repeats and placeholders sent
    std::atomic<std::uint64_t> frames_dropped{0};   // never sent + encoder busy + encoder skipped + dropped
    std::atomic<std::uint64_t> key_frames{0};
    std::atomic<float> encoded_fps{0.0f};
    std::atomic<std::uint32_t> encoded_bps{0};
    std::atomic<std::uint32_t> latency_p95_us{0};
    std::atomic<std::uint32_t> convert_p95_us{0};
    std::atomic<std::uint32_t> encode_p95_us{0};
    std::atomic<std::uint32_t> lateness_p95_us{0};
    std::atomic<std::uint32_t> encoder_size{0};  // width * 65536 + height
};

// The streamer's way into a running encoder: no command channel leads into a pipeline.
struct EncoderControl {
    explicit EncoderControl(std::uint32_t start_bitrate = 0) noexcept : target_bitrate(start_bitrate) {}

    VideoTelemetry telemetry;
    std::atomic<std::uint32_t> pending_bitrate{0};  // bit/s not yet taken by the encode thread; 0: none
    std::atomic<std::uint32_t> target_bitrate{0};   // what an encoder opened from now on starts with
    std::atomic<bool> key_frame_request{false};
    std::atomic<std::uint8_t> capture_tier_request{0};  // 0: none; otherwise tier + 1

    // The streamer's bitrate change: clamped, the target first, then the pending request.
    void request_bitrate(std::uint32_t bitrate) noexcept {
        const auto clamped = std::clamp(bitrate, kMinStreamBitrate, kMaxStreamBitrate);
        target_bitrate.store(clamped);
        pending_bitrate.store(clamped);
    }
    void request_key_frame() noexcept { key_frame_request.store(true); }
    // Tier 0, 1 or 2 (stored as tier + 1; a later request before the pacer looks replaces it).
    void request_tier(std::uint8_t tier) noexcept { capture_tier_request.store(static_cast<std::uint8_t>(tier + 1)); }

    // The encode thread's takes: each request is seen once.
    std::uint32_t take_pending_bitrate() noexcept { return pending_bitrate.exchange(0); }
    bool take_key_frame_request() noexcept { return key_frame_request.exchange(false); }
    // The pacer's take: 0 for none, otherwise tier + 1.
    std::uint8_t take_tier_request() noexcept { return capture_tier_request.exchange(0); }
};

// The pacer thread's one answer to the pipeline start: the control block, or the error that ended its
// start-up.
using PacerReady = std::expected<std::shared_ptr<EncoderControl>, MediaError>;

struct PipelineStats {
    // Written by the pacer thread.
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> skipped_slots{0};
    std::atomic<std::uint64_t> new_frames_sent{0};
    std::atomic<std::uint64_t> repeats_sent{0};
    std::atomic<std::uint64_t> placeholders_sent{0};
    std::atomic<std::uint64_t> frames_never_sent{0};
    std::atomic<std::uint64_t> encoder_busy{0};
    std::atomic<std::uint64_t> early_slots{0};
    // Written by the encode thread.
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> key_frames{0};
    std::atomic<std::uint64_t> encoder_skipped{0};
    std::atomic<std::uint64_t> encoder_dropped{0};
    std::atomic<std::uint64_t> encoded_bytes{0};
    std::atomic<std::uint64_t> bitrate_changes{0};
    std::atomic<std::uint64_t> reconfigurations{0};
    std::atomic<std::uint64_t> buffer_allocations{0};
    // Written by the pacer thread.
    std::atomic<std::uint64_t> repeats_held_back{0};
    std::atomic<std::uint64_t> capture_rate{0};
    std::atomic<std::uint64_t> capture_rate_changes{0};
    // Written by the encode thread.
    std::atomic<std::uint32_t> encode_p95_us{0};
    std::atomic<std::uint32_t> latency_p95_us{0};
    std::atomic<std::uint32_t> encoder_size{0};  // width * 65536 + height
};

}  // namespace qm::media
