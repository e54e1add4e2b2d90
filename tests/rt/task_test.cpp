/*
 * Follows spawned tasks from their first run to their outcome, alone and gathered in a JoinSet. A
 * test spawns a coroutine on a Driver, steps it with run or advance, and then reads a value, a
 * failure with its message, or a cancellation. An abort is carried out when the driver runs, so
 * the tests run it once more before they look at clean-up flags or outcomes.
 */
#include "rt/task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "driver.hpp"
#include "matchers.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/timer.hpp"

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::WithRtError;

using testing::Driver;
using namespace std::chrono_literals;

asio::awaitable<int> answer() {
    co_return 42;
}

asio::awaitable<int> throws() {
    throw std::runtime_error("no route");
    // Not reached, but its presence makes the function a coroutine. Without it the exception would
    // leave the call to throws() itself and reach no task.
    co_return 0;
}

// Sets its flag when destroyed: stands for a budget reservation, a stream or a buffer given back.
struct CleanUp {
    bool* done;
    ~CleanUp() { *done = true; }
};

// The two flags tell how the body ended. Only cleaned set means that it was unwound at the wait;
// both set means that it woke up and returned normally.
asio::awaitable<int> wait_forever(Notify& never, bool& cleaned, bool& after_wait) {
    CleanUp guard{&cleaned};
    co_await never.notified();
    after_wait = true;
    co_return 1;
}

TEST(Task, JoinGivesTheValueAndAnEscapedExceptionMakesItFailed) {
    Driver d;
    auto good = d.spawn(answer());
    auto bad = d.spawn(throws());
    // Joins from inside another task and returns the outcome itself as its value. Reading the
    // value of joined therefore still leaves one layer to check before the 42.
    auto joined = d.spawn(
        [](JoinHandle<int>& h) -> asio::awaitable<TaskOutcome<int>> { co_return co_await h.join(); }(good));
    d.run();
    auto joined_outcome = d.value(joined);
    ASSERT_TRUE(joined_outcome);
    EXPECT_EQ(*joined_outcome, 42);
    auto failed = d.outcome(bad);
    ASSERT_TRUE(failed && !*failed);
    // The failure carries the text of the escaped exception, not just the error code.
    EXPECT_EQ(failed->error(), (TaskFailure{RtError::Failed, "no route"}));
}

TEST(Task, NeverRunsInsideTheCallThatSpawnedIt) {
    Driver d;
    bool ran = false;
    auto outer = d.spawn([](Driver& dr, bool& flag) -> asio::awaitable<bool> {
        auto inner = dr.spawn([](bool& f) -> asio::awaitable<void> {
            f = true;
            co_return;
        }(flag));
        co_return flag;  // the inner task has not run yet
    }(d, ran));
    d.run();
    // False is what the outer task read right after its spawn, though the inner task had run by
    // the time the driver stopped.
    EXPECT_FALSE(d.value(outer));
    EXPECT_TRUE(ran);
}

TEST(Task, AbortDuringAWaitRunsCleanUpAndReadsCancelled) {
    Driver d;
    Notify never;
    bool cleaned = false, after_wait = false;
    auto task = d.spawn(wait_forever(never, cleaned, after_wait));
    d.run();
    EXPECT_FALSE(cleaned);
    task.abort();
    task.abort();  // a repeated abort is harmless
    d.run();
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(after_wait);
    auto outcome = d.outcome(task);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().error, RtError::Cancelled);
    // An aborted task must also leave the executor's count of live tasks, not merely read as
    // cancelled.
    EXPECT_EQ(live_tasks(d.executor()), 0u);
}

TEST(Task, AbortedWhileItsWakeUpIsQueuedItStopsBeforeGoingOn) {
    Driver d;
    Notify wake;
    bool cleaned = false, after_wait = false;
    auto task = d.spawn(wait_forever(wake, cleaned, after_wait));
    d.run();
    task.abort();
    wake.notify_one();  // the wake-up is queued behind the abort
    // The abort and the wake-up are both pending when the driver runs. The task unwinds at its
    // wait, although the wake-up it waited for was given.
    d.run();
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(after_wait);
    EXPECT_EQ(d.outcome(task)->error().error, RtError::Cancelled);
}

TEST(Task, AbortBeforeItStartsMeansItNeverRuns) {
    Driver d;
    bool ran = false;
    auto task = d.spawn([](bool& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    task.abort();
    d.run();
    EXPECT_FALSE(ran);
    // A task that did not start still has an outcome to read.
    EXPECT_EQ(d.outcome(task)->error().error, RtError::Cancelled);
}

TEST(Task, AbortTakesEffectAtTheNextSuspensionPoint) {
    Driver d;
    Notify first_step;
    int steps = 0;
    JoinHandle<void> task;
    task = d.spawn([](Notify& n, int& s) -> asio::awaitable<void> {
        co_await n.notified();
        ++s;  // runs: no suspension between the wake-up and here
        co_await sleep_for(1ms);
        ++s;  // never: the abort meets the sleep
    }(first_step, steps));
    d.run();
    first_step.notify_one();
    // Run the wake-up, then abort while the task sits in its sleep.
    d.run();
    task.abort();
    // Goes well past the 1 ms sleep. Steps staying at 1 is then due to the abort and not to a
    // sleep that is still running.
    d.advance(5ms);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(d.outcome(task)->error().error, RtError::Cancelled);
}

TEST(Task, AbortAfterFinishingKeepsTheValue) {
    Driver d;
    auto task = d.spawn(answer());
    d.run();
    // Comes too late to matter: the stored value is not replaced by a cancellation.
    task.abort();
    d.run();
    EXPECT_EQ(d.value(task), 42);
}

TEST(Task, DroppedHandleDetachesButAbortOnDropAborts) {
    Driver d;
    Notify gate;
    bool cleaned_detached = false, cleaned_aborted = false, a1 = false, a2 = false;
    {
        // Both tasks wait on the same gate, with separate flags to tell which one ended and how.
        auto detached = d.spawn(wait_forever(gate, cleaned_detached, a1));
        AbortOnDrop<int> dial(d.spawn(wait_forever(gate, cleaned_aborted, a2)));
        d.run();
    }
    // Carries out the abort requested when dial was dropped. Only the detached task then waits on
    // the gate, so the single permit below must go to it.
    d.run();
    EXPECT_TRUE(cleaned_aborted);
    EXPECT_FALSE(cleaned_detached);
    gate.notify_one();
    d.run();
    EXPECT_TRUE(a1);
}

TEST(Task, AbortFromAnotherThreadIsDeliveredOnTheTaskThread) {
    Driver d;
    Notify never;
    bool cleaned = false, after = false;
    auto task = d.spawn(wait_forever(never, cleaned, after));
    d.run();
    // The other thread is joined before the driver runs, so clean-up is left to the run on this
    // thread.
    std::thread other([&task] { task.abort(); });
    other.join();
    d.run();
    EXPECT_TRUE(cleaned);
}

asio::awaitable<int> sleep_then(Duration delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}

TEST(JoinSet, YieldsTasksInOrderOfCompletion) {
    Driver d;
    JoinSet<int> set(d.executor());
    set.spawn(sleep_then(30ms, 3));
    set.spawn(sleep_then(10ms, 1));
    set.spawn(sleep_then(20ms, 2));
    EXPECT_EQ(set.size(), 3u);
    auto collector = d.spawn([](JoinSet<int>& s) -> asio::awaitable<std::vector<int>> {
        // Filled as the tasks finish. The loop ends when the set has no task left and
        // next_finished gives nothing.
        std::vector<int> order;
        while (auto finished = co_await s.next_finished()) order.push_back(*finished->outcome);
        co_return order;
    }(set));
    // The delays are 30, 10 and 20 ms, so completion order is 1, 2, 3 while spawn order was 3, 1,
    // 2. 40 ms covers the longest of them.
    d.advance(40ms);
    EXPECT_EQ(d.value(collector), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(set.empty());
}

TEST(JoinSet, DroppingTheSetAbortsWhatIsLeftAndAnEmptySetIsNeverReady) {
    Driver d;
    Notify never;
    bool cleaned = false, after = false;
    {
        // The inner scope ends the set while its task still waits, so only the set's destructor
        // can have asked for the abort.
        JoinSet<int> set(d.executor());
        set.spawn(wait_forever(never, cleaned, after));
        d.run();
    }
    d.run();
    EXPECT_TRUE(cleaned);

    JoinSet<int> empty(d.executor());
    Notify other;
    auto waiter = d.spawn([](JoinSet<int>& s, Notify& n) -> asio::awaitable<std::size_t> {
        // The set comes first in the fixed order and would win with index 0 if an empty set
        // counted as ready. A select thus keeps waiting on it, whereas next_finished reports an
        // empty set.
        auto picked = co_await select(SelectOrder::fixed(), branch(s), branch(n));
        co_return picked.index();
    }(empty, other));
    d.run();
    EXPECT_FALSE(waiter.is_finished());
    other.notify_one();
    d.run();
    EXPECT_EQ(d.value(waiter), 1u);
}

TEST(JoinSet, AbortAllYieldsCancelledOutcomes) {
    Driver d;
    Notify never;
    bool cleaned = false, after = false;
    JoinSet<int> set(d.executor());
    set.spawn(wait_forever(never, cleaned, after));
    d.run();
    set.abort_all();
    d.run();
    // An aborted task stays in the set until its outcome is fetched. This poll takes it out
    // without a coroutine, and the set is empty afterwards.
    auto finished = set.select_poll();
    ASSERT_TRUE(finished);
    EXPECT_THAT(finished->outcome, HoldsError(WithRtError(RtError::Cancelled)));
    EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace qm::rt
