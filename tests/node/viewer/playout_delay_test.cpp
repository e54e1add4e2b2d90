#include "node/viewer/playout_delay.hpp"

#include <gtest/gtest.h>

namespace qm::node::viewer {
namespace {

using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1000s;

TEST(DelayHistogram, BucketsAndPercentiles) {
    struct Row {
        rt::Duration sample;
        std::size_t bucket;
    };
    for (const Row& r : {Row{0us, 0}, Row{4999us, 0}, Row{5000us, 1}, Row{299'999us, 59}, Row{300ms, 60},
                         Row{10s, 60}, Row{-5ms, 0}}) {
        EXPECT_EQ(delay_bucket(r.sample), r.bucket) << r.sample.count();
    }

    DelayHistogram h(10s);
    EXPECT_EQ(h.percentile(0, 950), 5ms);  // a threshold of 0
    for (int i = 0; i < 10; ++i) h.record(60, kStart);
    EXPECT_EQ(h.percentile(h.total(), 950), 305ms);
    EXPECT_EQ(h.percentile(11, 1000), 300ms);                // the counts never reach the threshold
    EXPECT_EQ(h.percentile(~std::uint64_t{0}, 950), 300ms);  // n × share saturates
}

TEST(DelayHistogram, AWindowAPeriodOldBecomesThePreviousOne) {
    DelayHistogram h(2500ms);
    h.record(3, kStart);
    h.record(4, kStart + 2499ms);
    EXPECT_EQ(h.total(), 2u);
    h.record(5, kStart + 2500ms);  // previous: {3, 4}; current: {5}
    EXPECT_EQ(h.total(), 3u);
    EXPECT_EQ(h.previous[3], 1u);
    EXPECT_EQ(h.current[5], 1u);
    h.record(6, kStart + 5000ms);  // {3, 4} are gone
    EXPECT_EQ(h.total(), 2u);
    EXPECT_EQ(h.previous[5], 1u);

    h.current[0] = 0xffff'ffff;
    h.record(0, kStart + 5001ms);
    EXPECT_EQ(h.current[0], 0xffff'ffffu);  // saturates
}

// Releases frames every `gap` with a given sample each (as lateness), starting at `at`.
struct Releaser {
    PlayoutDelay delay;
    rt::Instant at = kStart;
    void release(rt::Duration sample, bool slow = false, bool no_sample = false) {
        delay.on_released(at, ReleasedTiming{at, at, sample, slow, no_sample});
    }
    void run(rt::Duration sample, rt::Duration length, rt::Duration gap = 10ms) {
        for (const rt::Instant end = at + length; at < end; at += gap) release(sample);
    }
};

TEST(PlayoutDelay, RisesOnlyWithEnoughSamplesAndWithinTheCandidate) {
    Releaser r;
    r.delay.bound_by(300ms);
    r.run(117ms, 1190ms);  // 119 samples: not enough to move
    EXPECT_EQ(r.delay.target(), 0ms);
    r.run(117ms, 1s);
    EXPECT_EQ(r.delay.target(), 120ms);

    r.run(148ms, 1010ms);  // a higher need is taken at the next check
    EXPECT_EQ(r.delay.target(), 150ms);

    r.delay.bound_by(100ms);  // the tick's bound pulls it down at once, and caps later needs
    EXPECT_EQ(r.delay.target(), 100ms);
    r.run(148ms, 1010ms);
    EXPECT_EQ(r.delay.target(), 100ms);

    r.delay.bound_by(0ms);  // a short path plays without added delay
    r.run(148ms, 3s);
    EXPECT_EQ(r.delay.target(), 0ms);
}

TEST(PlayoutDelay, FallsOnlyAfterTwentySecondsThenAQuarterMillisecondPerFrame) {
    Releaser r;
    r.delay.bound_by(300ms);
    r.run(117ms, 3s);
    ASSERT_EQ(r.delay.target(), 120ms);

    // The lower need (80 ms) shows once the old samples have left both windows (at 20 s); it must then
    // last 20 s more before the target moves.
    r.run(77ms, 36990ms);
    EXPECT_EQ(r.delay.target(), 120ms);
    while (r.delay.target() == 120ms && r.at - kStart < 60s) {
        r.release(77ms);
        r.at += 10ms;
    }
    const rt::Instant first_step = r.at;
    EXPECT_GE(first_step - kStart, 40s);
    int frames = 1;
    while (r.delay.target() > 80ms && frames < 10'000) {
        r.release(77ms);
        r.at += 10ms;
        ++frames;
    }
    EXPECT_EQ(frames, 160);
    EXPECT_EQ(r.delay.target(), 80ms);
    EXPECT_FALSE(r.delay.ramp().has_value());
}

TEST(PlayoutDelay, SmallJitterRampsToZeroAndEmptiesTheSlowHistogram) {
    Releaser r;
    r.delay.bound_by(40ms);
    r.run(200ms, 3s);  // need = min(p99.5, candidate)
    ASSERT_EQ(r.delay.target(), 40ms);

    // Small samples until the fast window's p95 falls below 50 ms.
    while (!r.delay.ramp().has_value() && r.at - kStart < 20s) {
        r.release(3ms);
        r.at += 10ms;
    }
    ASSERT_TRUE(r.delay.ramp().has_value());
    EXPECT_EQ(*r.delay.ramp(), (DelayRamp{0ms, 400us}));
    EXPECT_EQ(r.delay.slow_histogram().total(), 0u);
    EXPECT_EQ(r.delay.target(), 40ms - 400us);  // the frame that started the ramp took its first step
    int frames = 1;
    while (r.delay.target() > 0ms && frames < 1000) {
        r.release(3ms);
        r.at += 10ms;
        ++frames;
    }
    EXPECT_EQ(frames, 100);
}

TEST(PlayoutDelay, SlowFramesAddNoSampleAndNoSampleFramesAddZero) {
    Releaser r;
    r.release(80ms, /*slow=*/true);
    EXPECT_EQ(r.delay.fast_histogram().total(), 0u);
    r.release(80ms, /*slow=*/false, /*no_sample=*/true);
    r.release(80ms, /*slow=*/true, /*no_sample=*/true);  // no-sample wins over slow
    EXPECT_EQ(r.delay.fast_histogram().current[0], 2u);
    EXPECT_EQ(r.delay.slow_histogram().current[0], 2u);

    // The sample is lateness plus how long after its arrival the frame's release reference lay.
    r.delay.on_released(kStart, ReleasedTiming{kStart, kStart + 12ms, 3ms, false, false});
    r.delay.on_released(kStart, ReleasedTiming{kStart, kStart - 12ms, 3ms, false, false});  // counts 0
    EXPECT_EQ(r.delay.fast_histogram().current[3], 1u);
    EXPECT_EQ(r.delay.fast_histogram().current[0], 3u);
}

// The jitter the tile's panel shows: the samples' running mean with gain 1/16, from the first sample on.
TEST(PlayoutDelay, JitterIsTheSamplesRunningMean) {
    Releaser r;
    EXPECT_FALSE(r.delay.jitter());
    r.release(10ms, /*slow=*/true);  // no sample: no jitter yet
    EXPECT_FALSE(r.delay.jitter());
    r.release(10ms);
    EXPECT_EQ(r.delay.jitter(), std::optional<rt::Duration>(10ms));
    r.release(26ms);
    EXPECT_EQ(r.delay.jitter(), std::optional<rt::Duration>(11ms));
    r.release(0ms);
    EXPECT_EQ(r.delay.jitter(), std::optional<rt::Duration>(11ms - 687500ns));
    r.delay.reset_statistics();
    EXPECT_FALSE(r.delay.jitter()) << "a move to shards starts the measure afresh";
}

TEST(PlayoutDelay, StatisticsResetForgetsTheTargetAndTheCounts) {
    Releaser r;
    r.delay.bound_by(300ms);
    r.run(117ms, 3s);
    ASSERT_EQ(r.delay.target(), 120ms);
    r.delay.reset_statistics();
    EXPECT_EQ(r.delay.target(), 0ms);
    EXPECT_EQ(r.delay.slow_histogram().total(), 0u);
    EXPECT_EQ(r.delay.fast_histogram().total(), 0u);
    EXPECT_TRUE(r.delay.slow_histogram().window_start.has_value());  // window starts stay
}

}  // namespace
}  // namespace qm::node::viewer
