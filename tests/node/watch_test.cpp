/*
 * Checks how a duration becomes two frame deadlines, what a sender gets back when its command
 * cannot be queued, and how a watch task is stopped. The queue tests fill the channel to
 * kWatchQueueCapacity while no receiver is running, so the full state does not depend on timing.
 */
#include "node/watch.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qm::node {
namespace {

using namespace std::chrono_literals;

TEST(FrameDeadlinesTest, CappedAtThreeHundredMillisecondsOverTheBase) {
    struct Case {
        rt::Duration d;
        rt::Duration first;
        rt::Duration second;
    };
    // The rows follow first = 150 ms + ((d / 4) * 9 - 110 ms, held between 0 and 300 ms) and
    // second = first + 150 ms. For Duration::max() a plain product would overflow, so that row
    // pins the cap there too.
    const Case cases[] = {
        {0ns, 150ms, 300ms},
        {1ns, 150ms, 300ms},
        {40ms, 150ms, 300ms},        // 90 ms - 110 ms is below 0
        {100ms, 265ms, 415ms},       // 225 - 110 = 115
        {3ns, 150ms, 300ms},         // 3 ns / 4 is 0 ns
        {48888892ns, 150ms + 7ns, 300ms + 7ns},  // (48888892 / 4) * 9 = 110000007 ns: just past the offset
        {200ms, 450ms, 600ms},       // 450 - 110 = 340, capped at 300
        {1s, 450ms, 600ms},
        {rt::Duration::max(), 450ms, 600ms},
        {-5ms, 150ms, 300ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_deadlines(c.d), (FrameDeadlines{c.first, c.second})) << c.d.count();
    }
}

TEST(WatchCommandTest, FullAndClosedQueuesHandTheCommandBack) {
    auto [tx, rx] = rt::channel<WatchCommand>(kWatchQueueCapacity);
    for (std::uint32_t i = 0; i < kWatchQueueCapacity; ++i) {
        EXPECT_EQ(try_send_watch_command(tx, {1, i, 0}).outcome, WatchSendOutcome::Queued);
    }
    const WatchCommand extra{2, 7, 99};
    auto full = try_send_watch_command(tx, extra);
    EXPECT_EQ(full.outcome, WatchSendOutcome::Full);
    EXPECT_EQ(full.returned, extra);
    // The queue is still full at this point, so the next send also shows that Closed is reported
    // ahead of Full.
    rx.close();
    auto closed = try_send_watch_command(tx, extra);
    EXPECT_EQ(closed.outcome, WatchSendOutcome::Closed);
    EXPECT_EQ(closed.returned, extra);
}

// A watch task: it only looks for the end request (tag 9 stands for other work).
asio::awaitable<void> watch_task(rt::Receiver<WatchCommand>& rx, bool& saw_end) {
    for (;;) {
        auto command = co_await rx.recv();
        if (!command || command->tag == kWatchEndTag) {
            // An empty receive ends the loop too, but leaves saw_end false.
            saw_end = command.has_value();
            co_return;
        }
    }
}

TEST(WatchCommandTest, StopQueuesTheEndRequestOrCancelsWhenFull) {
    for (bool fill : {false, true}) {
        asio::io_context io;
        auto [tx, rx] = rt::channel<WatchCommand>(kWatchQueueCapacity);
        if (fill) {
            for (std::uint32_t i = 0; i < kWatchQueueCapacity; ++i) ASSERT_EQ(try_send_watch_command(tx, {9, i, 0}).outcome, WatchSendOutcome::Queued);
        }
        bool saw_end = false;
        // The task never runs before the stop, so a full queue stays full.
        auto task = rt::spawn<void>(io.get_executor(), watch_task(rx, saw_end));
        stop_watch_task(tx, task);
        // Only this call drives the task, so it has to come before the blocking join on the same
        // thread.
        io.run();
        auto outcome = task.join_blocking(std::nullopt);
        ASSERT_TRUE(outcome.has_value());
        if (fill) {
            // The outer value is the join's result, the inner one the task's own.
            ASSERT_FALSE(outcome->has_value());
            EXPECT_EQ(outcome->error().error, rt::RtError::Cancelled);
            EXPECT_FALSE(saw_end);
        } else {
            EXPECT_TRUE(outcome->has_value());
            EXPECT_TRUE(saw_end);
        }
    }
}

}  // namespace
}  // namespace qm::node
