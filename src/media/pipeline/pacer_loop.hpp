#pragma once
// The pacer loop: the body of the pacer thread once start-up is done.
//
// Each turn sleeps until the next thing is due (the next frame slot, a held frame's due time in the
// capture, an early send retried, or 1 ms while the device still reads frames), then at each due slot
// checks the source (an error, the source gone, minimised or restored, a new content size, a tier request
// and a pending resize that has settled), and serves the slot: the newest captured frame converted to NV12
// at the encode size, or the last one again, or the placeholder picture while the window is minimised.
//
// Rules:
// - A new frame is always sent. A repeat (or placeholder) is held back once 30 have gone out in a row and
//   the last send lies less than 50 ms back, so a still picture costs at most 20 frames a second.
// - A frame that arrives just after a slot was served, but belongs to it (captured no more than 2 ms before
//   that slot's due time), is sent at once as the next slot (early), never more than one slot ahead.
// - A busy encoder (its one-place input full) never blocks the loop: the slot is consumed and counted.
// - A content-size change takes effect 200 ms after the size settles, and no sooner than 10 s after the
//   previous change; a tier request takes effect at the next due slot. Each change restarts the slot grid.
// - The loop ends when the stop signal is set (Stopped), the source goes (SourceGone, after posting the
//   event), the encode thread goes (EncodeThreadGone), or with the capture's or conversion's error.
//
// Runs on the pacer thread only; no allocation and no blocking call other than the wait in a turn.

#include <cstdint>
#include <memory>
#include <optional>

#include "media/capture.hpp"
#include "media/convert.hpp"
#include "media/pacer_slots.hpp"
#include "media/pipeline/encode_size.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/pacer_statistics.hpp"
#include "media/pipeline/pacer_wait.hpp"
#include "media/pipeline/records.hpp"
#include "media/pipeline/request_channel.hpp"
#include "rt/clock.hpp"

namespace qm::media {

inline constexpr std::uint32_t kStaticRepeatLimit = 30;
inline constexpr std::uint64_t kStaticRepeatSpacingUs = 50'000;
inline constexpr std::uint64_t kEarlySendSlackUs = 2'000;
inline constexpr std::uint64_t kResizeSettleUs = 200'000;
inline constexpr std::uint64_t kResizeSpacingUs = 10'000'000;
inline constexpr std::uint64_t kBusyPollUs = 1'000;
inline constexpr std::uint32_t kNvidiaVendorId = 0x10DE;

struct PacerOutcome {
    enum class Kind : std::uint8_t { Stopped, SourceGone, EncodeThreadGone, Failed };
    Kind kind{Kind::Stopped};
    MediaError error{};  // Failed only
};

struct PacerLoopParts {
    CaptureHandle& capture;
    Nv12Converter& converter;
    PacerWaiter& waiter;
    RequestSender& requests;
    EncoderControl& control;
    PipelineStats& stats;
    StopSignal& stop;
    EventSink& events;
    std::shared_ptr<rt::Clock> clock;
    rt::Instant epoch;
    CaptureRateTarget rate_target;
};

class PacerLoop {
  public:
    // `rate`: the clamped frame rate; `tier`: the start tier; `item_size`: the capture item's size at
    // start-up (a zero side starts in placeholder mode); `minimised`: the window's state at start-up. Sets
    // the capture interval for `rate`.
    PacerLoop(PacerLoopParts parts, std::uint16_t rate, std::uint8_t tier, ImageSize item_size, bool minimised);

    PacerOutcome run();

    ImageSize encode_size() const noexcept { return encode_size_; }
    PacerStatistics& statistics() noexcept { return statistics_; }

  private:
    std::uint64_t now_us() const noexcept;
    std::optional<PacerOutcome> source_checks(std::uint64_t now);
    void resize_rule(std::uint64_t now);
    void tier_and_settling(std::uint64_t now);
    void apply_encode_size(ImageSize size, std::uint64_t now);
    // False when no placeholder picture can be had (the capture step runs instead).
    bool placeholder_step(std::uint64_t now, std::optional<PacerOutcome>& outcome);
    std::optional<PacerOutcome> capture_step(std::uint64_t now);
    std::optional<PacerOutcome> serve(const FrameSlot& slot, std::uint64_t now, std::uint64_t tick_at, bool early);
    enum class SendKind : std::uint8_t { New, Repeat, Placeholder };
    std::optional<PacerOutcome> send(EncodeRequest request, SendKind kind, std::uint64_t now, std::uint64_t sequence);
    bool hold_back_repeat(std::uint64_t now) const noexcept;
    void served(const PacerTick& tick, bool early);

    PacerLoopParts parts_;
    std::uint64_t start_us_;
    FramePacer pacer_;
    bool pacer_pending_{false};
    std::uint16_t rate_;
    ImageSize box_;
    ImageSize encode_size_;
    ImageSize source_size_;
    ImageSize last_reported_{};
    struct PendingResize {
        ImageSize size;
        std::uint64_t since_us;
    };
    std::optional<PendingResize> pending_resize_;
    std::optional<std::uint64_t> last_resize_;
    bool window_;
    bool minimised_;
    bool placeholder_mode_;
    std::uint64_t hold_us_{0};
    std::uint64_t checked_hold_us_{0};  // the served slot whose due time the source checks last ran at
    bool retry_soon_{false};
    std::uint64_t last_seen_sequence_{0};
    struct PlaceholderCache {
        ImageSize size;
        ImageRef texture;  // null: it could not be made at this size
    };
    std::optional<PlaceholderCache> placeholder_;
    struct ConversionCache {
        std::uint64_t sequence;
        ImageSize size;
        ImageRef texture;
    };
    std::optional<ConversionCache> conversion_;
    std::uint64_t last_sent_sequence_{0};
    std::uint32_t repeats_in_row_{0};
    std::optional<std::uint64_t> last_send_;
    PacerStatistics statistics_;
};

// The capture's side of the statistics: its session interval, gate, refresh periods and cadence meter.
CaptureRateTarget capture_rate_target(CaptureHandle& capture, std::function<std::pair<double, double>()> refresh);

}  // namespace qm::media
