#pragma once
// A watch's playout delay: how long beyond its arrival a held frame may wait for the decoder, so that uneven
// arrival does not show as uneven motion. The arrival jitter of released frames is counted in two delay
// histograms (10 s and 2.5 s windows); the target rises at once to a high percentile of it, falls only after
// a lower need has lasted 20 s and then in small steps per frame, and goes to zero when the jitter is small.
// The target never exceeds the playout candidate that the connection loop derives from the path's RTT.
//
// Guarantees: every operation is total (saturating counters, no overflow of durations); the target is
// always at most 300 ms and at most the candidate once the candidate has been bounded; a decreasing ramp
// never raises the target.

#include <array>
#include <cstdint>
#include <optional>

#include "rt/clock.hpp"

namespace qm::node::viewer {

inline constexpr std::size_t kDelayBuckets = 61;  // 5 ms each; the last counts 300 ms and more

// Two windows of counters: the current and the previous. A sample lands in the current window; once a window
// is a period old it becomes the previous one.
struct DelayHistogram {
    std::array<std::uint32_t, kDelayBuckets> current{};
    std::array<std::uint32_t, kDelayBuckets> previous{};
    std::optional<rt::Instant> window_start;
    rt::Duration period{};

    explicit DelayHistogram(rt::Duration window_period) : period(window_period) {}

    // `bucket` above 60 counts in bucket 60.
    void record(std::size_t bucket, rt::Instant now);
    std::uint64_t total() const;
    void clear_counts();
    // (i + 1) × 5 ms for the first bucket i at which the running sum over both windows reaches
    // ceil(n × per_mille / 1000); 300 ms when it never does. A threshold of 0 answers 5 ms.
    rt::Duration percentile(std::uint64_t n, std::uint32_t per_mille) const;
};

// The bucket of a sample: microseconds / 5000, at most 60.
std::size_t delay_bucket(rt::Duration sample);

struct DelayRamp {
    rt::Duration target{};
    rt::Duration step{};
    friend bool operator==(const DelayRamp&, const DelayRamp&) = default;
};

// What the release step knows of a frame it takes out of the table.
struct ReleasedTiming {
    rt::Instant arrival;
    rt::Instant release_reference;  // the later of its arrival and the previous frame's reference
    rt::Duration lateness{};
    bool slow{false};
    bool no_sample{false};
};

class PlayoutDelay {
  public:
    PlayoutDelay();

    rt::Duration target() const { return target_; }
    rt::Duration candidate() const { return candidate_; }
    // The arrival jitter of the released frames: the running mean of their samples with gain 1/16 (as in
    // RFC 3550); none before the first sample and after a reset of the statistics.
    std::optional<rt::Duration> jitter() const { return jitter_; }

    // The connection loop's 100 ms bound: the candidate is stored and the target pulled down to it.
    void bound_by(rt::Duration candidate);
    // A frame over datagrams after one over a stream: target 0, all counts 0 (window starts kept), the
    // controller's holds and ramp forgotten.
    void reset_statistics();
    // One released frame: its sample into both histograms, the controller at most once a second, then a
    // step of the running ramp.
    void on_released(rt::Instant now, const ReleasedTiming& frame);

    const DelayHistogram& slow_histogram() const { return slow_; }
    const DelayHistogram& fast_histogram() const { return fast_; }
    const std::optional<DelayRamp>& ramp() const { return ramp_; }

  private:
    void run_controller(rt::Instant now);
    void step_ramp();

    rt::Duration target_{};
    rt::Duration candidate_{};
    DelayHistogram slow_;
    DelayHistogram fast_;
    std::optional<rt::Instant> next_fast_check_;
    std::optional<rt::Instant> decrease_since_;
    std::optional<DelayRamp> ramp_;
    std::optional<rt::Duration> jitter_;
};

}  // namespace qm::node::viewer
