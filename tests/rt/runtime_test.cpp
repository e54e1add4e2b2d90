/*
 * Tests a runtime that runs its work on one named thread: tasks and posted functions, blocking on
 * a task from outside, and shutting down in time or past a limit. Coroutines return the name of
 * their thread to show where they ran, and guards in their frames count destructions to show that
 * aborted tasks were unwound. The block_on timeout is driven by a virtual clock, while the runtime
 * left detached is watched in real time.
 */
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "rt/notify.hpp"
#include "sys/thread.hpp"
#include "support/expected_matchers.hpp"

namespace qm::rt {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;

asio::awaitable<std::string> thread_name() {
    co_return sys::current_thread_name();
}

struct CleanUp {
    std::atomic<int>* count;
    ~CleanUp() { count->fetch_add(1); }
};

asio::awaitable<int> wait_forever(std::shared_ptr<Notify> never, std::atomic<int>& cleaned) {
    // The guard sits in the frame, so its destructor counts once when an abort unwinds the wait.
    // `cleaned` is a reference and must outlive the task, while `never` is shared and kept by the
    // frame.
    CleanUp guard{&cleaned};
    co_await never->notified();
    co_return 0;
}

TEST(Runtime, RunsTasksAndPostedWorkOnItsNamedThread) {
    auto runtime = Runtime::start("node-rt-runtime-test");
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    EXPECT_EQ(handle.block_on(thread_name(), 5s), "node-rt-runtime-test");
    std::promise<std::string> posted;
    ASSERT_TRUE(handle.post([&posted] { posted.set_value(sys::current_thread_name()); }));
    EXPECT_EQ(posted.get_future().get(), "node-rt-runtime-test");
    EXPECT_FALSE(handle.is_current());
}

TEST(Runtime, BlockOnReportsFailureAndRefusesItsOwnThread) {
    auto runtime = Runtime::start("bridge-net");
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    auto failed = handle.block_on(
        []() -> asio::awaitable<int> {
            // The co_return below is not reached but makes this lambda a coroutine, so the throw
            // happens inside the task and not while the argument is built.
            throw std::runtime_error("bind refused");
            co_return 0;
        }(),
        5s);
    EXPECT_EQ(failed, std::unexpected(RtError::Failed));
    auto nested = handle.block_on(
        [](RuntimeHandle h) -> asio::awaitable<bool> {
            // This runs on the runtime's own thread, the one that would have to run the inner
            // task; waiting here could not end, so WrongThread must come back instead.
            auto inner = h.block_on(thread_name(), 1s);
            co_return !inner && inner.error() == RtError::WrongThread;
        }(handle),
        5s);
    EXPECT_EQ(nested, true);
}

TEST(Runtime, BlockOnTimesOutOnTheRuntimeClockAndAbortsTheTask) {
    auto clock = std::make_shared<VirtualClock>();
    auto runtime = Runtime::start("node-rt", clock);
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    auto never = std::make_shared<Notify>();
    std::atomic<int> cleaned{0};
    // Starts as a value, so a caller that stored no answer would fail the comparison with Timeout.
    std::expected<int, RtError> result = 0;
    std::thread caller([&] { result = handle.block_on(wait_forever(never, cleaned), 5s); });
    // Let the limit's alarm be scheduled, then move time past it: nothing really waits 5 s.
    while (clock->pending_alarms() == 0) std::this_thread::yield();
    clock->advance(5s);
    caller.join();
    EXPECT_EQ(result, std::unexpected(RtError::Timeout));
    // The shutdown comes before the count is read: it ends the runtime's thread, so no unwinding
    // is still under way or touches `cleaned` later.
    EXPECT_TRUE((*runtime)->shutdown());
    EXPECT_EQ(cleaned.load(), 1);
}

TEST(Runtime, ShutdownAbortsEveryTaskRunsItsCleanUpAndStopsTheThread) {
    auto runtime = Runtime::start("node-rt-shutdown");
    ASSERT_TRUE(runtime);
    auto handle = (*runtime)->handle();
    auto never = std::make_shared<Notify>();
    std::atomic<int> cleaned{0};
    auto joined = handle.spawn(wait_forever(never, cleaned));
    handle.spawn_detached([](std::shared_ptr<Notify> n, std::atomic<int>& c) -> asio::awaitable<void> {
        (void)co_await wait_forever(n, c);
    }(never, cleaned));
    // Both tasks are waiting once a later task has run.
    EXPECT_EQ(handle.block_on(thread_name(), 5s), "node-rt-shutdown");
    EXPECT_TRUE((*runtime)->shutdown(2s));
    // One guard per task; the detached task's guard lives in the inner wait_forever frame, so the
    // abort has to reach through the outer coroutine.
    EXPECT_EQ(cleaned.load(), 2);
    auto outcome = joined.join_blocking(std::nullopt);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().error, RtError::Cancelled);

    EXPECT_FALSE(handle.accepts_work());
    EXPECT_FALSE(handle.post([] {}));
    EXPECT_EQ(handle.block_on(thread_name(), 1s), std::unexpected(RtError::ShutDown));
    // Unlike block_on, which answers ShutDown, spawn still returns a handle; its outcome must be
    // Cancelled, or the join without a limit would hang.
    auto late = handle.spawn(thread_name());
    auto late_outcome = late.join_blocking(std::nullopt);
    ASSERT_TRUE(late_outcome.has_value());
    EXPECT_THAT(*late_outcome, HoldsError(::testing::Field(&TaskFailure::error, RtError::Cancelled)));
    auto names = sys::live_thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "node-rt-shutdown"), names.end());
    EXPECT_TRUE((*runtime)->shutdown());  // a second call repeats the answer
}

TEST(Runtime, JoinHandleIsAwaitableFromAnotherRuntime) {
    auto engine = Runtime::start("bridge-net");
    auto shell = Runtime::start("shell-rt");
    ASSERT_TRUE(engine && shell);
    auto task = (*engine)->handle().spawn(thread_name());
    auto joined = (*shell)->handle().block_on(
        [](JoinHandle<std::string> t) -> asio::awaitable<std::pair<std::string, std::string>> {
            auto outcome = co_await t.join();
            co_return std::pair{outcome.value_or(""), sys::current_thread_name()};
        }(std::move(task)),
        5s);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->first, "bridge-net");
    EXPECT_EQ(joined->second, "shell-rt");  // resumed on the waiter's own thread
}

}  // namespace
}  // namespace qm::rt

namespace qm::rt {
namespace {

TEST(Runtime, BlockOnWithTheLongestLimitWaitsForTheTask) {
    auto runtime = Runtime::start("node-rt-no-limit");
    ASSERT_TRUE(runtime);
    auto later = []() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 7;
    };
    // Duration::max() added to a positive clock reading overflows, so the limit cannot simply
    // become a deadline; one wrapped into the past would time out before the 1 ms sleep ended.
    EXPECT_EQ((*runtime)->handle().block_on(later(), Duration::max()), 7);
}

TEST(Runtime, AbortingATaskAfterItsRuntimeIsGoneDoesNothing) {
    std::optional<AbortOnDrop<int>> outlives;
    std::atomic<int> cleaned{0};
    {
        auto runtime = Runtime::start("node-rt-gone");
        ASSERT_TRUE(runtime);
        outlives.emplace((*runtime)->handle().spawn(wait_forever(std::make_shared<Notify>(), cleaned)));
        // A later task having run shows that wait_forever has started; aborted before its first
        // step, it would have no guard and the count would stay 0.
        ASSERT_TRUE((*runtime)->handle().block_on(thread_name(), 5s));
    }  // the runtime and its last handle go; the task was aborted and unwound by the shut-down
    EXPECT_EQ(cleaned.load(), 1);
    (*outlives)->abort();
    outlives.reset();  // an abort-on-drop holder that outlives the runtime aborts once more
    EXPECT_EQ(cleaned.load(), 1);
}

}  // namespace
}  // namespace qm::rt

namespace qm::rt {
namespace {

// Waits for `done` with a limit generous enough for a loaded machine; true once it held.
template <class Condition>
bool eventually(Condition done) {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Runtime, ARuntimeLeftDetachedByItsLimitFreesWhatItOwnedOnceTheHeldTaskEnds) {
    auto clock = std::make_shared<RealClock>();
    // Weak pointers watch the clock, the task's argument and the queued function's capture without
    // keeping them alive; the test gives up its strong ones below, so expiry means that the
    // runtime's side let go.
    std::weak_ptr<Clock> clock_seen = clock;
    auto frame_owned = std::make_shared<int>(0);
    auto handler_owned = std::make_shared<int>(0);
    std::weak_ptr<int> frame_seen = frame_owned;
    std::weak_ptr<int> handler_seen = handler_owned;
    std::promise<void> release;
    std::promise<void> holding;
    {
        auto runtime = Runtime::start("node-rt-held", clock);
        ASSERT_TRUE(runtime);
        clock.reset();
        auto handle = (*runtime)->handle();
        // The task blocks the runtime thread past the limit; once let go its next step is queued work, which
        // the stopped runtime never runs.
        handle.spawn_detached([](std::shared_ptr<int> keep, std::shared_future<void> released,
                                 std::promise<void>& held) -> asio::awaitable<void> {
            held.set_value();
            // This blocks the thread rather than suspending the task, so an abort cannot take
            // effect until `release` is set.
            released.wait();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            (void)keep;
        }(std::move(frame_owned), release.get_future().share(), holding));
        // Waits until the task holds the thread; otherwise the shutdown could come first and
        // finish within its limit.
        holding.get_future().wait();
        ASSERT_TRUE(handle.post([keep = std::move(handler_owned)] { (void)keep; }));  // queued behind it
        EXPECT_FALSE((*runtime)->shutdown(50ms));
        EXPECT_FALSE((*runtime)->shutdown());  // a later call repeats the answer
        EXPECT_FALSE(handle.accepts_work());
    }  // the runtime's owner and the test's handle are gone; the held thread still runs
    release.set_value();
    EXPECT_TRUE(eventually([] {
        auto names = sys::live_thread_names();
        return std::find(names.begin(), names.end(), "node-rt-held") == names.end();
    }));
    EXPECT_TRUE(eventually([&] { return clock_seen.expired(); })) << "the runtime was kept";
    // Checked without waiting: the frame and the queued function must be gone by the time the
    // clock is.
    EXPECT_TRUE(frame_seen.expired()) << "the held task's frame was kept";
    EXPECT_TRUE(handler_seen.expired()) << "a queued function was kept";
}

}  // namespace
}  // namespace qm::rt
