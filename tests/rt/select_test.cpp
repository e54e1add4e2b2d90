/*
 * Exercises waiting on several sources at once: which ready branch is picked, and that the
 * branches not picked keep their items. The tests fill or signal the sources, spawn a coroutine on
 * a Driver, and call run to let it go as far as it can before they look at the result. Coroutines
 * mostly take their sources by reference, so a source has to outlive the task that waits on it.
 */
#include "rt/select.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "driver.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/timer.hpp"

namespace qm::rt {
namespace {

using testing::Driver;
using namespace std::chrono_literals;

// Dereferences the picked result without a check, so callers must keep both senders alive: a
// closed channel also counts as ready, but brings no item to read.
asio::awaitable<std::size_t> pick_fixed(Receiver<int>& a, Receiver<int>& b, int& got) {
    auto picked = co_await select(SelectOrder::fixed(), branch(a), branch(b));
    got = picked.index() == 0 ? *std::get<0>(picked) : *std::get<1>(picked);
    co_return picked.index();
}

TEST(Select, FixedOrderWithTwoReadyBranchesPicksTheEarlierAndTheOtherKeepsItsItem) {
    Driver d;
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    // b is filled before a, so a pick by arrival would give 2. Only the position in the branch
    // list explains index 0 and value 1.
    ASSERT_TRUE(tx_b.try_send(2));
    ASSERT_TRUE(tx_a.try_send(1));
    int got = 0;
    auto first = d.spawn(pick_fixed(rx_a, rx_b, got));
    d.run();
    EXPECT_EQ(d.value(first), 0u);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(rx_b.try_recv(), 2);  // not consumed by the losing branch
}

TEST(Select, WaitsUntilABranchBecomesReady) {
    Driver d;
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    int got = 0;
    auto task = d.spawn(pick_fixed(rx_a, rx_b, got));
    // The first run parks the task on two empty channels, so the later send has to wake it rather
    // than be found at the start.
    d.run();
    EXPECT_FALSE(task.is_finished());
    ASSERT_TRUE(tx_b.try_send(7));
    d.run();
    EXPECT_EQ(d.value(task), 1u);
    EXPECT_EQ(got, 7);
}

asio::awaitable<void> wait_on_both(Receiver<int>& a, Receiver<int>& b) {
    (void)co_await select(SelectOrder::fixed(), branch(a), branch(b));
}

TEST(Select, AbandonedSelectLosesNothing) {
    Driver d;
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    auto waiting = d.spawn(wait_on_both(rx_a, rx_b));
    d.run();
    waiting.abort();
    // The items arrive while the aborted select is still subscribed but has not yet run again.
    ASSERT_TRUE(tx_a.try_send(1));
    ASSERT_TRUE(tx_b.try_send(2));
    d.run();
    auto outcome = d.outcome(waiting);
    // Two layers are checked: the task has ended, and it ended without a value.
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().error, RtError::Cancelled);
    EXPECT_EQ(rx_a.try_recv(), 1);
    EXPECT_EQ(rx_b.try_recv(), 2);
}

TEST(Select, LosingToAnotherBranchLeavesTheChannelItemInPlace) {
    Driver d;
    auto [tx, rx] = channel<int>(4);
    Notify stop;
    stop.notify_one();
    // The sources go in as parameters because the coroutine frame keeps those. Captures would live
    // in the lambda object, a temporary that is gone before the task first runs.
    auto task = d.spawn([](Notify& n, Receiver<int>& r) -> asio::awaitable<std::size_t> {
        auto picked = co_await select(SelectOrder::fixed(), branch(n), branch(r));
        co_return picked.index();
    }(stop, rx));
    ASSERT_TRUE(tx.try_send(5));
    d.run();
    EXPECT_EQ(d.value(task), 0u);
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Select, DisabledBranchIsNeverLookedAt) {
    Driver d;
    auto [tx_a, rx_a] = channel<int>(4);
    auto [tx_b, rx_b] = channel<int>(4);
    // This item is queued throughout, so an enabled branch a would win in the first run. That the
    // task is still waiting shows the `false` at work.
    ASSERT_TRUE(tx_a.try_send(1));
    auto task = d.spawn([](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::size_t> {
        auto picked = co_await select(SelectOrder::fixed(), branch(a, false), branch(b));
        co_return picked.index();
    }(rx_a, rx_b));
    d.run();
    EXPECT_FALSE(task.is_finished());
    ASSERT_TRUE(tx_b.try_send(2));
    d.run();
    EXPECT_EQ(d.value(task), 1u);
    EXPECT_EQ(rx_a.try_recv(), 1);
}

asio::awaitable<std::vector<std::size_t>> pick_random(Receiver<int>& a, Receiver<int>& b, std::uint64_t seed,
                                                      int rounds) {
    // One generator serves all rounds. Built inside the loop from the same seed, it would start
    // each round from the same state and repeat the same pick.
    SelectRng rng(seed);
    std::vector<std::size_t> picks;
    for (int i = 0; i < rounds; ++i) {
        auto picked = co_await select(SelectOrder::random(rng), branch(a), branch(b));
        picks.push_back(picked.index());
    }
    co_return picks;
}

TEST(Select, RandomOrderServesBothReadyBranchesAndRepeatsWithTheSameSeed) {
    auto run_once = [](std::uint64_t seed) {
        Driver d;
        // With 64 items on each side and 40 rounds, neither channel can run dry, so both branches
        // are ready in each round.
        auto [tx_a, rx_a] = channel<int>(64);
        auto [tx_b, rx_b] = channel<int>(64);
        for (int i = 0; i < 64; ++i) {
            EXPECT_TRUE(tx_a.try_send(i));
            EXPECT_TRUE(tx_b.try_send(i));
        }
        auto task = d.spawn(pick_random(rx_a, rx_b, seed, 40));
        d.run();
        return d.value(task);
    };
    auto picks = run_once(7);
    auto zeros = std::count(picks.begin(), picks.end(), 0u);
    // An even draw over 40 rounds gives about 20 zeros, and 6 to 34 are accepted. The seed is
    // fixed, so the count does not change between runs.
    EXPECT_GT(zeros, 5);
    EXPECT_LT(zeros, 35);
    EXPECT_EQ(run_once(7), picks);
    EXPECT_NE(run_once(8), picks);
}

TEST(Select, ClosedChannelIsAReadyBranch) {
    Driver d;
    auto [tx, rx] = channel<int>(1);
    Timer never(d.executor());
    auto task = d.spawn([](Receiver<int>& r, Timer& t) -> asio::awaitable<bool> {
        auto picked = co_await select(SelectOrder::fixed(), branch(t), branch(r));
        // Closing shows up as a picked branch without a value. The timer is not armed, so it
        // cannot end the wait instead.
        co_return picked.index() == 1 && !std::get<1>(picked).has_value();
    }(rx, never));
    d.run();
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_TRUE(d.value(task));
}

TEST(Select, WakesFromAnotherThread) {
    Driver d;
    auto [tx, rx] = channel<int>(1);
    auto task = d.spawn([](Receiver<int>& r) -> asio::awaitable<int> { co_return *co_await r.recv(); }(rx));
    d.run();
    std::thread sender([&tx] { EXPECT_TRUE(tx.try_send(9)); });
    // The join puts the whole send before the next run, which must then find the wake-up left by
    // the other thread.
    sender.join();
    d.run();
    EXPECT_EQ(d.value(task), 9);
}

}  // namespace
}  // namespace qm::rt
