/*
 * Exercises the thread that moves items from a media-side channel into a bounded queue read by the
 * engine. Most tests fill or close the source, start a forwarder over its receiving end, and then
 * watch the queue, the thread's finished state and the list of live thread names. A forwarder ends
 * when its source is closed and empty, or when its queue is closed. Since that happens on another
 * thread, results are polled for up to a limit instead of being checked once. Thread names are
 * shared by the whole process, so a test that detaches threads waits for them to go.
 */
#include "node/forwarder.hpp"
#include "support/expected_matchers.hpp"

#include <dirent.h>

#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;

// Polls about once a millisecond and stops at the first true. Predicates here may therefore have
// an effect, such as a try_send: it is repeated while it fails and not made again once it
// succeeds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Compares the full name as the process records it, which can be longer than the one the kernel
// keeps.
bool thread_alive(const std::string& name) {
    const auto names = sys::live_thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A thread can end between the directory read and the open of its comm file; the line then stays
// empty and only an empty name enters the set.
std::set<std::string> kernel_thread_names() {
    std::set<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Stops at the first failed receive, whether the queue is empty or closed. The list is complete
// only if the forwarder has finished before the call.
std::vector<int> drain(rt::Receiver<int>& queue) {
    std::vector<int> items;
    for (;;) {
        auto item = queue.try_recv();
        if (!item) break;
        items.push_back(*item);
    }
    return items;
}

TEST(ForwarderTest, AFullQueueDropsItemsAndNeverHoldsTheSourceUp) {
    auto [tx, rx] = rt::thread_channel<int>(16);
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(tx.try_send(int{i}).has_value());
    auto started = spawn_forwarder<int>("video", std::move(rx), 3);
    ASSERT_TRUE(started.has_value());
    // Every item leaves the source although only three fit: the source empties and takes more at once.
    ASSERT_TRUE(eventually([&] { return tx.try_send(11).has_value(); }));
    // Dropping the sender closes the source, which is what lets the thread finish after the last
    // item.
    tx = {};
    ASSERT_TRUE(eventually([&] { return started->thread.finished(); }));
    // 1 to 3 fill the queue and 4 to 11 find it full, so the newest items are lost and the oldest
    // kept.
    EXPECT_THAT(drain(started->queue), ::testing::ElementsAre(1, 2, 3));
    // The thread reads as finished a moment before its end of the queue is gone.
    EXPECT_TRUE(eventually([&] {
        const auto next = started->queue.try_recv();
        return !next.has_value() && next.error() == rt::RtError::Closed;
    }));
}

TEST(ForwarderTest, AnItemDroppedOnAFullQueueDoesNotEndTheForwarding) {
    auto [tx, rx] = rt::thread_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    auto started = spawn_forwarder<int>("video", std::move(rx), 1);
    ASSERT_TRUE(started.has_value());
    // Room for two more comes only once 1 is queued and 2 was dropped on the full queue.
    ASSERT_TRUE(eventually([&] { return tx.try_send(3).has_value(); }));
    ASSERT_TRUE(eventually([&] { return tx.try_send(4).has_value(); }));
    EXPECT_EQ(started->queue.try_recv(), 1);
    tx = {};
    ASSERT_TRUE(eventually([&] { return started->thread.finished(); }));
}

// The sender is gone before the thread starts, so a closed source must count as the end only once
// it is empty.
TEST(ForwarderTest, ItemsLeftInAClosedSourceAreStillForwarded) {
    auto [tx, rx] = rt::thread_channel<int>(4);
    ASSERT_TRUE(tx.try_send(7).has_value());
    ASSERT_TRUE(tx.try_send(8).has_value());
    tx = {};
    auto started = spawn_forwarder<int>("audio", std::move(rx), 8);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(eventually([&] { return started->thread.finished(); }));
    EXPECT_THAT(drain(started->queue), ::testing::ElementsAre(7, 8));
}

TEST(ForwarderTest, EndsSoonAfterTheEngineReleasesItsQueue) {
    auto [tx, rx] = rt::thread_channel<int>(4);
    auto started = spawn_forwarder<int>("video-ev", std::move(rx), 16);
    ASSERT_TRUE(started.has_value());
    // The full name is kept for logs; the kernel keeps 15 bytes.
    EXPECT_TRUE(eventually([] { return thread_alive("node-fwd-video-ev"); }));
    EXPECT_TRUE(eventually([] { return kernel_thread_names().contains("node-fwd-video-"); }));
    // The sender is still alive and idle, so the thread has to notice the closed queue without an
    // item arriving to wake it.
    started->queue.close();
    ASSERT_TRUE(eventually([&] { return started->thread.finished(); }));
    started->thread.stop();
    EXPECT_TRUE(started->thread.stopped());
    EXPECT_FALSE(thread_alive("node-fwd-video-ev"));
    // The media side's sends now fail: nobody receives.
    EXPECT_FALSE(tx.try_send(1).has_value());
}

TEST(ForwarderTest, StopGivesUpAfterTwoHundredMillisecondsAndTheThreadEndsLater) {
    auto [tx, rx] = rt::thread_channel<int>(4);
    auto first = spawn_forwarder<int>("stage-events", std::move(rx), 16);
    auto [tx2, rx2] = rt::thread_channel<int>(4);
    auto second = spawn_forwarder<int>("mixer-events", std::move(rx2), 16);
    ASSERT_TRUE(first && second);
    ForwarderList list;
    list.push_back(std::move(first->thread));
    list.push_back(std::move(second->thread));
    const auto before = std::chrono::steady_clock::now();
    // Both sources and both queues are open, so neither thread has a reason to end and each wait
    // runs its full length.
    drop_forwarder_list(list);
    const auto took = std::chrono::steady_clock::now() - before;
    // Two waits of 200 ms each; both threads still run, detached.
    EXPECT_GE(took, 400ms);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(thread_alive("node-fwd-stage-events"));
    EXPECT_TRUE(thread_alive("node-fwd-mixer-events"));
    // Closing the queues lets the detached threads end; waiting for that keeps their names out of
    // later tests.
    first->queue.close();
    second->queue.close();
    EXPECT_TRUE(eventually([&] { return !thread_alive("node-fwd-stage-events") && !thread_alive("node-fwd-mixer-events"); }));
}

TEST(ForwarderTest, AThreadThatCannotStartLeavesNothingRunning) {
    auto [tx, rx] = rt::thread_channel<int>(4);
    // Stands in for a system that refuses a new thread: the body is destroyed without being run.
    ThreadStarter refuse = [](std::string, std::move_only_function<void()>) -> std::expected<sys::NamedThread, sys::SysError> {
        return std::unexpected(sys::SysError::ThreadStart);
    };
    auto started = spawn_forwarder<int>("video", std::move(rx), 3, refuse);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), sys::SysError::ThreadStart);
    EXPECT_FALSE(thread_alive("node-fwd-video"));
    // The receiver went into the failed start and was destroyed with it, so the sender learns at
    // once that nobody will read.
    auto sent = tx.try_send(1);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().error, rt::RtError::Closed);
}

}  // namespace
}  // namespace qm::node
