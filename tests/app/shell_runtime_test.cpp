#include "app/shell_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/timer.hpp"

namespace qm::app {
namespace {

// A main loop of its own: work waits until the test lets the loop run it, on the loop's own thread.
class TestMainLoop {
  public:
    ~TestMainLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    MainLoopPost poster() {
        return [this](std::move_only_function<void()> work) {
            std::lock_guard lock(mutex_);
            if (refusing_) return false;
            queue_.push_back(std::move(work));
            changed_.notify_all();
            return true;
        };
    }
    void start() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return stopping_ || (running_ && !queue_.empty()); });
                if (stopping_) return;
                auto work = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                work();
                lock.lock();
            }
        });
    }
    void set_running(bool running) {
        std::lock_guard lock(mutex_);
        running_ = running;
        changed_.notify_all();
    }
    void refuse() {
        std::lock_guard lock(mutex_);
        refusing_ = true;
    }
    void drop_queued() {
        std::deque<std::move_only_function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::thread::id id() const { return thread_.get_id(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::move_only_function<void()>> queue_;
    bool running_{true};
    bool refusing_{false};
    bool stopping_{false};
    std::thread thread_;
};

// Lines written from several threads.
struct Transcript {
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<std::string> lines;
    // Notified under the lock: the waiter may return, and the test end, as soon as the line is in.
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        grew.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        grew.wait(lock, [&] { return lines.size() >= count; });
        return lines;
    }
};

TEST(ShellRuntime, SerialJobsRunOneAtATimeInArrivalOrderAcrossTheirWaits) {
    TestMainLoop loop;
    loop.start();
    Transcript transcript;  // outlives the runtime, whose tasks write to it
    auto runtime = ShellRuntime::start(loop.poster());
    ASSERT_TRUE(runtime) << rt::error_text(runtime.error());
    auto& shell_rt = **runtime;
    // The first job waits for the main loop and then a timer; the second waits for nothing. The second must
    // still begin only after the first has ended.
    ASSERT_TRUE(shell_rt.queue_serial([&]() -> asio::awaitable<void> {
        transcript.add("first begins");
        auto answer = co_await shell_rt.on_main_loop<int>([] { return 7; });
        rt::Timer pause(co_await asio::this_coro::executor, shell_rt.handle().clock());
        pause.arm_after(std::chrono::milliseconds(5));
        co_await pause.wait();
        transcript.add("first ends with " + std::to_string(answer.value_or(-1)));
    }));
    ASSERT_TRUE(shell_rt.queue_serial([&]() -> asio::awaitable<void> {
        transcript.add("second fails");
        throw std::runtime_error("broken job");
        co_return;
    }));
    ASSERT_TRUE(shell_rt.queue_serial([&]() -> asio::awaitable<void> {
        transcript.add("third runs");
        co_return;
    }));
    EXPECT_EQ(transcript.wait_for(4),
              (std::vector<std::string>{"first begins", "first ends with 7", "second fails", "third runs"}));
}

TEST(ShellRuntime, WaitingForTheMainLoopLeavesTheRuntimeFree) {
    TestMainLoop loop;
    loop.start();
    loop.set_running(false);  // the main loop is busy elsewhere
    Transcript transcript;
    std::thread::id ran_on;
    auto runtime = ShellRuntime::start(loop.poster());
    ASSERT_TRUE(runtime);
    auto& shell_rt = **runtime;
    // Coroutine lambdas live as long as their tasks: their captures are in the lambda object.
    auto waiting = [&]() -> asio::awaitable<void> {
        auto answer = co_await shell_rt.on_main_loop<std::string>([&] {
            ran_on = std::this_thread::get_id();
            return std::string("from the loop");
        });
        transcript.add(answer.value_or("none"));
    };
    auto other = [&]() -> asio::awaitable<void> {
        transcript.add("other task");
        co_return;
    };
    shell_rt.handle().spawn_detached(waiting());
    // While the first task waits, another task runs to its end on the same runtime thread.
    shell_rt.handle().spawn_detached(other());
    EXPECT_EQ(transcript.wait_for(1), std::vector<std::string>{"other task"});
    loop.set_running(true);
    EXPECT_EQ(transcript.wait_for(2), (std::vector<std::string>{"other task", "from the loop"}));
    EXPECT_EQ(ran_on, loop.id());
}

TEST(ShellRuntime, WorkTheMainLoopRefusesOrDropsEndsClosed) {
    TestMainLoop loop;  // never started: nothing it keeps is run
    auto runtime = ShellRuntime::start(loop.poster());
    ASSERT_TRUE(runtime);
    auto& shell_rt = **runtime;
    auto ask = [&shell_rt]() -> asio::awaitable<std::expected<int, rt::RtError>> {
        co_return co_await shell_rt.on_main_loop<int>([] { return 1; });
    };
    auto dropped = shell_rt.handle().spawn<std::expected<int, rt::RtError>>(ask());
    while (loop.queued() == 0) std::this_thread::yield();
    loop.drop_queued();
    auto join_dropped = [&]() -> asio::awaitable<std::expected<int, rt::RtError>> {
        auto joined = co_await dropped.join();
        co_return joined ? *joined : std::unexpected(rt::RtError::Cancelled);
    };
    auto outcome =
        shell_rt.handle().block_on<std::expected<int, rt::RtError>>(join_dropped(), std::chrono::seconds(10));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(rt::RtError::Closed));

    loop.refuse();
    auto refused =
        shell_rt.handle().block_on<std::expected<int, rt::RtError>>(ask(), std::chrono::seconds(10));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::unexpected(rt::RtError::Closed));
}

TEST(ShellRuntime, AFullLaneAndAStoppedRuntimeRefuseJobs) {
    TestMainLoop loop;
    loop.start();
    loop.set_running(false);
    auto runtime = ShellRuntime::start(loop.poster());
    ASSERT_TRUE(runtime);
    auto& shell_rt = **runtime;
    // The first job holds the lane (it waits for the held main loop), so the rest wait behind it.
    ASSERT_TRUE(shell_rt.queue_serial(
        [&]() -> asio::awaitable<void> { (void)co_await shell_rt.on_main_loop<int>([] { return 0; }); }));
    while (loop.queued() == 0) std::this_thread::yield();
    std::size_t accepted = 0;
    while (shell_rt.queue_serial([]() -> asio::awaitable<void> { co_return; })) ++accepted;
    EXPECT_EQ(accepted, ShellRuntime::kSerialLaneCapacity);
    EXPECT_EQ(shell_rt.queue_serial([]() -> asio::awaitable<void> { co_return; }),
              std::unexpected(rt::RtError::Full));
    EXPECT_TRUE(shell_rt.shutdown());
    EXPECT_EQ(shell_rt.queue_serial([]() -> asio::awaitable<void> { co_return; }),
              std::unexpected(rt::RtError::ShutDown));
    loop.set_running(true);
}

}  // namespace
}  // namespace qm::app
