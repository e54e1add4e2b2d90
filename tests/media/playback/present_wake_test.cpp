/*
 * Checks the arithmetic that decides when the presenter wakes, with times passed in as plain
 * microsecond numbers, so no test sleeps or reads a clock. A minimum gap limits how soon one
 * present may follow another, and a wake plan combines that gap with the next picture's due time.
 * The plan's wait flag and target then decide what happens to the timer.
 */
#include "media/playback/present_wake.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qm::media {
namespace {

TEST(PresentWakeTest, MinimumGap) {
    struct Row {
        std::size_t tiles;
        std::uint32_t fps;
        std::uint32_t gap;
    };
    // Half a frame is 1,000,000 / (2 × fps), cut to whole microseconds and held between 2000 and
    // 8000. 63 fps gives 7936; 62 gives 8064, capped to 8000; 251 gives 1992, raised to 2000. With
    // several tiles, 0 fps takes the cap.
    const std::vector<Row> rows{
        {0, 60, 2000}, {1, 30, 2000}, {1, 0, 2000},   // one tile: at most every 2 ms
        {2, 0, 8000},  {2, 60, 8000}, {4, 30, 8000},  // half a frame, at most 8 ms
        {2, 62, 8000}, {2, 63, 7936}, {2, 120, 4166}, {2, 250, 2000}, {2, 251, 2000}, {16, 1000, 2000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(min_gap_us(r.tiles, r.fps), r.gap) << r.tiles << " tiles at " << r.fps;
}

TEST(PresentWakeTest, WakePlans) {
    struct Row {
        const char* what;
        // Empty means no picture is queued; 0 is a real due time, as in the last row.
        std::optional<std::uint64_t> due;
        bool smooth, redraw;
        std::uint64_t last_present, now;
        WakePlan plan;
    };
    constexpr std::uint32_t kGap = 8000;
    // A held picture's target is last present + gap: 55,000 + 8000 = 63,000. A redraw makes work
    // due now, yet the picture must still wait, so both flags can be set. In the last row the sum
    // would wrap to 7989 if it did not saturate.
    const std::vector<Row> rows{
        {"nothing queued", std::nullopt, false, false, 0, 100, {false, false, 0, 0}},
        {"nothing queued, redraw", std::nullopt, false, true, 0, 100, {true, false, 0, 0}},
        {"due, gap passed", 50'000, false, false, 10'000, 60'000, {true, false, 50'000, 0}},
        {"due later than the gap", 70'000, false, false, 10'000, 60'000, {false, true, 70'000, 0}},
        // Only the gap holds it back: decoders need not wake it before the gap's end.
        {"held by the gap", 50'000, false, false, 55'000, 60'000, {false, true, 63'000, 63'000}},
        {"held by the gap, redraw", 50'000, false, true, 55'000, 60'000, {true, true, 63'000, 63'000}},
        {"smooth ignores the gap", 50'000, true, false, 55'000, 60'000, {true, false, 50'000, 0}},
        {"smooth waits for the due time", 70'000, true, false, 55'000, 60'000, {false, true, 70'000, 0}},
        {"saturating gap",
         0,
         false,
         false,
         std::numeric_limits<std::uint64_t>::max() - 10,
         5,
         {false, true, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}},
    };
    for (const auto& r : rows) {
        const WakePlan plan = plan_wake(r.due, r.smooth, r.redraw, r.last_present, kGap, r.now);
        EXPECT_EQ(plan.work_due, r.plan.work_due) << r.what;
        EXPECT_EQ(plan.must_wait, r.plan.must_wait) << r.what;
        // Without a due time the target carries no meaning, so it is not compared.
        if (r.due) {
            EXPECT_EQ(plan.target_us, r.plan.target_us) << r.what;
        }
        EXPECT_EQ(plan.wake_after_us, r.plan.wake_after_us) << r.what;
    }
}

TEST(PresentWakeTest, TimerAndPresentGap) {
    const WakePlan waiting{false, true, 70'000, 0};
    const WakePlan idle{true, false, 50'000, 0};
    // An armed timer is kept only for the same target; one microsecond of difference arms it
    // again.
    EXPECT_EQ(timer_action(true, 70'000, waiting), TimerAction::Keep);
    EXPECT_EQ(timer_action(true, 69'999, waiting), TimerAction::Arm);
    EXPECT_EQ(timer_action(false, 70'000, waiting), TimerAction::Arm);
    EXPECT_EQ(timer_action(true, 70'000, idle), TimerAction::Cancel);
    // Nothing is armed and nothing must wait, so there is nothing to cancel.
    EXPECT_EQ(timer_action(false, 0, idle), TimerAction::Keep);

    // The gap's end counts as passed: 10,000 + 2000 = 12,000. Either flag alone lifts the gap.
    EXPECT_FALSE(present_gap_passed(false, false, 10'000, 2000, 11'999));
    EXPECT_TRUE(present_gap_passed(false, false, 10'000, 2000, 12'000));
    EXPECT_TRUE(present_gap_passed(true, false, 10'000, 2000, 10'001));
    EXPECT_TRUE(present_gap_passed(false, true, 10'000, 2000, 10'001));
}

}  // namespace
}  // namespace qm::media
