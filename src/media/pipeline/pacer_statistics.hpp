#pragma once
// The pacer thread's statistics: the counters it adds to PipelineStats, the telemetry snapshot it writes
// into EncoderControl four times a second, the capture interval with its doubled-rate rule, and the
// refresh probe that lets the capture run at the display's rate for one second now and then while the
// cadence measurement collects.
//
// Statistics step (every 250 ms, the first at once): push a sample (now, frames encoded, bytes encoded)
// into a history of 5, run the capture-rate rule, compute the encoded frame and bit rates over the oldest
// and newest samples (0 with fewer than two samples, a zero time span, or a count that went backwards),
// take the 95th percentiles of the lateness and conversion rings, and store the snapshot.
//
// Capture interval for a rate r: 90 % of its frame interval (at most 120 frames a second), in 100 ns units,
// or the probe's value while a probe is in force if that is smaller. When the capture accepts it the gate
// lets frames through 8/9 of that interval apart; when it does not, the gate uses the interval itself and
// no probe ever runs.
//
// Refresh probe: 5 s after the first capture step, then every 10 s until 30 s after it, then every 60 s;
// each for 1 s, at 90 % of the monitor's refresh period (never above the normal interval). A monitor period
// below 1.0 (unknown) or a refused interval cancels it and the next try is 10 s later.
//
// Owned by the pacer thread; no allocation after construction.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "media/pacer_slots.hpp"
#include "media/pipeline/capture_rate.hpp"
#include "media/pipeline/records.hpp"
#include "media/pipeline/sample_ring.hpp"

namespace qm::media {

inline constexpr std::uint64_t kStatisticsPeriodUs = 250'000;

// Where the capture interval and the probe act: the capture session, the drain's gate and the cadence
// measurement. Tests record the calls.
struct CaptureRateTarget {
    // The session's least time between two grabs in 100 ns units; false when the capture refuses it.
    std::function<bool(std::uint64_t value_100ns)> set_min_update_interval;
    std::function<void(std::uint64_t gate_us)> set_gate_us;
    // Monitor and compositor refresh periods in 100 ns units (0 where unknown); asked once per pipeline.
    std::function<std::pair<double, double>()> refresh_periods;
    std::function<void(double monitor, double compositor)> start_cadence;
    std::function<void()> finish_cadence;
};

struct EncodeRates {
    float fps{0.0f};
    std::uint32_t bps{0};
};

class EncodeRateHistory {
  public:
    static constexpr std::size_t kSamples = 5;
    void push(std::uint64_t now_us, std::uint64_t frames, std::uint64_t bytes) noexcept;
    EncodeRates rates() const noexcept;

  private:
    struct Sample {
        std::uint64_t time_us, frames, bytes;
    };
    std::array<Sample, kSamples> samples_{};
    std::size_t next_{0};
    std::size_t count_{0};
};

class PacerStatistics {
  public:
    PacerStatistics(std::uint16_t rate, std::uint64_t start_us, PipelineStats& stats, CaptureRateTarget target);

    // The counters of one served slot: ticks, skipped slots and the lateness ring.
    void account_tick(const PacerTick& tick) noexcept;
    void record_conversion_us(std::uint64_t us) noexcept { conversion_.push(us); }

    // The interval for the configured rate, at start-up.
    void apply_initial_interval() { apply_interval(rate_, false); }

    bool step_due(std::uint64_t now_us) const noexcept { return now_us >= deadline_us_; }
    // The statistics step; `frames_captured` is the capture's accepted-frame count.
    void step(std::uint64_t now_us, std::uint64_t frames_captured, EncoderControl& control);

    // At the start of every capture step (never in placeholder mode).
    void probe_step(std::uint64_t now_us);

    bool interval_accepted() const noexcept { return interval_ok_; }
    std::uint64_t normal_interval_100ns() const noexcept { return normal_100ns_; }
    std::optional<std::uint64_t> probe_interval_100ns() const noexcept { return probe_100ns_; }
    bool probe_active() const noexcept { return probe_active_; }
    const CaptureRateRule& rule() const noexcept { return rule_; }

  private:
    void apply_interval(std::uint64_t rate, bool switched);
    void cancel_probe(std::uint64_t now_us) noexcept;

    std::uint16_t rate_;
    PipelineStats& stats_;
    CaptureRateTarget target_;
    SampleRing lateness_, conversion_;
    EncodeRateHistory history_;
    std::uint64_t deadline_us_;
    CaptureRateRule rule_;

    std::uint64_t normal_100ns_{0};
    bool interval_ok_{false};
    std::optional<std::uint64_t> probe_100ns_;

    std::optional<std::uint64_t> schedule_start_us_;
    std::uint64_t next_probe_us_{0};
    bool probe_active_{false};
    std::uint64_t probe_end_us_{0};
    std::optional<std::pair<double, double>> periods_;
};

}  // namespace qm::media
