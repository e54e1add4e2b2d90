#pragma once
// The records a running video pipeline shares between its threads: the pipeline start and its handle, the
// pacer thread (`media-pacer`), the encode thread (`media-encode`), and the engine's streamer and
// forwarders on the outside.
//
// - StopSignal: a stop flag and a manual-reset stop event; a stop sets the flag, then the event. The pacer
//   loop waits on the event and reads the flag after every wait.
// - PipelineEvent / PipelineEnd: what goes on the event channel (capacity 16). Every pipeline ends with
//   exactly one `Ended`: see EventSink (event_sink.hpp).
// - EncodeRequest, EncoderControl, EncodeStats and the encoder's events are the encode thread's
//   (media/encoder/); the streamer's requests into the control block are below.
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
#include "media/encoder/encode_request.hpp"
#include "media/encoder/encode_stats.hpp"
#include "media/encoder/encoder_control.hpp"
#include "media/encoder/encoder_events.hpp"
#include "media/error.hpp"

namespace qm::media {

inline constexpr std::size_t kEventChannelCapacity = 16;
inline constexpr std::uint32_t kMinStreamBitrate = 500'000;
inline constexpr std::uint32_t kMaxStreamBitrate = 50'000'000;

inline constexpr const char* kPacerThreadName = "media-pacer";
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
using EncoderResized = media::EncoderResized;  // from the encode thread
using EncoderFailed = media::EncoderFailed;
struct SourceMinimized {
    friend bool operator==(const SourceMinimized&, const SourceMinimized&) = default;
};
struct SourceRestored {
    friend bool operator==(const SourceRestored&, const SourceRestored&) = default;
};
struct SourceGone {
    friend bool operator==(const SourceGone&, const SourceGone&) = default;
};
struct Ended {
    PipelineEnd end;
    friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace pipeline_event

using PipelineEvent = std::variant<pipeline_event::EncoderResized, pipeline_event::SourceMinimized,
                                   pipeline_event::SourceRestored, pipeline_event::SourceGone,
                                   pipeline_event::EncoderFailed, pipeline_event::Ended>;

// The streamer's requests through the control block (the encode thread takes the bitrate and key-frame
// requests with swaps; the pacer takes the tier request with an exchange that leaves 0).
inline void request_bitrate(EncoderControl& control, std::uint32_t bitrate) noexcept {
    const auto clamped = std::clamp(bitrate, kMinStreamBitrate, kMaxStreamBitrate);
    control.target_bitrate.store(clamped);
    control.pending_bitrate.store(clamped);
}
inline void request_key_frame(EncoderControl& control) noexcept { control.key_frame_request.store(true); }
// Tier 0, 1 or 2, stored as tier + 1; a later request before the pacer looks replaces it.
inline void request_tier(EncoderControl& control, std::uint8_t tier) noexcept {
    control.capture_tier_request.store(static_cast<std::uint8_t>(tier + 1));
}
// The pacer's take: 0 for none, otherwise tier + 1.
inline std::uint8_t take_tier_request(EncoderControl& control) noexcept { return control.capture_tier_request.exchange(0); }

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
    std::atomic<std::uint64_t> repeats_held_back{0};
    std::atomic<std::uint64_t> capture_rate{0};
    std::atomic<std::uint64_t> capture_rate_changes{0};
    // Written by the encode thread, through a handle that shares this block's ownership.
    EncodeStats encoder;
};

// The encode thread's share of the block.
inline std::shared_ptr<EncodeStats> encode_stats_of(const std::shared_ptr<PipelineStats>& stats) {
    return std::shared_ptr<EncodeStats>(stats, &stats->encoder);
}

}  // namespace qm::media
