/*
 * Checks the rate statistics: counters go into one-second buckets, window sums read them back, and
 * the penalties and the loss alarm are judged from the same RateStats. Each test starts from an
 * empty RateStats, adds counters under a whole second and sets the mode and its start where they
 * matter; the judging calls then take the time in microseconds. Many cases sit right beside a
 * limit, so a changed threshold or rounding shows at once. The last test covers the line-fit and
 * sample sums, which work on plain deques.
 */
#include "session/rate/rate_stats.hpp"

#include <gtest/gtest.h>

namespace qm::session::rate {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;

// Fills only the sent and lost counters; the other six stay zero, so a case depends on packet loss
// alone.
Counters packets(std::uint64_t sent, std::uint64_t lost) { return {sent, lost, 0, 0, 0, 0, 0, 0}; }

TEST(WindowSum, CountsOnlyTheBucketsInsideTheWindow) {
    RateStats stats;
    stats.add(3, packets(1, 0));
    stats.add(5, packets(10, 0));
    stats.add(6, packets(100, 0));
    stats.add(7, packets(1000, 0));  // newer than now_s
    // Both ends count: a window of 2 ending at second 6 holds seconds 5 and 6, so 10 + 100. A
    // length of 10 also reaches second 3 and gives 111.
    EXPECT_EQ(window_sum(stats, 6, 2, 0).c[0], 110u);
    EXPECT_EQ(window_sum(stats, 6, 10, 0).c[0], 111u);
    EXPECT_EQ(window_sum(stats, 6, 10, 6).c[0], 100u) << "first_s raises the lower end";
    EXPECT_EQ(window_sum(stats, 6, 0, 0).c[0], 0u);
}

TEST(WindowSum, AWindowLongerThanTheClockStartsAtSecondZero) {
    RateStats stats;
    stats.add(0, packets(1, 0));
    stats.add(1, packets(2, 0));
    // Ten seconds back from second 1 would lie below zero, and in unsigned arithmetic wrap to a
    // huge lower end that shuts out both buckets.
    EXPECT_EQ(window_sum(stats, 1, 10, 0).c[0], 3u);
}

TEST(WindowSum, ABucketReusedForALaterSecondForgetsTheOldOne) {
    RateStats stats;
    stats.add(2, packets(5, 0));
    stats.add(2, packets(5, 0));
    stats.add(34, packets(7, 0));  // same index, 32 seconds later
    // The add for second 34 has to drop the 10 counted for second 2, or this sum would be 17.
    EXPECT_EQ(window_sum(stats, 34, 32, 0).c[0], 7u);
    stats.add(34, packets(UINT64_MAX, 0));
    // Wrapping would leave 7 + UINT64_MAX = 6 here.
    EXPECT_EQ(window_sum(stats, 34, 1, 0).c[0], UINT64_MAX) << "sums saturate";
}

TEST(LossPenalty, IsTheWorseWindowInPerMilleTimesOneAndAQuarterRoundedUp) {
    struct Case {
        const char* name;
        Counters recent;  // seconds 9 and 10
        Counters older;   // second 2
        std::uint16_t expected;
    };
    // The loss rate is taken over 2 s and over 10 s, and the larger one counts. 20 of 1000 is 20
    // per mille and gives 25, while the long window dilutes it to 20 of 101,000. 100 of 2000 is 50
    // per mille, so 62.5 becomes 63. 50 lost of 10 sent would come to 6250 and is held at 1000.
    const Case cases[] = {
        {"no packets", packets(0, 0), packets(0, 0), 0},
        {"2% lately, less before", packets(1000, 20), packets(100'000, 0), 25},
        {"older loss dominates", packets(1000, 0), packets(1000, 100), 63},  // 5% over 10 s: 62.5 up
        {"80%", packets(1000, 800), packets(0, 0), 1000},
        {"more lost than sent", packets(10, 50), packets(0, 0), 1000},
    };
    for (const Case& c : cases) {
        RateStats stats;
        stats.add(2, c.older);
        stats.add(10, c.recent);
        // The extra 5 us fall inside second 10, so the second in progress counts too.
        EXPECT_EQ(loss_penalty(stats, 10 * kSecond + 5), c.expected) << c.name;
    }
}

TEST(OverusePenalties, ApplyOnlyWhileOnAndFromTheModeStart) {
    RateStats stats;
    stats.add(10, {1000, 10, 4, 0, 0, 60'000, 50'000, 0});
    EXPECT_EQ(overuse_penalties(stats, 10 * kSecond), (OverusePenalties{0, 0})) << "off";
    stats.mode = FecMode::On;
    stats.mode_since_us = 10 * kSecond;
    // parity = 60,000 - 50,000 = 10,000 bytes over 50,000: 200 per mille; 1% lost: 10 per mille covered.
    EXPECT_EQ(overuse_penalties(stats, 10 * kSecond), (OverusePenalties{200, 10}));
    // With the start at second 11 the bucket of second 10 no longer counts. No frame bytes are
    // left to measure parity against, and the overhead takes its fixed value.
    stats.mode_since_us = 11 * kSecond;
    EXPECT_EQ(overuse_penalties(stats, 11 * kSecond).parity_overhead, 320) << "buckets before the mode began";
}

TEST(OverusePenalties, FewFrameBytesOrARefusedRepairGiveTheFixedValues) {
    RateStats stats;
    stats.mode = FecMode::On;
    // 35,999 frame bytes are one short of the amount from which overhead is measured, and the
    // fifth counter marks a refused repair. The second value is 0 although half the packets were
    // lost.
    stats.add(4, {1000, 500, 0, 0, 1, 1'000'000, 35'999, 0});
    EXPECT_EQ(overuse_penalties(stats, 4 * kSecond), (OverusePenalties{320, 0}));
    RateStats clean;
    clean.mode = FecMode::On;
    // At 36,000 frame bytes the overhead is measured: 36,000 - 36,000 = 0. Counting the 5000
    // repair bytes as parity would give about 139 per mille. The loss of 500 per mille comes back
    // as 150.
    clean.add(4, {1000, 500, 0, 0, 0, 36'000, 36'000, 5000});
    EXPECT_EQ(overuse_penalties(clean, 4 * kSecond), (OverusePenalties{0, 150})) << "repair bytes are not parity";
}

TEST(LossAlarm, NeedsTwentyLostPacketsAndEveryCondition) {
    // Meets every input condition, with the path value exactly at its minimum and no earlier
    // switch.
    const AlarmInputs ok{true, true, 40'000, std::nullopt};
    struct Case {
        const char* name;
        Counters counters;
        AlarmInputs inputs;
        FecMode mode;
        // In BackingOff this is the time the back-off ends: the alarm stays quiet while it is
        // ahead of now and can be raised once now reaches it.
        std::uint64_t mode_since_us;
        bool expected;
    };
    const std::uint64_t now = 20 * kSecond;
    // 19 of 19 lost fails on the count however high the rate is; 29 of 10,000 has enough losses
    // but is only 2.9 per mille. After a switch exactly 10 s is long enough, and a switch stamp
    // ahead of now does not hold the alarm back.
    const Case cases[] = {
        {"raised", packets(1000, 20), ok, FecMode::Off, 0, true},
        {"19 lost", packets(19, 19), ok, FecMode::Off, 0, false},
        {"below 3 per mille", packets(10'000, 29), ok, FecMode::Off, 0, false},
        {"short path", packets(1000, 20), {true, true, 39'999, std::nullopt}, FecMode::Off, 0, false},
        {"no shards", packets(1000, 20), {false, true, 50'000, std::nullopt}, FecMode::Off, 0, false},
        {"no datagrams", packets(1000, 20), {true, false, 50'000, std::nullopt}, FecMode::Off, 0, false},
        {"already on", packets(1000, 20), ok, FecMode::On, 0, false},
        {"in back-off", packets(1000, 20), ok, FecMode::BackingOff, now + 1, false},
        {"back-off over", packets(1000, 20), ok, FecMode::BackingOff, now, true},
        {"switched 9 s ago", packets(1000, 20), {true, true, 40'000, now - 9 * kSecond}, FecMode::Off, 0, false},
        {"switched 10 s ago", packets(1000, 20), {true, true, 40'000, now - 10 * kSecond}, FecMode::Off, 0, true},
        {"switch stamp ahead", packets(1000, 20), {true, true, 40'000, now + 1}, FecMode::Off, 0, true},
    };
    for (const Case& c : cases) {
        RateStats stats;
        stats.mode = c.mode;
        stats.mode_since_us = c.mode_since_us;
        stats.add(20, c.counters);
        EXPECT_EQ(loss_alarm(stats, now, c.inputs), c.expected) << c.name;
    }
}

TEST(PairSums, FitALineExactly) {
    std::deque<DelayPoint> points;
    // For x from 0 to 5 the sums are 15 and 57, the means 2.5 and 9.5, and the centred products
    // 52.5 and 17.5, which gives the slope 3 with no residual.
    for (int i = 0; i < 6; ++i) points.push_back({double(i), 2.0 + 3.0 * i});
    const auto [sx, sy] = sum_pairs(points);
    const double mx = sx / 6, my = sy / 6;
    const auto [sxy, sxx] = centred_products(points, mx, my);
    EXPECT_DOUBLE_EQ(sxy / sxx, 3.0);
    EXPECT_DOUBLE_EQ(residual_squares(points, my, 3.0, mx), 0.0);
    // Words are counted from 0. Word 1 adds 10 to UINT64_MAX and has to stop at the maximum;
    // wrapping would give 9.
    std::deque<RateSample> samples{{0, 10, 20, 1, 2, 0, 0}, {0, UINT64_MAX, 1, 3, 4, 0, 0}};
    EXPECT_EQ(sum_words_1_2(samples), std::make_pair(UINT64_MAX, std::uint64_t{21}));
    EXPECT_EQ(sum_words_3_4(samples), std::make_pair(std::uint64_t{4}, std::uint64_t{6}));
}

}  // namespace
}  // namespace qm::session::rate
