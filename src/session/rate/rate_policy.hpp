#pragma once
// The streamer's one target bitrate, from a rate controller per measured viewer (child).
//
// Each child's controller runs on the viewer's feedback reports: delay first (queuing delay above a learned
// baseline and its trend), loss second, otherwise it probes upwards no faster than 1.5 times the measured
// receive rate plus 0.5 Mbit/s. The target is the lowest child estimate, each scaled down by the child's
// loss penalty, optionally capped, clamped to the configured range and held back by a hysteresis band.
//
// Guarantees: pure (time is passed in, a stamp in the future counts as no time elapsed), never fails, at
// most 16 children (a 17th replaces the child updated longest ago), every queue bounded.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "proto/datagram.hpp"
#include "session/rate/rate_policy_config.hpp"
#include "session/rate/rate_stats.hpp"

namespace qm::session::rate {

inline constexpr std::size_t kMaxChildren = 16;
inline constexpr std::size_t kMaxDelayMinimum = 1024;
inline constexpr std::size_t kMaxRateSamples = 64;
inline constexpr std::size_t kMaxFrameRates = 3;
inline constexpr std::size_t kRecentFrames = 128;
inline constexpr std::uint64_t kMaxFeedbackGapUs = 200'000;

// One feedback report as the controller reads it.
struct ChildReport {
    std::span<const proto::FeedbackEntry> entries;  // at most 32 are read
    std::uint32_t interval_us{0};
    std::uint64_t bytes_received{0};
    std::uint16_t lost{0};
    std::uint64_t bytes_sent{0};       // what the streamer sent the child in the interval
    std::uint32_t loss_floor_ppm{0};   // the streamer's loss figure for the child
};

struct ChildRateState {
    std::uint64_t id{0};
    RatePolicyConfig config;  // a copy; the link statistics step lowers and raises its max_bps
    double estimate{0.0};
    std::uint64_t published{0};
    std::uint16_t loss_penalty{0};
    std::uint16_t loss_allowance{0};
    bool recovering{false};
    double rate_at_decrease{0.0};
    std::optional<std::uint64_t> last_decrease;
    std::optional<std::uint64_t> last_feedback;
    std::uint64_t last_update{0};

    struct MinPoint {
        std::uint64_t first_arrival;
        std::int64_t delay;
    };
    std::deque<MinPoint> delay_minimum;
    std::deque<DelayPoint> trend;
    double queue_delay{0.0};
    double queue_delay_max{0.0};
    double baseline{0.0};
    std::uint32_t baseline_count{0};
    std::deque<RateSample> rate_samples;

    struct FrameRate {
        std::uint32_t frame;
        std::uint64_t arrival;
        double rate;
    };
    std::deque<FrameRate> frame_rates;
    struct RecentFrame {
        std::uint32_t frame;
        std::uint64_t arrival;
    };
    std::array<RecentFrame, kRecentFrames> recent{};
    std::size_t recent_count{0};
    std::size_t recent_head{0};

    // What the last report measured; kept for inspection.
    double last_recv_bps{0.0};
    double last_capacity_bps{0.0};
    double last_loss{0.0};
    double last_slope{0.0};
};

class RatePolicy {
public:
    explicit RatePolicy(const RatePolicyConfig& config = {}) : config_(config) {}

    // Starts afresh with `config`: no children, no cap, no target.
    void reset(const RatePolicyConfig& config);

    const RatePolicyConfig& config() const noexcept { return config_; }
    std::optional<std::uint32_t> last_target() const noexcept { return last_target_; }
    std::optional<std::uint64_t> cap() const noexcept { return cap_; }
    const std::vector<ChildRateState>& children() const noexcept { return children_; }
    ChildRateState* find_child(std::uint64_t id) noexcept;

    // Finds the child or creates it, evicting the child updated longest ago when 16 are held. A new child
    // starts at the last target, or start_bps, within min_bps..max_bps.
    ChildRateState& ensure_child(std::uint64_t id, std::uint64_t now_us);

    // Runs the child's controller on one report; a changed target is returned.
    std::optional<std::uint32_t> child_feedback(std::uint64_t id, const ChildReport& report, std::uint64_t now_us);

    // The cap from the lowest relay capacity (none: no cap), divided by `parity_penalty` / 1000 (the
    // largest parity overhead plus 1000). A changed cap recomputes the target.
    std::optional<std::uint32_t> recompute_cap(std::optional<std::uint64_t> lowest_relay_capacity,
                                               std::uint64_t parity_penalty);

    // A new target when the combination of the children and the cap moved past the hysteresis band.
    std::optional<std::uint32_t> target_rate();

    void remove_child(std::uint64_t id) noexcept;

    // Drops every child whose last update is `max_age_us` or more in the past.
    void drop_stale_children(std::uint64_t now_us, std::uint64_t max_age_us);

private:
    void run_controller(ChildRateState& child, const ChildReport& report, std::uint64_t now_us);

    RatePolicyConfig config_;
    std::vector<ChildRateState> children_;
    std::optional<std::uint64_t> cap_;
    std::optional<std::uint32_t> last_target_;
};

}  // namespace qm::session::rate
