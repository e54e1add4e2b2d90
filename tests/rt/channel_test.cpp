/*
 * Exercises a bounded channel and a oneshot: refusals that hand the item back, sender counting
 * through copies and moves, waiting on a full or empty queue, and closing. A sender counts until
 * it is destroyed or reassigned, so tests move one into a scoped `gone` to drop it at a chosen
 * point. Waiting tasks on a Driver proceed only inside its run, which therefore comes between an
 * action and the check of its effect. The last test uses a real runtime and producer threads
 * instead.
 */
#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "driver.hpp"
#include "matchers.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

#include <thread>

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::Refused;
using testing::WithRtError;
using ::testing::Pointee;

using testing::Driver;

TEST(Channel, TrySendReportsFullAndClosedAndHandsTheItemBack) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    auto full = tx.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(full);
    // The refusal carries the item itself: the unique_ptr was given away in the call, so the
    // caller would otherwise lose it.
    EXPECT_THAT(full, HoldsError(Refused(RtError::Full, Pointee(2))));
    rx.close();
    auto closed = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(closed);
    EXPECT_THAT(closed, HoldsError(Refused(RtError::Closed, Pointee(3))));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ClosedOnlyAfterTheLastSenderGoesAndTheQueueDrains) {
    auto [tx, rx] = channel<int>(8);
    auto second = tx;  // copies count
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(second.try_send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    { auto gone = std::move(second); }
    EXPECT_EQ(rx.try_recv(), 2);  // queued items come first
    EXPECT_EQ(rx.try_recv(), std::unexpected(RtError::Closed));
}

TEST(Channel, AssigningSendersKeepsEveryChannelsCountExact) {
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    Sender<int> spare;
    spare = tx_a;  // copy-assigned into an empty sender: a second sender of a
    auto& alias = spare;
    spare = alias;  // self-assignment changes nothing
    Sender<int> moved;
    moved = std::move(tx_b);  // b keeps exactly one sender
    moved = tx_a;             // re-pointing the only sender of b releases it: b closes
    EXPECT_EQ(rx_b.try_recv(), std::unexpected(RtError::Closed));
    { auto gone = std::move(tx_a); }
    spare = Sender<int>();  // a has one sender left: `moved`
    // Empty rather than Closed shows that `moved` still counts, after tx_a and spare have both let
    // go of a.
    EXPECT_EQ(rx_a.try_recv(), std::unexpected(RtError::Empty));
    auto& same = moved;
    moved = std::move(same);  // self-move keeps it
    ASSERT_TRUE(moved.try_send(1));
    { auto gone = std::move(moved); }
    EXPECT_EQ(rx_a.try_recv(), 1);
    EXPECT_EQ(rx_a.try_recv(), std::unexpected(RtError::Closed));
}

TEST(Channel, RecvWaitsAndReportsClosedWhenTheLastSenderDrops) {
    Driver d;
    auto [tx, rx] = channel<int>(8);
    // The receiver goes in as a parameter, which the coroutine frame keeps; a capture would live
    // in the lambda, a temporary that is gone before the task resumes.
    auto task = d.spawn([](Receiver<int>& r) -> asio::awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> got;
        for (;;) {
            auto item = co_await r.recv();
            // The closing nullopt is stored as well, so the result {4, nullopt} shows that the
            // item came before the close.
            got.push_back(item);
            if (!item) co_return got;
        }
    }(rx));
    d.run();
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(4));
    { auto gone = std::move(copy); }
    d.run();
    EXPECT_FALSE(task.is_finished());  // one sender remains
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_EQ(d.value(task), (std::vector<std::optional<int>>{4, std::nullopt}));
}

TEST(Channel, WaitingSendGetsRoomOrFailsWhenTheReceiverGoes) {
    Driver d;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto send_two = d.spawn(
        [](Sender<int>& s) -> asio::awaitable<bool> { co_return (co_await s.send(2)).has_value(); }(tx));
    // Runs the task up to its wait: the one slot holds 1, so the send of 2 cannot finish until
    // try_recv takes that item.
    d.run();
    EXPECT_FALSE(send_two.is_finished());
    EXPECT_EQ(rx.try_recv(), 1);
    d.run();
    EXPECT_TRUE(d.value(send_two));
    EXPECT_EQ(rx.try_recv(), 2);

    ASSERT_TRUE(tx.try_send(3));
    auto send_four = d.spawn([](Sender<int>& s) -> asio::awaitable<std::optional<Rejected<int>>> {
        auto sent = co_await s.send(4);
        if (sent) co_return std::nullopt;
        co_return sent.error();
    }(tx));
    d.run();
    // Closing has to wake the waiting send too, or the task would stay unfinished and value would
    // throw.
    rx.close();
    d.run();
    auto rejected = d.value(send_four);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->error, RtError::Closed);
    EXPECT_EQ(rejected->value, 4);
}

TEST(Channel, AWaitingSendGoesOnAsSoonAsOneSlotIsFree) {
    Driver d;
    auto [tx, rx] = channel<int>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i));
    auto send_more = d.spawn(
        [](Sender<int>& s) -> asio::awaitable<bool> { co_return (co_await s.send(4)).has_value(); }(tx));
    d.run();
    EXPECT_FALSE(send_more.is_finished());
    // One item taken: the queue is still more than half full, and the receiver takes no more.
    EXPECT_EQ(rx.try_recv(), 0);
    d.run();
    EXPECT_TRUE(d.value(send_more));
    // Four again: 1, 2 and 3 stayed, and the waiting 4 took the slot freed by 0.
    EXPECT_EQ(rx.queued(), 4u);
}

TEST(Channel, DroppingTheReceiverDropsQueuedItems) {
    auto counter = std::make_shared<int>(0);
    auto [tx, rx] = channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(counter));
    ASSERT_TRUE(tx.try_send(counter));
    // Three owners: counter and the two queued copies. tx stays alive below, so the fall to 1
    // shows that the queue is emptied without waiting for the senders.
    EXPECT_EQ(counter.use_count(), 3);
    { auto gone = std::move(rx); }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(Oneshot, DeliversOnceOrReportsClosed) {
    Driver d;
    auto [tx, rx] = oneshot<int>();
    auto task = d.spawn([](OneshotReceiver<int>& r) -> asio::awaitable<std::expected<int, RtError>> {
        co_return co_await r.recv();
    }(rx));
    d.run();
    ASSERT_TRUE(tx.send(5));
    d.run();
    EXPECT_EQ(d.value(task), 5);

    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx2.try_recv(), std::unexpected(RtError::Closed));

    auto [tx3, rx3] = oneshot<int>();
    { auto gone = std::move(rx3); }
    auto refused = tx3.send(6);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused, HoldsError(Refused(RtError::Closed, 6)));
}

}  // namespace
}  // namespace qm::rt

namespace qm::rt {
namespace {

TEST(Channel, SendersOnManyThreadsAreCountedExactlyAndKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kItems = 2000;
    auto runtime = Runtime::start("node-rt");
    ASSERT_TRUE(runtime);
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    auto consumer =
        (*runtime)->handle().spawn([](Receiver<std::pair<int, int>> r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> next(kThreads, 0);
            while (auto item = co_await r.recv()) {
                auto [who, seq] = *item;
                // next[who] is the number expected from that producer: a lost, repeated or swapped
                // item breaks the match, and the empty vector returned then cannot equal the final
                // four counts of 2000.
                if (seq != next[who]) co_return std::vector<int>{};  // out of order
                ++next[who];
            }
            co_return next;
        }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int who = 0; who < kThreads; ++who) {
        // Capturing a copy gives the thread its own sender, destroyed with the thread's function,
        // so the channel stays open for the producers although the original goes before the joins.
        producers.emplace_back([who, s = tx]() mutable {
            for (int seq = 0; seq < kItems; ++seq) {
                std::pair<int, int> item{who, seq};
                for (;;) {
                    // `item` is passed as a copy and so stays intact for another try after Full.
                    auto sent = s.try_send(item);
                    if (sent) break;
                    ASSERT_THAT(sent, HoldsError(WithRtError(RtError::Full)));
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    for (auto& p : producers) p.join();
    // The last sender went with the last producer: the consumer ends once it has drained the queue.
    auto counts = consumer.join_blocking(std::nullopt);
    // The outer optional says that the task finished, the inner outcome that it returned a value;
    // both must hold before the double dereference.
    ASSERT_TRUE(counts && *counts);
    EXPECT_EQ(**counts, std::vector<int>(kThreads, kItems));
}

}  // namespace
}  // namespace qm::rt
