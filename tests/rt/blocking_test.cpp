#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "driver.hpp"
#include "matchers.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"
#include "support/expected_matchers.hpp"

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::WithRtError;

using namespace std::chrono_literals;
using qm::testing::HoldsError;

TEST(BlockingPool, JobsReturnAwaitableResultsAndExceptionsFailTheJob) {
    auto runtime = Runtime::start("node-rt");
    ASSERT_TRUE(runtime);
    BlockingPool pool("node-rt-blocking", 2);
    auto result = (*runtime)->handle().block_on(
        [](BlockingPool& p) -> asio::awaitable<std::pair<TaskOutcome<std::string>, TaskOutcome<int>>> {
            auto named = p.spawn_blocking([] { return sys::current_thread_name(); });
            auto failing = p.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
            auto a = co_await named.result();
            auto b = co_await failing.result();
            co_return std::pair{a, b};
        }(pool),
        5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, "node-rt-blocking");
    EXPECT_THAT(result->second, HoldsError((TaskFailure{RtError::Failed, "disk full"})));
}

TEST(BlockingPool, NeverStartsMoreThreadsThanItsCapAndDropsUnstartedJobsAtShutDown) {
    std::latch started(2), release(1);
    auto pool = std::make_unique<BlockingPool>("store-jobs", 2);
    std::vector<JobHandle<int>> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(pool->spawn_blocking([&started, &release, i] {
            started.count_down();
            release.wait();
            return i;
        }));
    }
    started.wait();
    auto queued = pool->spawn_blocking([] { return 99; });
    EXPECT_EQ(pool->thread_count(), 2u);
    EXPECT_FALSE(queued.is_finished());  // both threads are busy: it waits its turn
    std::thread stopper([&pool] { pool.reset(); });
    while (!queued.is_finished()) std::this_thread::yield();  // dropped by the shut-down
    release.count_down();
    stopper.join();
    auto dropped = queued.select_poll();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_THAT(*dropped, HoldsError(::testing::Field(&TaskFailure::error, RtError::Cancelled)));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*running[i].select_poll(), i);  // running jobs finished
}

// Two jobs that can only finish together: each waits (at most a generous safety limit) for the other to
// start.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    int count{0};
    bool meet() {
        std::unique_lock lock(mutex);
        ++count;
        arrived.notify_all();
        return arrived.wait_for(lock, 10s, [&] { return count >= 2; });
    }
};

TEST(BlockingPool, JobsQueuedBehindAnIdleThreadStillRunSideBySideUpToTheCap) {
    BlockingPool pool("store-jobs", 2);
    auto warm = pool.spawn_blocking([] { return 0; });
    while (!warm.is_finished() || pool.idle_threads() != 1) std::this_thread::yield();
    // One idle thread and two jobs in quick succession: the second must get a thread of its own.
    Rendezvous both;
    auto first = pool.spawn_blocking([&both] { return both.meet(); });
    auto second = pool.spawn_blocking([&both] { return both.meet(); });
    while (!first.is_finished() || !second.is_finished()) std::this_thread::yield();
    EXPECT_EQ(*first.select_poll(), true);
    EXPECT_EQ(*second.select_poll(), true);
    EXPECT_EQ(pool.thread_count(), 2u);
}

// A teardown waits on unfinished_jobs() before it frees what jobs use: a job counts from its spawn (even
// while the thread woken for it has not taken it) until its outcome is set and it, with what it captured,
// is destroyed.
TEST(BlockingPool, UnfinishedJobsCountEveryJobFromItsSpawnUntilItAndWhatItCapturedAreGone) {
    BlockingPool pool("store-jobs", 1);
    EXPECT_EQ(pool.unfinished_jobs(), 0u);
    auto warm = pool.spawn_blocking([] { return 0; });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while ((!warm.is_finished() || pool.idle_threads() != 1) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_EQ(pool.idle_threads(), 1u);

    std::latch release(1);
    auto captured = std::make_shared<int>(7);
    // The idle thread is woken for it; whether it has taken it yet or not, the job counts.
    auto running = pool.spawn_blocking([&release, captured] {
        release.wait();
        return *captured;
    });
    EXPECT_EQ(pool.unfinished_jobs(), 1u);
    auto queued = pool.spawn_blocking([captured] { return *captured + 1; });  // behind it: the cap is one
    EXPECT_EQ(pool.unfinished_jobs(), 2u);
    EXPECT_FALSE(running.is_finished());
    EXPECT_FALSE(queued.is_finished());

    release.count_down();
    while (pool.unfinished_jobs() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(pool.unfinished_jobs(), 0u);
    // At 0 both outcomes are set and both jobs' copies of `captured` are destroyed.
    EXPECT_EQ(captured.use_count(), 1);
    ASSERT_TRUE(running.is_finished());
    ASSERT_TRUE(queued.is_finished());
    EXPECT_EQ(*running.select_poll(), 7);
    EXPECT_EQ(*queued.select_poll(), 8);
}

TEST(ThreadChannel, TimedReceiveAndSenderCounting) {
    auto [tx, rx] = thread_channel<int>(2);
    EXPECT_EQ(rx.recv_for(0ms), std::unexpected(RtError::Timeout));
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_THAT(tx.try_send(3), HoldsError(WithRtError(RtError::Full)));
    std::thread producer([copy = tx]() mutable {
        EXPECT_TRUE(copy.send(3));  // blocks until the consumer makes room
    });
    EXPECT_EQ(rx.recv(), 1);
    producer.join();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(0ms), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv_for(1h), std::unexpected(RtError::Closed));  // closed: returns at once
}

TEST(ThreadChannel, TheLongestLimitsMeanNoLimit) {
    auto [tx, rx] = thread_channel<int>(1);
    auto [notifier, waiter] = done_signal();
    std::thread producer([s = std::move(tx), n = std::move(notifier)]() mutable {
        EXPECT_TRUE(s.send(1));
        n.signal();
    });
    EXPECT_EQ(rx.recv_for(Duration::max()), 1);
    EXPECT_TRUE(waiter.wait_for(Duration::max()));
    producer.join();
}

TEST(ThreadChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = thread_channel<int>(kUnbounded);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    auto refused = tx.send(2);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused, HoldsError(WithRtError(RtError::Closed)));
}

TEST(ThreadChannel, ClosingTheReceiverDropsWhatIsQueued) {
    auto item = std::make_shared<int>(1);
    auto [tx, rx] = thread_channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(item));
    rx.close();  // the sender lives on: the queued item must not wait for it
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_THAT(tx.try_send(item), HoldsError(WithRtError(RtError::Closed)));
}

TEST(DoneSignal, SignalsWhenTheThreadEndsAnyWay) {
    auto [notifier, waiter] = done_signal();
    EXPECT_FALSE(waiter.wait_for(0ms));
    auto thread = sys::NamedThread::start("media-audio-cap", [n = std::move(notifier)]() mutable {
        auto held = std::move(n);
        throw std::runtime_error("capture lost");
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(waiter.wait_for(1h));  // returns as soon as the thread is done
    EXPECT_THAT(thread->join(), HoldsError(sys::SysError::ThreadPanicked));
}

}  // namespace
}  // namespace qm::rt
