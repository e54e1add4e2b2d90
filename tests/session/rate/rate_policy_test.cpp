#include "session/rate/rate_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/expected_matchers.hpp"

namespace qm::session::rate {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;

RatePolicyConfig config_with_max(std::uint64_t max_bps) {
    RatePolicyConfig config;
    config.max_bps = max_bps;
    config.start_bps = std::min<std::uint64_t>(config.start_bps, max_bps);
    return config;
}

// Frames captured every 16 ms that arrive after a fixed delay plus `extra_delay_us` each.
struct ReportBuilder {
    std::uint32_t next_frame = 0;
    std::uint64_t capture = 1'000'000;
    std::vector<proto::FeedbackEntry> entries;

    ChildReport build(std::size_t count, std::uint64_t base_delay_us, std::uint64_t extra_delay_us,
                      std::uint64_t bytes, std::uint32_t interval_us = 100'000) {
        entries.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t arrival = capture + base_delay_us + extra_delay_us * i;
            entries.push_back({capture, arrival, arrival + 100, next_frame++, 1000});
            capture += 16'000;
        }
        return ChildReport{entries, interval_us, bytes, 0, bytes, 0};
    }
};

TEST(RateConfig, TheStartUpDefaults) {
    const RatePolicyConfig c;
    EXPECT_EQ(c.trend_window, 15u);
    EXPECT_DOUBLE_EQ(c.trend_threshold, 0.03);
    EXPECT_DOUBLE_EQ(c.decrease_factor, 0.85);
    EXPECT_DOUBLE_EQ(c.mult_increase_per_s, 0.25);
    EXPECT_DOUBLE_EQ(c.loss_high, 0.1);
    EXPECT_DOUBLE_EQ(c.loss_low, 0.02);
    EXPECT_DOUBLE_EQ(c.hysteresis, 0.05);
    EXPECT_EQ(c.min_delay_window_us, 10'000'000u);
    EXPECT_EQ(c.rate_window_us, 500'000u);
    EXPECT_EQ(c.drain_horizon_us, 300'000u);
    EXPECT_EQ(c.overuse_queue_us, 25'000u);
    EXPECT_EQ(c.rising_queue_us, 3'000u);
    EXPECT_EQ(c.decrease_hold_us, 250'000u);
    EXPECT_EQ(c.recovery_increase_bps_per_s, 1'000'000u);
    EXPECT_EQ(c.min_bps, 2'000'000u);
}

TEST(RateConfig, DefaultsPassAndTheFirstBadFieldIsNamed) {
    RatePolicyConfig config;
    fill_stream_rates(config, RatePreset::Medium, std::nullopt);
    EXPECT_EQ(config.max_bps, 15'000'000u);
    EXPECT_EQ(config.start_bps, 12'500'000u);
    EXPECT_THAT(validate_rate_policy_config(config), HoldsValue());

    struct Case {
        void (*spoil)(RatePolicyConfig&);
        RateConfigError expected;
    };
    const Case cases[] = {
        {[](RatePolicyConfig& c) { c.start_bps = 1'999'999; }, RateConfigError::StartBps},
        {[](RatePolicyConfig& c) { c.start_bps = c.max_bps + 1; }, RateConfigError::StartBps},
        {[](RatePolicyConfig& c) { c.trend_window = 1; }, RateConfigError::TrendWindow},
        {[](RatePolicyConfig& c) { c.trend_window = 241; }, RateConfigError::TrendWindow},
        {[](RatePolicyConfig& c) { c.trend_threshold = -0.1; }, RateConfigError::TrendThreshold},
        {[](RatePolicyConfig& c) { c.trend_threshold = INFINITY; }, RateConfigError::TrendThreshold},
        {[](RatePolicyConfig& c) { c.decrease_factor = 1.0; }, RateConfigError::DecreaseFactor},
        {[](RatePolicyConfig& c) { c.decrease_factor = NAN; }, RateConfigError::DecreaseFactor},
        {[](RatePolicyConfig& c) { c.mult_increase_per_s = NAN; }, RateConfigError::MultIncreasePerS},
        {[](RatePolicyConfig& c) { c.loss_high = 1.01; }, RateConfigError::LossHigh},
        {[](RatePolicyConfig& c) { c.loss_low = 0.2; }, RateConfigError::LossLow},
        {[](RatePolicyConfig& c) { c.hysteresis = 1.0; }, RateConfigError::Hysteresis},
        {[](RatePolicyConfig& c) { c.min_delay_window_us = 0; }, RateConfigError::MinDelayWindowUs},
        {[](RatePolicyConfig& c) { c.rate_window_us = 0; }, RateConfigError::RateWindowUs},
        {[](RatePolicyConfig& c) { c.drain_horizon_us = 0; }, RateConfigError::DrainHorizonUs},
        {[](RatePolicyConfig& c) { c.overuse_queue_us = 0; }, RateConfigError::OveruseQueueUs},
        {[](RatePolicyConfig& c) {
             c.overuse_queue_us = 0;
             c.trend_window = 0;
         },
         RateConfigError::TrendWindow},
    };
    for (const Case& c : cases) {
        RatePolicyConfig bad = config;
        c.spoil(bad);
        EXPECT_THAT(validate_rate_policy_config(bad), HoldsError(c.expected))
            << rate_config_error_text(c.expected);
    }
}

TEST(RateConfig, StartIsLoweredToTheLimitButNotBelowTwoMegabits) {
    RatePolicyConfig config;
    fill_stream_rates(config, RatePreset::High, 16'000'000);
    EXPECT_EQ(config.start_bps, 16'000'000u);
    fill_stream_rates(config, RatePreset::Low, 1'000'000);
    EXPECT_EQ(config.start_bps, 2'000'000u);
    EXPECT_EQ(config.max_bps, 6'000'000u);
}

TEST(TargetRate, IsTheLowestChildScaledByItsLossPenalty) {
    RatePolicy policy(config_with_max(15'000'000));
    ChildRateState& child = policy.ensure_child(1, 0);
    child.published = 10'000'000;
    child.loss_penalty = 250;
    policy.ensure_child(2, 0).published = 12'000'000;  // a faster viewer does not raise it
    EXPECT_EQ(policy.target_rate(), 8'000'000u);
}

TEST(TargetRate, WithoutChildrenOrCapNothingChanges) {
    RatePolicy policy(config_with_max(15'000'000));
    EXPECT_EQ(policy.target_rate(), std::nullopt);
    EXPECT_EQ(policy.last_target(), std::nullopt);
}

TEST(TargetRate, HysteresisHoldsSmallIncreasesAndTakesEveryDecrease) {
    RatePolicy policy(config_with_max(15'000'000));
    // Without children the cap alone sets the target; a parity penalty of 1000 leaves it unscaled.
    EXPECT_EQ(policy.recompute_cap(10'000'000, 1000), 10'000'000u);
    EXPECT_EQ(policy.recompute_cap(10'400'000, 1000), std::nullopt) << "inside the 5% band";
    EXPECT_EQ(policy.recompute_cap(10'500'000, 1000), 10'500'000u);
    EXPECT_EQ(policy.recompute_cap(10'499'999, 1000), 10'499'999u) << "a decrease is taken at once";
    EXPECT_EQ(policy.recompute_cap(100, 1000), 2'000'000u) << "clamped to min_bps";
    EXPECT_EQ(policy.recompute_cap(2'050'000, 1000), std::nullopt);
    EXPECT_EQ(policy.recompute_cap(99'000'000, 1000), 15'000'000u) << "reaching max_bps passes the band";
    EXPECT_EQ(policy.recompute_cap(std::nullopt, 1000), std::nullopt) << "no cap, no children: unchanged";
    EXPECT_EQ(policy.last_target(), 15'000'000u);
}

TEST(TargetRate, TheCapCountsParityOverhead) {
    RatePolicy policy(config_with_max(15'000'000));
    EXPECT_EQ(policy.recompute_cap(12'000'000, 1200), 10'000'000u);
    EXPECT_EQ(policy.recompute_cap(0, 1000), 2'000'000u) << "a relay capacity of 0 caps at the minimum";
}

// A viewer whose clean reports grow its estimate to the ceiling never lifts the target over the relay's cap;
// once the relay goes, the target follows the viewer.
TEST(TargetRate, TheRelayCapHoldsWhileAViewerKeepsReporting) {
    RatePolicy policy(config_with_max(15'000'000));
    ASSERT_EQ(policy.recompute_cap(6'000'000, 1200), 5'000'000u);
    ReportBuilder reports;
    std::uint64_t now = 1'000'000;
    for (int i = 0; i < 100; ++i, now += 100'000) {
        const ChildReport report = reports.build(6, 20'000, 0, 1'000'000);  // 80 Mbit/s received
        const auto target = policy.child_feedback(1, report, now);
        if (target) {
            EXPECT_LE(*target, 5'000'000u) << "report " << i;
        }
    }
    EXPECT_EQ(policy.find_child(1)->published, 15'000'000u) << "the viewer alone would take the ceiling";
    EXPECT_EQ(policy.last_target(), 5'000'000u);
    EXPECT_EQ(policy.target_rate(), std::nullopt);
    EXPECT_EQ(policy.recompute_cap(std::nullopt, 1200), 15'000'000u);
}

TEST(ChildFeedback, TwoCleanReportsAHundredMillisecondsApartGrowTheEstimateByTwoAndAHalfPercent) {
    RatePolicy policy(config_with_max(15'000'000));
    ReportBuilder reports;
    const ChildReport first = reports.build(6, 20'000, 0, 1'000'000);
    policy.child_feedback(7, first, 1'000'000);
    const double before = policy.find_child(7)->estimate;
    const ChildReport second = reports.build(6, 20'000, 0, 1'000'000);
    policy.child_feedback(7, second, 1'100'000);
    EXPECT_NEAR(policy.find_child(7)->estimate, before * 1.025, 1.0);
    EXPECT_FALSE(policy.find_child(7)->recovering);
}

TEST(ChildFeedback, GrowthIsLimitedByTheReceiveRate) {
    RatePolicy policy(config_with_max(15'000'000));
    ReportBuilder reports;
    // 12,500 bytes per 100 ms is 1 Mbit/s: the estimate may not grow past 1.5 × 1 + 0.5 = 2 Mbit/s, and a
    // grown value never lowers the estimate.
    for (int i = 0; i < 5; ++i) {
        const ChildReport report = reports.build(6, 20'000, 0, 12'500);
        policy.child_feedback(3, report, 1'000'000 + i * 100'000);
    }
    EXPECT_DOUBLE_EQ(policy.find_child(3)->estimate, 5'000'000.0);
}

TEST(ChildFeedback, GrowthStopsAtTheCeiling) {
    RatePolicy policy(config_with_max(6'000'000));
    ReportBuilder reports;
    // 1,000,000 bytes per 100 ms is 80 Mbit/s received: only max_bps holds the estimate back.
    for (int i = 0; i < 40; ++i) {
        const ChildReport report = reports.build(6, 20'000, 0, 1'000'000);
        policy.child_feedback(4, report, 1'000'000 + i * 100'000);
    }
    EXPECT_DOUBLE_EQ(policy.find_child(4)->estimate, 6'000'000.0);
    EXPECT_EQ(policy.find_child(4)->published, 6'000'000u);
}

TEST(ChildFeedback, RisingDelayDecreasesTowardsTheMeasuredCapacity) {
    RatePolicy policy(config_with_max(15'000'000));
    ReportBuilder reports;
    std::uint64_t now = 1'000'000;
    std::uint64_t extra = 0;
    for (int i = 0; i < 12; ++i, now += 100'000) {
        // 50,000 bytes per 100 ms = 4 Mbit/s received, queuing delay growing by 4 ms per frame.
        const ChildReport report = reports.build(6, 20'000 + extra, 4'000, 50'000);
        extra += 24'000;
        policy.child_feedback(9, report, now);
    }
    const ChildRateState& child = *policy.find_child(9);
    EXPECT_TRUE(child.recovering);
    EXPECT_GT(child.last_slope, 0.03);
    EXPECT_TRUE(child.last_decrease.has_value());
    EXPECT_LE(child.estimate, 0.85 * 4'000'000.0);
    EXPECT_GE(child.estimate, 2'000'000.0);
}

TEST(ChildFeedback, ZeroCapacityIsNeverDecreasedByDelayOveruse) {
    RatePolicy policy(config_with_max(15'000'000));
    ReportBuilder reports;
    std::uint64_t now = 1'000'000;
    std::uint64_t extra = 0;
    for (int i = 0; i < 12; ++i, now += 100'000) {
        const ChildReport report = reports.build(6, 20'000 + extra, 4'000, 0);  // nothing received
        extra += 24'000;
        policy.child_feedback(9, report, now);
    }
    const ChildRateState& child = *policy.find_child(9);
    EXPECT_FALSE(child.last_decrease.has_value());
    EXPECT_DOUBLE_EQ(child.estimate, 5'000'000.0);
}

TEST(ChildFeedback, HeavyLossHalvesByHalfTheLossOutsideTheHold) {
    RatePolicy policy(config_with_max(15'000'000));
    ReportBuilder reports;
    ChildReport report = reports.build(6, 20'000, 0, 1'000'000);
    report.loss_floor_ppm = 400'000;  // 40% loss
    policy.child_feedback(1, report, 1'000'000);
    EXPECT_NEAR(policy.find_child(1)->estimate, 5'000'000.0 * 0.8, 1.0);
    policy.child_feedback(1, report, 1'100'000);
    EXPECT_NEAR(policy.find_child(1)->estimate, 4'000'000.0, 1.0) << "within 250 ms of the last decrease";
}

TEST(ChildFeedback, ASeventeenthChildReplacesTheOneUpdatedLongestAgo) {
    RatePolicy policy(config_with_max(15'000'000));
    for (std::uint64_t id = 1; id <= 16; ++id) policy.ensure_child(id, 100 + id);
    policy.find_child(1)->last_update = 500;  // child 2 is now the oldest
    policy.ensure_child(17, 600);
    EXPECT_EQ(policy.children().size(), 16u);
    EXPECT_EQ(policy.find_child(2), nullptr);
    EXPECT_NE(policy.find_child(1), nullptr);
    EXPECT_NE(policy.find_child(17), nullptr);
}

TEST(ChildFeedback, ANewChildStartsAtTheLastTarget) {
    RatePolicy policy(config_with_max(15'000'000));
    policy.recompute_cap(9'000'000, 1000);
    EXPECT_EQ(policy.ensure_child(1, 0).published, 9'000'000u);
    policy.drop_stale_children(2'000'000, 2'000'000);
    EXPECT_TRUE(policy.children().empty());
}

}  // namespace
}  // namespace qm::session::rate
