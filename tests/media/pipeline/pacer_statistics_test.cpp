/*
 * Tests how the capture rate is chosen and how the pacer's statistics act on it. CaptureRateRule
 * looks at windows of two seconds and decides between the normal and the doubled rate;
 * PacerStatistics turns rates into capture intervals and gates, runs the refresh-rate probes and
 * writes telemetry. Time is passed into each step, so no clock is needed. RuleDriver feeds the
 * rule running totals, and RecordingTarget stands in for the capture and keeps what it was asked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "media/pipeline/capture_rate.hpp"
#include "media/pipeline/pacer_statistics.hpp"

namespace qm::media {
namespace {

using ::testing::ElementsAre;

// Records what the statistics ask of the capture.
struct RecordingTarget {
    std::vector<std::uint64_t> intervals;  // 100 ns
    std::vector<std::uint64_t> gates;
    std::vector<std::pair<double, double>> cadence_starts;
    int cadence_finishes{0};
    // The answer to each interval request; false plays a capture that refuses to change its
    // interval.
    bool accept{true};
    // In units of 100 ns, as the intervals are; 0 means the refresh rate is unknown.
    double monitor_period{0.0};

    // The callbacks hold `this`, so the object must stay where it is for as long as statistics
    // built on the target are in use.
    CaptureRateTarget target() {
        return {[this](std::uint64_t v) {
                    intervals.push_back(v);
                    return accept;
                },
                [this](std::uint64_t g) { gates.push_back(g); },
                [this] { return std::pair{monitor_period, monitor_period}; },
                [this](double m, double c) { cadence_starts.emplace_back(m, c); }, [this] { ++cadence_finishes; }};
    }
};

// Feeds the rule whole windows of `seconds`: `captured` and `sent` frames a second and `fps` served slots.
struct RuleDriver {
    CaptureRateRule rule;
    std::uint64_t now{0}, captured{0}, sent{0}, served{0};
    // The rule takes totals since the start, not rates: window(40, 40, 60) adds 80 captured, 80
    // sent and 120 served over 2,000,000 microseconds. Call rule.step once with zeros before the
    // first window, because the first step only opens a window.
    std::optional<std::uint64_t> window(std::uint64_t capture_fps, std::uint64_t sent_fps, std::uint64_t slot_fps) {
        now += 2'000'000;
        captured += capture_fps * 2, sent += sent_fps * 2, served += slot_fps * 2;
        return rule.step(now, captured, sent, served);
    }
};

TEST(CaptureRateRule, SlowDeliverySwitchesToDoubledAfterWarmUpAndThreeWindows) {
    RuleDriver d{CaptureRateRule(60)};
    EXPECT_EQ(d.rule.step(0, 0, 0, 0), std::nullopt);  // the first window starts
    EXPECT_EQ(d.window(40, 40, 60), std::nullopt);     // warm-up, not judged
    EXPECT_EQ(d.window(40, 40, 60), std::nullopt);
    EXPECT_EQ(d.window(40, 40, 60), std::nullopt);
    // The third slow window after the warm-up decides. The answer is the new rate, twice 60;
    // nullopt means no change.
    EXPECT_EQ(d.window(40, 40, 60), 120u);
    EXPECT_EQ(d.rule.mode(), CaptureRateRule::Mode::Doubled);
}

TEST(CaptureRateRule, AFullRateWindowResetsTheCount) {
    RuleDriver d{CaptureRateRule(60)};
    d.rule.step(0, 0, 0, 0);
    d.window(40, 40, 60);
    d.window(40, 40, 60);
    d.window(40, 40, 60);
    // Two slow windows had been counted by now. Without the reset, the slow window below would be
    // the third and would switch the rate.
    EXPECT_EQ(d.window(60, 60, 60), std::nullopt);
    EXPECT_EQ(d.rule.count(), 0);
    EXPECT_EQ(d.window(40, 40, 60), std::nullopt);
}

// Here 120 slots are served per window but only 100 new frames are sent, so 20 slots had to repeat
// although the capture runs doubled. After the warm-up, two such windows bring the rate back to
// 60.
TEST(CaptureRateRule, DoubledModeReturnsAfterTwoWindowsOfRepeatedSlots) {
    RuleDriver d{CaptureRateRule(60)};
    d.rule.step(0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) d.window(40, 40, 60);
    ASSERT_EQ(d.rule.mode(), CaptureRateRule::Mode::Doubled);
    EXPECT_EQ(d.window(60, 50, 60), std::nullopt);  // warm-up after the switch
    EXPECT_EQ(d.window(60, 50, 60), std::nullopt);
    EXPECT_EQ(d.window(60, 50, 60), 60u);
    EXPECT_EQ(d.rule.mode(), CaptureRateRule::Mode::Normal);
}

TEST(CaptureRateRule, ShortWindowsAndCountsGoingBackAreNotJudged) {
    RuleDriver d{CaptureRateRule(60)};
    d.rule.step(0, 0, 0, 0);
    // One microsecond short of two seconds. The window opened at 0 stays open and is closed by the
    // next call, at 2,000,000.
    EXPECT_EQ(d.rule.step(1'999'999, 10, 10, 10), std::nullopt);  // too short: the window goes on
    d.window(40, 40, 60);                                          // warm-up
    d.window(40, 40, 60);
    d.window(40, 40, 60);
    ASSERT_EQ(d.rule.count(), 2);
    d.now += 2'000'000;
    d.captured = 0;  // a count that went back: neither judged nor a reset
    EXPECT_EQ(d.rule.step(d.now, d.captured, d.sent, d.served), std::nullopt);
    EXPECT_EQ(d.rule.count(), 2);
    // The window after the broken one is measured from the lowered total, 80 frames in two
    // seconds. It is the third slow one, as the count of 2 was kept.
    EXPECT_EQ(d.window(40, 40, 60), 120u);
}

struct StatsFixture : ::testing::Test {
    PipelineStats stats;
    EncoderControl control;
    RecordingTarget rec;
};

// At 60 a second a frame lasts 166,667 units of 100 ns; the interval asked for is 90% of that,
// 150,000. The gate is in microseconds and is 80% of 16,667, so 13,333. At 120 the interval is
// 75,000.
TEST_F(StatsFixture, IntervalAndGateFollowTheRateAndDoublingAt120OnlyCountsTheSwitch) {
    PacerStatistics s(60, 0, stats, rec.target());
    s.apply_initial_interval();
    EXPECT_THAT(rec.intervals, ElementsAre(150'000u));
    EXPECT_THAT(rec.gates, ElementsAre(13'333u));
    EXPECT_EQ(stats.capture_rate.load(), 60u);

    PacerStatistics fast(120, 0, stats, rec.target());
    fast.apply_initial_interval();
    std::uint64_t now = 0;
    // The first step opens the window, the second is the warm-up, and the three empty windows
    // after it make the rule switch. At 120 the switch is counted, but rate and interval stay as
    // they are.
    for (int window = 0; window < 6; ++window, now += 2'000'000) fast.step(now, 0, control);  // nothing arrives
    EXPECT_EQ(stats.capture_rate.load(), 120u);
    EXPECT_EQ(stats.capture_rate_changes.load(), 1u);
    EXPECT_EQ(rec.intervals.back(), 75'000u);
}

TEST_F(StatsFixture, ARefusedIntervalGatesAtTheIntervalAndNeverProbes) {
    rec.accept = false;
    rec.monitor_period = 10'000'000.0 / 60;
    PacerStatistics s(60, 0, stats, rec.target());
    s.apply_initial_interval();
    // The same 150,000 as before, now in microseconds: the gate grows from 13,333 to the full
    // interval when the capture refuses it.
    EXPECT_THAT(rec.gates, ElementsAre(15'000u));
    // Forty seconds cover the times at which the next test sees its first four probes. The refresh
    // rate is known here, so only the refusal can explain that none starts.
    for (std::uint64_t now = 0; now < 40'000'000; now += 100'000) s.probe_step(now);
    EXPECT_TRUE(rec.cadence_starts.empty());
    EXPECT_EQ(rec.intervals.size(), 1u);
}

TEST_F(StatsFixture, ProbesRunAtNinetyPercentOfTheRefreshForOneSecondOnTheirSchedule) {
    rec.monitor_period = 10'000'000.0 / 144;
    PacerStatistics s(60, 0, stats, rec.target());
    s.apply_initial_interval();
    std::vector<std::uint64_t> starts;
    for (std::uint64_t now = 0; now <= 100'000'000; now += 10'000) {
        const bool was = s.probe_active();
        s.probe_step(now);
        if (!was && s.probe_active()) starts.push_back(now);
        // Half a second into the first probe. At 144 Hz a refresh lasts 69,444 units, and 90% of
        // it is 62,500.
        if (now == 5'500'000) {
            EXPECT_EQ(s.probe_interval_100ns(), 62'500u);
        }
    }
    // Four probes start ten seconds apart, and the next comes a minute after the fourth. The last
    // one ends at 96 s, before the loop does, so all five are also finished.
    EXPECT_THAT(starts, ElementsAre(5'000'000u, 15'000'000u, 25'000'000u, 35'000'000u, 95'000'000u));
    ASSERT_FALSE(rec.cadence_starts.empty());
    EXPECT_NEAR(rec.cadence_starts[0].first, 69'444.44, 0.01);
    EXPECT_EQ(rec.intervals[1], 62'500u);  // the probe
    EXPECT_EQ(rec.intervals[2], 150'000u);  // back to normal
    EXPECT_EQ(rec.cadence_finishes, 5);
}

TEST_F(StatsFixture, AnUnknownRefreshRateCancelsTheProbeAndRetriesTenSecondsLater) {
    PacerStatistics s(60, 0, stats, rec.target());
    s.apply_initial_interval();
    s.probe_step(0);
    s.probe_step(5'000'000);
    EXPECT_FALSE(s.probe_active());
    // One microsecond before the retry, which is due ten seconds after the probe cancelled at
    // 5,000,000. The cancelled probe must not have asked for an interval either.
    s.probe_step(14'999'999);
    EXPECT_FALSE(s.probe_active());
    EXPECT_EQ(rec.intervals.size(), 1u);
}

TEST_F(StatsFixture, TelemetrySumsCountersAndHasNoRatesBeforeTheSecondStep) {
    PacerStatistics s(60, 0, stats, rec.target());
    stats.repeats_sent = 3, stats.placeholders_sent = 4;
    stats.frames_never_sent = 1, stats.encoder_busy = 2, stats.encoder_skipped = 3, stats.encoder_dropped = 4;
    stats.frames_encoded = 10, stats.encoded_bytes = 1000;
    stats.encoder_size = 1280 * 65536 + 720;
    // Three ticks that each skipped two slots, so six in all. Of lateness 100, 200 and 300 the
    // 95th percentile is the largest.
    for (std::uint64_t late : {100u, 200u, 300u}) s.account_tick(PacerTick{TickKind::New, {}, 0, 0, late, 2});
    EXPECT_TRUE(s.step_due(0));
    s.step(0, 77, control);
    EXPECT_FALSE(s.step_due(249'999));
    auto& t = control.telemetry;
    EXPECT_EQ(t.frames_captured.load(), 77u);
    // Repeated is 3 repeats + 4 placeholders. Dropped is the sum of the four loss counters, 1 + 2
    // + 3 + 4.
    EXPECT_EQ(t.frames_repeated.load(), 7u);
    EXPECT_EQ(t.frames_dropped.load(), 10u);
    EXPECT_EQ(t.encoded_fps.load(), 0.0f);
    EXPECT_EQ(t.encoded_bps.load(), 0u);
    EXPECT_EQ(t.lateness_p95_us.load(), 300u);
    // The width is in the upper 16 bits and the height in the lower 16.
    EXPECT_EQ(t.encoder_size.load(), 1280u * 65536 + 720);
    EXPECT_EQ(stats.ticks.load(), 3u);
    EXPECT_EQ(stats.skipped_slots.load(), 6u);

    stats.frames_encoded = 25, stats.encoded_bytes = 26'000;
    s.step(250'000, 80, control);
    // Rates come from the difference between two steps a quarter of a second apart: 15 frames /
    // 0.25 s = 60, and 25,000 bytes * 8 / 0.25 s = 800,000 bits a second.
    EXPECT_FLOAT_EQ(t.encoded_fps.load(), 60.0f);
    EXPECT_EQ(t.encoded_bps.load(), 800'000u);
}

}  // namespace
}  // namespace qm::media
