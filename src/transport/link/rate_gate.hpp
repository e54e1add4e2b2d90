#pragma once
// A lock-free rate limiter in front of what a remote peer makes us process (control records, datagrams,
// repair requests): a generic cell-rate algorithm in its virtual-scheduling form over microseconds since
// the gate's epoch, and a rule that lets the owner report refusals at most once per second.
//
// Guarantees:
// - `admit` never blocks and never allocates: one clock conversion, one load and, in the common case, one
//   compare-and-swap. On true the item is already charged.
// - A fresh gate admits `tolerance / interval + 1` items at once; afterwards one item per `interval`. An
//   item that finds the theoretical arrival time exactly `tolerance` ahead is still admitted.
// - `report_due` is true for at most one caller per second of gate time (the first refusal ever included);
//   a caller that loses the race does not report.
// - Instants before the epoch count as the epoch; times saturate at the u64 maximum.
// - Safe to share between threads: only `tat` and `last_report` change, by compare-and-swap.

#include <atomic>
#include <cstdint>

#include "rt/clock.hpp"
#include "transport/link/counters.hpp"

namespace qm::transport {

struct RateGateConfig {
    std::uint64_t interval_us;
    std::uint64_t tolerance_us;
    LinkAnomalyKind report_kind;
};

// The gates of the media transport.
inline constexpr RateGateConfig kControlGate{50'000, 1'950'000, LinkAnomalyKind::ControlRate};
inline constexpr RateGateConfig kDatagramGate{1'000, 999'000, LinkAnomalyKind::DatagramRate};
// The three below report through their owners' own rules, not through an anomaly of their kind.
inline constexpr RateGateConfig kShardGate{139, 284'533, LinkAnomalyKind::UnexpectedDatagram};
inline constexpr RateGateConfig kRequestGate{4'166, 995'674, LinkAnomalyKind::UnexpectedDatagram};
inline constexpr RateGateConfig kRepairGate{8'333, 491'647, LinkAnomalyKind::UnexpectedDatagram};
inline constexpr RateGateConfig kRequestSendGate{10'000, 390'000, LinkAnomalyKind::UnexpectedDatagram};

class RateGate {
  public:
    RateGate(rt::Instant epoch, RateGateConfig config) noexcept
        : epoch_(epoch), interval_us_(config.interval_us), tolerance_us_(config.tolerance_us),
          report_kind_(config.report_kind) {}
    // Moving is for setting an owner up, before the gate is shared with other threads.
    RateGate(RateGate&& other) noexcept
        : epoch_(other.epoch_), interval_us_(other.interval_us_), tolerance_us_(other.tolerance_us_),
          tat_us_(other.tat_us_.load(std::memory_order_relaxed)),
          last_report_us_(other.last_report_us_.load(std::memory_order_relaxed)), report_kind_(other.report_kind_) {}
    RateGate(const RateGate&) = delete;
    RateGate& operator=(const RateGate&) = delete;
    RateGate& operator=(RateGate&&) = delete;

    bool admit(rt::Instant now) noexcept;
    // Asked after a refusal, with the same instant.
    bool report_due(rt::Instant now) noexcept;

    LinkAnomalyKind report_kind() const noexcept { return report_kind_; }
    rt::Instant epoch() const noexcept { return epoch_; }
    // Gate time of `now`: microseconds since the epoch.
    std::uint64_t gate_time(rt::Instant now) const noexcept { return rt::micros_since(epoch_, now); }

  private:
    static constexpr std::uint64_t kNever = UINT64_MAX;

    rt::Instant epoch_;
    std::uint64_t interval_us_;
    std::uint64_t tolerance_us_;
    std::atomic<std::uint64_t> tat_us_{0};
    std::atomic<std::uint64_t> last_report_us_{kNever};
    LinkAnomalyKind report_kind_;
};

}  // namespace qm::transport
