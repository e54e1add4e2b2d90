/*
 * Checks what the receivers of a broadcast channel read: order, loss when one falls behind, a time
 * with no receiver, and closing. A send returns how many receivers it reached, and plain polling
 * with try_recv needs no executor. The closing test instead runs a receiving task on a Driver,
 * where the task proceeds only inside run.
 */
#include "rt/broadcast.hpp"

#include <gtest/gtest.h>

#include "driver.hpp"
#include "matchers.hpp"

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::WithRtError;

using testing::Driver;

TEST(Broadcast, EveryReceiverSeesEveryEventInOrder) {
    auto [tx, rx1] = broadcast<int>(8);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.send(1), 2u);
    EXPECT_EQ(tx.send(2), 2u);
    for (auto* rx : {&rx1, &rx2}) {
        EXPECT_EQ(rx->try_recv(), 1);
        EXPECT_EQ(rx->try_recv(), 2);
        EXPECT_THAT(rx->try_recv(), HoldsError(WithRtError(RtError::Empty)));
    }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostAndResumesFromTheOldestKept) {
    auto [tx, rx] = broadcast<int>(3);
    for (int i = 1; i <= 7; ++i) tx.send(i);
    auto lag = rx.try_recv();
    ASSERT_FALSE(lag);
    // The channel keeps three events, so of 1 to 7 the newest, 5 to 7, remain and 7 - 3 = 4 are
    // reported lost.
    EXPECT_THAT(lag, HoldsError((BroadcastError{RtError::Lagged, 4})));
    EXPECT_EQ(rx.try_recv(), 5);
    EXPECT_EQ(rx.try_recv(), 6);
    EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Broadcast, WithNoReceiverTheEventIsDroppedAndALateSubscriberSeesOnlyNewOnes) {
    auto [tx, rx] = broadcast<int>(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(late.try_recv(), 2);
}

TEST(Broadcast, ClosedOnceSendersAreGoneAndTheReceiverCaughtUp) {
    Driver d;
    auto [tx, rx] = broadcast<int>(4);
    auto task = d.spawn([](BroadcastReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto event = co_await r.recv();
            if (!event) {
                EXPECT_THAT(event, HoldsError(WithRtError(RtError::Closed)));
                co_return got;
            }
            got.push_back(*event);
        }
    }(rx));
    // Parks the task in recv before anything is sent, so the later sends have to wake it.
    d.run();
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_EQ(d.value(task), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qm::rt
