/*
 * Checks the pacer that lays output slots on a fixed time grid and decides which frame each slot
 * shows. A tick serves the newest slot due by the given time, reports how late it is and how many
 * were passed over, and picks a new frame, a repeat or none. Times are plain microsecond
 * arguments, so no clock is involved.
 */
#include "media/pacer_slots.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::media {
namespace {

// The last four fields are what the tick at `now` must report.
struct SlotCase {
    const char* name;
    std::uint16_t fps;
    std::uint64_t next_slot;  // slots served before the tick
    std::uint64_t now;
    std::uint64_t slot, due, lateness, skipped;
};

// A pacer whose first `next_slot` slots have been served at their due times.
FramePacer served_up_to(std::uint16_t fps, std::uint64_t next_slot) {
    FramePacer pacer(0, fps);
    // EXPECT rather than ASSERT, which GoogleTest allows only in functions returning void.
    for (std::uint64_t k = 0; k < next_slot; ++k) EXPECT_TRUE(pacer.tick(pacer.slot_time(k)));
    EXPECT_EQ(pacer.next_slot(), next_slot);
    return pacer;
}

TEST(FramePacer, ServesTheNewestDueSlotAndCountsTheOnesPassedOver) {
    // In the second case slots 0, 1 and 2 fall at 0, 16666 and 33333, so a tick at 40000 serves
    // slot 2, 6667 late, with two skipped.
    const SlotCase cases[] = {
        {"on time at 60", 60, 1, 16666, 1, 16666, 0, 0},
        {"late across two slots", 60, 0, 40000, 2, 33333, 6667, 2},
        {"50 fps just before the next slot", 50, 1, 39999, 1, 20000, 19999, 0},
        {"50 fps exactly at the next slot", 50, 1, 40000, 2, 40000, 0, 1},
        {"one fps", 1, 0, 2'500'000, 2, 2'000'000, 500'000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pacer = served_up_to(c.fps, c.next_slot);
        const auto tick = pacer.tick(c.now);
        ASSERT_TRUE(tick);
        EXPECT_EQ(tick->slot, c.slot);
        EXPECT_EQ(tick->due_us, c.due);
        EXPECT_EQ(tick->lateness_us, c.lateness);
        EXPECT_EQ(tick->skipped, c.skipped);
        EXPECT_EQ(pacer.next_slot(), c.slot + 1);
    }
}

TEST(FramePacer, NothingBeforeTheSlotIsDueAndSlotTimesFollowTheGrid) {
    FramePacer pacer(0, 60);
    EXPECT_EQ(pacer.slot_time(1), 16666u);
    EXPECT_EQ(pacer.slot_time(2), 33333u);
    // Each time is worked out from the start, not by adding rounded periods: three times 16666
    // would give 49998.
    EXPECT_EQ(pacer.slot_time(3), 50000u);
    ASSERT_TRUE(pacer.tick(0));
    EXPECT_FALSE(pacer.tick(16665));
    EXPECT_EQ(pacer.next_slot(), 1u);
    EXPECT_TRUE(pacer.tick(16666));
}

TEST(FramePacer, OnlyTheLastOfferBeforeASlotIsServedThenRepeated) {
    // At 100 fps from 1000, slots fall every 10000: 1000, 11000, 21000, 31000.
    FramePacer pacer(1000, 100);
    EXPECT_EQ(pacer.tick(1000)->kind, TickKind::NoFrame);
    pacer.offer({1, 10});
    pacer.offer({2, 20});
    auto tick = pacer.tick(11000);
    EXPECT_EQ(tick->kind, TickKind::New);
    EXPECT_EQ(tick->frame, (FrameRef{2, 20}));
    tick = pacer.tick(21000);
    EXPECT_EQ(tick->kind, TickKind::Repeat);
    EXPECT_EQ(tick->frame, (FrameRef{2, 20}));
    pacer.offer({3, 30});
    EXPECT_EQ(pacer.tick(31000)->frame, (FrameRef{3, 30}));
}

TEST(FramePacer, ResetStartsAFreshGridWithoutFrames) {
    FramePacer pacer(0, 30);
    pacer.offer({7, 1});
    ASSERT_EQ(pacer.tick(0)->kind, TickKind::New);
    pacer.offer({8, 2});
    pacer.reset(5'000'000, 60);
    // Both the frame already shown and the one still waiting are forgotten, and slots count from 0
    // again.
    EXPECT_FALSE(pacer.tick(4'999'999));
    const auto tick = pacer.tick(5'000'000);
    EXPECT_EQ(tick->kind, TickKind::NoFrame);
    EXPECT_EQ(tick->slot, 0u);
    EXPECT_EQ(pacer.next_due(), 5'016'666u);
}

TEST(FramePacer, GridArithmeticSaturatesInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    FramePacer pacer(kMax - 10, 120);
    // Slot 1 would fall 8333 after the start, but only 10 are left before the maximum, so it is
    // held there.
    EXPECT_EQ(pacer.slot_time(1), kMax);
    EXPECT_EQ(pacer.slot_time(kMax), kMax);
    ASSERT_TRUE(pacer.tick(kMax - 10));
    const auto tick = pacer.tick(kMax);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->slot, 1u);
    EXPECT_EQ(tick->due_us, kMax);
}

}  // namespace
}  // namespace qm::media
