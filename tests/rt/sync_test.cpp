/*
 * Checks how a mutex, wake-ups, permits and set-once values pass between their users. The mutex,
 * Notify and Event tests step tasks on a Driver, where a run after a spawn brings the task to its
 * wait and so fixes its place in the queue. The semaphore is called directly, and the cell is also
 * raced by real threads. The Driver is declared first and destroyed last, so a task still waiting
 * must be aborted and run before its source goes.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "driver.hpp"
#include "matchers.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/once_cell.hpp"
#include "rt/semaphore.hpp"

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::WithRtError;

using testing::Driver;

// Notes its number on entry and holds the mutex until it gets one release permit, so one
// notify_one ends exactly one turn. A task aborted before it owns the mutex leaves no entry in
// order.
asio::awaitable<void> take_turn(AsyncMutex& mutex, Notify& release, std::vector<int>& order, int who) {
    auto guard = co_await mutex.lock();
    order.push_back(who);
    co_await release.notified();
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndTryLockNeverOvertakes) {
    Driver d;
    AsyncMutex mutex;
    Notify release;
    std::vector<int> order;
    auto first = d.spawn(take_turn(mutex, release, order, 1));
    // Running after each spawn brings that task to the lock before the next one exists, which
    // makes the arrival order 1, 2, 3.
    d.run();
    auto second = d.spawn(take_turn(mutex, release, order, 2));
    d.run();
    auto third = d.spawn(take_turn(mutex, release, order, 3));
    d.run();
    EXPECT_EQ(order, (std::vector<int>{1}));
    release.notify_one();
    d.run();
    // Handed to the second waiter directly: nobody may grab it in between.
    EXPECT_FALSE(mutex.try_lock());
    // Ends the turn of 2, which lets 3 in. The next permit ends the turn of 3 and leaves the mutex
    // free.
    release.notify_one();
    d.run();
    release.notify_one();
    d.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueueOrPassesTheMutexOn) {
    Driver d;
    AsyncMutex mutex;
    Notify release;
    std::vector<int> order;
    auto holder = d.spawn(take_turn(mutex, release, order, 1));
    d.run();
    auto quitter = d.spawn(take_turn(mutex, release, order, 2));
    auto last = d.spawn(take_turn(mutex, release, order, 3));
    d.run();
    // Task 2 is still queued here, so the release by 1 has to skip it and reach 3.
    quitter.abort();
    d.run();
    release.notify_one();
    d.run();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));

    // Granted and aborted at once: the grant is passed on, not lost.
    auto next = d.spawn(take_turn(mutex, release, order, 4));
    // Task 3 still holds the mutex while it waits for its release, so 4 and 5 queue up behind it.
    auto after = d.spawn(take_turn(mutex, release, order, 5));
    d.run();
    release.notify_one();  // 3 lets go: the mutex is handed to 4 ...
    next.abort();          // ... which is aborted before it runs again
    d.run();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
    release.notify_one();
    d.run();
    EXPECT_FALSE(mutex.is_locked());
}

TEST(Notify, StoresOnePermitSoAnEarlyWakeUpIsNotLost) {
    Driver d;
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // still one permit
    int wakes = 0;
    auto task = d.spawn([](Notify& n, int& count) -> asio::awaitable<void> {
        // Loops without end, so a second stored permit would show up as a second count in the same
        // run.
        for (;;) {
            co_await n.notified();
            ++count;
        }
    }(notify, wakes));
    d.run();
    EXPECT_EQ(wakes, 1);
    notify.notify_one();
    d.run();
    EXPECT_EQ(wakes, 2);
    task.abort();
    d.run();  // unwind before the source it waits on goes
}

TEST(Event, StaysSetOnceSet) {
    Driver d;
    Event closed;
    auto waiter = d.spawn([](Event& e) -> asio::awaitable<void> { co_await e.wait(); }(closed));
    d.run();
    EXPECT_FALSE(waiter.is_finished());
    closed.set();
    d.run();
    EXPECT_TRUE(waiter.is_finished());
    EXPECT_TRUE(closed.select_poll());
    // Polled twice because looking at a set event does not use it up, unlike the single permit of
    // a Notify.
    EXPECT_TRUE(closed.select_poll());
}

TEST(Semaphore, PermitsReturnToThePoolTheyCameFrom) {
    Semaphore known(1), unknown(2);
    auto a = known.try_acquire();
    ASSERT_TRUE(a);
    EXPECT_FALSE(known.try_acquire());
    auto b = unknown.try_acquire();
    ASSERT_TRUE(b);
    { auto gone = std::move(*b); }
    // The unit is back in its own pool of 2, while the other pool still has none free.
    EXPECT_EQ(unknown.available_permits(), 2u);
    EXPECT_EQ(known.available_permits(), 0u);
    std::optional<Semaphore::Permit> outlives;
    {
        Semaphore temporary(1);
        outlives = temporary.try_acquire();
    }
    outlives.reset();  // returns to a pool that only the permit still holds: no harm
    a.reset();
    EXPECT_EQ(known.available_permits(), 1u);
    // Refused as a whole: one unit is free and two are asked for.
    EXPECT_FALSE(known.try_acquire(2));
}

TEST(Semaphore, AssigningOverAPermitReturnsItsUnits) {
    Semaphore pool(3);
    auto held = pool.try_acquire(2);
    auto other = pool.try_acquire();
    ASSERT_TRUE(held && other);
    EXPECT_EQ(pool.available_permits(), 0u);
    *held = std::move(*other);  // the two units held before go back
    EXPECT_EQ(held->units(), 1u);
    // The pool has 3 units: held had 2 and other had 1. After the move held carries the 1 and the
    // old 2 are free. The final count of 3, not 4, shows that the moved-from permit gives nothing
    // back.
    EXPECT_EQ(pool.available_permits(), 2u);
    held.reset();
    EXPECT_EQ(pool.available_permits(), 3u);
}

TEST(OnceCell, FirstValueWinsAndConcurrentInitialisersSeeOneValue) {
    OnceCell<int> cell;
    EXPECT_EQ(cell.get(), nullptr);
    ASSERT_TRUE(cell.set(1));
    auto second = cell.set(2);
    ASSERT_FALSE(second);
    EXPECT_THAT(second, HoldsError(WithRtError(RtError::AlreadySet)));
    EXPECT_EQ(*cell.get(), 1);

    OnceCell<int> shared;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes only its own element and needs no lock. The
    // elements are read after all threads are joined.
    std::vector<int> seen(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            [&, i] { seen[i] = shared.get_or_init([&] { return 10 + runs.fetch_add(1); }); });
    }
    for (auto& t : threads) t.join();
    // The initialiser returns 10 plus the number of earlier runs, so a second run would also show
    // as an 11.
    EXPECT_EQ(runs.load(), 1);
    for (int v : seen) EXPECT_EQ(v, 10);
}

}  // namespace
}  // namespace qm::rt
