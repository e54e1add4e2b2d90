/*
 * Checks the fence that keeps a capture frame open until the device has finished reading it. A
 * test scripts the next query, ends the fence's current one and hands over a frame; the ledger
 * then shows which frames are still open. Two times run side by side: the `now` given to track and
 * poll, which sets an entry's age, and the device's virtual clock, which decides when delayed
 * queries signal and waits run out.
 */
#include "media/fence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_frame.hpp"
#include "fakes/scripted_device.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::FrameLedger;
using testing::QueryScript;
using testing::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `fence` is declared after `device` because its initialiser reads it. Sharing the device's clock,
// which each pending read moves on by 50 us, lets its wait loops end without real waiting.
struct FenceFixture : ::testing::Test {
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    std::shared_ptr<FrameLedger> ledger = std::make_shared<FrameLedger>();
    GpuFence fence = std::move(*GpuFence::create(device, device->clock));

    // The caller's use for one frame the device reads: end the current pair's query, then track.
    void submit(int id, std::uint64_t now, QueryScript script, std::chrono::microseconds delay = {}) {
        // Scripted first, because ending a query pops one entry; queued later, it would shape the
        // next query instead.
        device->script_next(script, delay);
        ASSERT_TRUE(fence.end_current());
        fence.track(testing::fake_frame(ledger, id), now);
    }
};

TEST_F(FenceFixture, AFrameWhoseWorkIsDoneIsReleasedAtOnce) {
    submit(1, 0, QueryScript::Immediate);
    EXPECT_THAT(ledger->open, IsEmpty());
    EXPECT_EQ(fence.counters(), FenceCounters{});
    EXPECT_EQ(fence.spare_pairs(), 3u);
    // A failed read counts as done.
    submit(2, 0, QueryScript::FailRead);
    EXPECT_THAT(ledger->open, IsEmpty());
}

TEST_F(FenceFixture, PendingFramesWaitUntilPolledDone) {
    submit(1, 1000, QueryScript::Delayed, 500us);
    EXPECT_THAT(ledger->open, ElementsAre(1));
    EXPECT_EQ(fence.counters().tracked, 1u);
    EXPECT_TRUE(fence.poll(1100));  // young: one non-flushing read, still pending
    // This passes the 500 us delay on the device clock, so the signal frees the frame, not its age
    // of 200 us.
    device->clock->advance(1ms);
    EXPECT_FALSE(fence.poll(1200));
    EXPECT_THAT(ledger->open, IsEmpty());
    EXPECT_EQ(fence.spare_pairs(), 3u);
}

TEST_F(FenceFixture, AThirdFrameForcesAWaitOnTheOlderEntry) {
    submit(1, 100, QueryScript::Delayed, 1ms);
    submit(2, 50, QueryScript::Delayed, 1ms);  // entry 1 is older by its time
    submit(3, 200, QueryScript::Delayed, 1ms);
    // Two entries can be pending, so the third frame needs one freed. Entry 2 signals after 1 ms,
    // within the 4 ms limit: a forced wait, but nothing abandoned.
    EXPECT_EQ(fence.counters().forced_waits, 1u);
    EXPECT_EQ(fence.counters().abandoned, 0u);
    EXPECT_THAT(ledger->open, ElementsAre(1, 3));
}

TEST_F(FenceFixture, AForcedWaitGivesUpAfterFourMillisecondsAndReleasesAnyway) {
    submit(1, 100, QueryScript::Delayed, 10ms);
    submit(2, 200, QueryScript::Delayed, 10ms);
    const auto before = device->clock->now();
    submit(3, 300, QueryScript::Delayed, 10ms);
    // At 50 us a read, 4 ms is 80 pending reads, well short of the signal at 10 ms.
    EXPECT_GE(device->clock->now() - before, 4ms);
    EXPECT_LT(device->clock->now() - before, 5ms);
    EXPECT_EQ(fence.counters().forced_waits, 1u);
    EXPECT_EQ(fence.counters().abandoned, 1u);
    EXPECT_THAT(ledger->open, ElementsAre(2, 3));
}

TEST_F(FenceFixture, AnEntryThatNeverSignalsIsFlushedThenAbandonedAfter250ms) {
    submit(1, 0, QueryScript::Never);
    EXPECT_TRUE(fence.poll(1999));
    EXPECT_TRUE(fence.poll(2000));  // old enough for a flushing read
    EXPECT_TRUE(fence.poll(249'999));
    EXPECT_EQ(fence.counters().abandoned, 0u);
    EXPECT_FALSE(fence.poll(250'000));
    EXPECT_EQ(fence.counters().abandoned, 1u);
    EXPECT_THAT(ledger->open, IsEmpty());
}

TEST_F(FenceFixture, TrackingNothingOnlyReturnsTheCurrentPair) {
    submit(1, 0, QueryScript::Never);
    ASSERT_TRUE(fence.end_current());
    // Of three pairs, one holds frame 1 and one is current.
    EXPECT_EQ(fence.spare_pairs(), 1u);
    fence.track(nullptr, 10);
    EXPECT_FALSE(fence.has_current());
    EXPECT_EQ(fence.spare_pairs(), 2u);
    EXPECT_EQ(fence.counters().tracked, 1u);
    EXPECT_THAT(ledger->open, ElementsAre(1));
}

TEST_F(FenceFixture, WithoutAPairTheFrameIsReleasedAtOnce) {
    fence.track(testing::fake_frame(ledger, 1), 0);  // nothing was ended: no current pair
    EXPECT_THAT(ledger->open, IsEmpty());
    EXPECT_EQ(fence.counters().tracked, 0u);
}

TEST_F(FenceFixture, TeardownWaitsBrieflyOnEachEntryAndCountsTimeouts) {
    submit(1, 0, QueryScript::Never);
    submit(2, 0, QueryScript::Delayed, 1ms);
    fence.drain(kFenceForcedWaitUs);
    // Only frame 1 times out; frame 2's query signals within its wait.
    EXPECT_EQ(fence.counters().abandoned, 1u);
    EXPECT_THAT(ledger->open, IsEmpty());
}

TEST(GpuFenceCreate, QueryFailuresMapByTheCaptureRoadsRule) {
    auto device = std::make_shared<ScriptedDevice>();
    device->fail_create_query = hresult::kDeviceRemoved;
    // A removed device becomes device_lost; a hung one keeps its code and the name of the failed
    // call.
    EXPECT_THAT(GpuFence::create(device), HoldsError(MediaError::device_lost()));
    device->fail_create_query = hresult::kDeviceHung;
    EXPECT_THAT(GpuFence::create(device), HoldsError(MediaError::hresult("CreateQuery", hresult::kDeviceHung)));
    device->fail_create_query.reset();
    EXPECT_THAT(GpuFence::create(device), HoldsValue());
}

}  // namespace
}  // namespace qm::media
