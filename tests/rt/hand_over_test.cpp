// A hand-over channel's item sent by a task that a wake-up resumed: its receiver on the same executor runs
// as soon as the sending task suspends, ahead of work queued meanwhile, and never inside the sender.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "driver.hpp"
#include "rt/channel.hpp"

namespace qm::rt {
namespace {

using testing::Driver;
using Log = std::vector<std::string>;

asio::awaitable<void> receive_one(Receiver<int>& rx, Log& log, std::string name) {
    auto item = co_await rx.recv();
    log.push_back(name + (item ? "=" + std::to_string(*item) : "=closed"));
}

// Waits for `go` (so that a wake-up resumes it), queues a plain function, sends 1 and suspends.
asio::awaitable<void> send_after_go(Receiver<int>& go, Sender<int>& tx, Log& log) {
    (void)co_await go.recv();
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [&log] { log.push_back("queued"); });
    (void)tx.try_send(1);
    log.push_back("sent");  // the receiver has not run inside try_send
    co_await asio::post(executor, asio::use_awaitable);
    log.push_back("sender again");
}

struct HandOverBed {
    explicit HandOverBed(ChannelWake wake = ChannelWake::HandOver) : items(channel<int>(1, wake)) {}
    Driver driver;
    ChannelEnds<int> go = channel<int>(1);
    ChannelEnds<int> items;
    Log log;
    // Starts the receivers' tasks, lets them wait, then wakes the sender from outside any task.
    void start_sender() {
        driver.spawn(send_after_go(go.receiver, items.sender, log)).detach();
        driver.run();
        (void)go.sender.try_send(0);
    }
};

// A channel made without the hand-over posts its receiver's wake-up behind the work queued before it.
TEST(ChannelHandOver, TheReceiverRunsWhenTheSenderSuspendsBeforeQueuedWork) {
    const struct {
        ChannelWake wake;
        Log expected;
    } cases[] = {
        {ChannelWake::HandOver, {"sent", "receiver=1", "queued", "sender again"}},
        {ChannelWake::Posted, {"sent", "queued", "receiver=1", "sender again"}},
    };
    for (const auto& c : cases) {
        HandOverBed bed(c.wake);
        bed.driver.spawn(receive_one(bed.items.receiver, bed.log, "receiver")).detach();
        bed.start_sender();
        bed.driver.run();
        EXPECT_EQ(bed.log, c.expected) << (c.wake == ChannelWake::HandOver ? "hand-over" : "posted");
    }
}

// What the woken receiver wakes in turn is posted: a chain of hand-overs cannot hold queued work back.
TEST(ChannelHandOver, WhatTheWokenTaskSendsIsPostedBehindQueuedWork) {
    HandOverBed bed;
    auto [relay_tx, relay_rx] = channel<int>(1, ChannelWake::HandOver);
    bed.driver.spawn(receive_one(relay_rx, bed.log, "second")).detach();
    bed.driver
        .spawn([](Receiver<int>& rx, Sender<int>& onward, Log& log) -> asio::awaitable<void> {
            auto item = co_await rx.recv();
            log.push_back("first=" + std::to_string(item.value_or(-1)));
            (void)onward.try_send(2);
        }(bed.items.receiver, relay_tx, bed.log))
        .detach();
    bed.start_sender();
    bed.driver.run();
    EXPECT_EQ(bed.log, (Log{"sent", "first=1", "queued", "sender again", "second=2"}));
}

// A receiver on another io_context is resumed there, only when that context runs.
TEST(ChannelHandOver, AReceiverOfAnotherContextRunsOnlyThere) {
    HandOverBed bed;
    Driver other;
    other.spawn(receive_one(bed.items.receiver, bed.log, "receiver")).detach();
    other.run();
    bed.start_sender();
    bed.driver.run();
    EXPECT_EQ(bed.log, (Log{"sent", "queued", "sender again"}));
    other.run();
    EXPECT_EQ(bed.log.back(), "receiver=1");
}

}  // namespace
}  // namespace qm::rt
