// The two readers of a link's datagrams over the in-memory QUIC layer on a virtual clock: the accepted side's
// reader before authentication, and the receive task behind `recv_link_datagram`.
#include "transport/datagrams/receive_task.hpp"
#include "transport/datagrams/tick_task.hpp"

#include <asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "support/expected_matchers.hpp"
#include "transport/datagrams/fec_hooks.hpp"
#include "transport/link/link_fixture.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;
using p2p::testing::Spawned;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::shared_bytes;

// The viewer's link is authenticated from the start and the streamer's is not until a test marks
// it. Datagrams toward the streamer therefore exercise the tick task, and those toward the viewer
// the receive task.
class DatagramTasksTest : public testing::LinkPairTest {
  protected:
    // An ASSERT here leaves just this helper, not the calling test. The final settle delivers the
    // datagrams before the caller looks at any counter.
    void send_to_streamer(std::size_t count, std::uint8_t tag = 2) {
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(send_datagram(*viewer_, shared_bytes(30, tag)), DatagramSendResult(datagram_send::Sent{}));
        }
        settle(5ms);
    }
    rt::JoinHandle<void> start_tick() {
        return rt::spawn(io().get_executor(), datagram_tick_task(streamer_.link, streamer_->connection()));
    }
};

TEST_F(DatagramTasksTest, TheTickTaskReadsAndCountsEveryDatagramUntilTheLinkIsAuthenticated) {
    auto tick = start_tick();
    send_to_streamer(100);
    settle(200ms);
    EXPECT_EQ(streamer_->event_counts().get(LinkEvent::dropped_before_auth), 100u);
    EXPECT_FALSE(tick.is_finished()) << "an unauthenticated link keeps it running";

    streamer_->mark_authenticated();
    const auto marked = now();
    // Nothing is sent after the link is marked, so the task has to notice the change on its own
    // timer, within 10 ms.
    settle(20ms);
    EXPECT_TRUE(tick.is_finished());
    EXPECT_LE(now() - marked, 10ms);
}

TEST_F(DatagramTasksTest, TheTickTaskCountsTheDatagramOfThePassThatFindsTheLinkAuthenticated) {
    auto tick = start_tick();
    settle(5ms);
    streamer_->mark_authenticated();
    ASSERT_EQ(send_datagram(*viewer_, shared_bytes(30)), DatagramSendResult(datagram_send::Sent{}));
    // At about 6 ms the first 10 ms tick is not yet due, so it is the datagram that wakes the
    // task. It is counted before the task sees the authentication and ends.
    settle(1ms);
    EXPECT_TRUE(tick.is_finished());
    EXPECT_EQ(streamer_->event_counts().get(LinkEvent::dropped_before_auth), 1u);
}

TEST_F(DatagramTasksTest, TheTickTaskEndsWhenTheLinkGoesOrThePeerCloses) {
    auto tick = start_tick();
    settle(5ms);
    // This drops the link while the task is waiting, and no datagram follows. The task does not
    // keep the link alive and finds it gone at its next tick.
    streamer_ = {};
    settle(10ms);
    EXPECT_TRUE(tick.is_finished()) << "at the latest 10 ms after the link went";

    // A second link on the same connection, then the peer closes.
    auto link = new_media_link(pair_.server, pair_.server->remote_identity(), true, SlotGuard({}, nullptr, 2), now());
    auto second = rt::spawn(io().get_executor(), datagram_tick_task(link, pair_.server));
    settle(1ms);
    close_connection_with_code(viewer_, 0);
    // Two milliseconds have passed since the second task started, less than a tick, so the close
    // itself must have ended it.
    settle(1ms);
    EXPECT_TRUE(second.is_finished());
}

TEST_F(DatagramTasksTest, ReceivedDatagramsComeOutOfRecvLinkDatagramUnchangedAndInOrder) {
    auto sent = std::make_shared<const p2p::Bytes>(p2p::Bytes{1, 2, 3, 4});
    ASSERT_EQ(send_datagram(*streamer_, sent), DatagramSendResult(datagram_send::Sent{}));
    // An empty datagram is valid and must come out as an empty value, not be skipped or taken for
    // an end.
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(0)), DatagramSendResult(datagram_send::Sent{}));
    EXPECT_THAT(run(io(), recv_link_datagram(viewer_.link)), HoldsValue(*sent));
    EXPECT_THAT(run(io(), recv_link_datagram(viewer_.link)), HoldsValue(p2p::Bytes{}));
    // Nothing in this test starts the receive task, so the first `recv_link_datagram` did.
    EXPECT_TRUE(viewer_->datagram_task_running());
}

TEST_F(DatagramTasksTest, AnAbandonedReceiveLosesNoDatagram) {
    Spawned<LinkDatagramResult> first(io(), recv_link_datagram(viewer_.link));
    settle(5ms);
    // Cancelling the receive leaves the receive task running. The datagram sent next arrives with
    // no receiver waiting and is kept for the later call.
    first.cancel();
    settle(5ms);
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30, 9)), DatagramSendResult(datagram_send::Sent{}));
    settle(5ms);
    EXPECT_THAT(run(io(), recv_link_datagram(viewer_.link)), HoldsValue(p2p::Bytes(*shared_bytes(30, 9))));
}

TEST_F(DatagramTasksTest, TheSelectSourceTakesADatagramOnlyWhenItsBranchIsPicked) {
    // The result names the winner whatever the branch order: 0 for the timer, 1 for a datagram.
    // The select's index is a position in the argument list, so the mapping is reversed between
    // the two calls.
    auto wait = [](std::shared_ptr<MediaLink> link, bool timer_first) -> p2p::Task<std::size_t> {
        auto executor = co_await asio::this_coro::executor;
        LinkDatagramSource datagrams(std::move(link), executor);
        rt::Timer timer(executor);
        // With 0 ms the timer is due at once. In a fixed order the earlier branch wins when both
        // are ready, so a waiting datagram must lose to it.
        timer.arm_after(timer_first ? 0ms : 20ms);
        if (timer_first) {
            auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(timer), rt::branch(datagrams));
            co_return picked.index() == 0 ? 0 : 1;
        }
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(datagrams), rt::branch(timer));
        co_return picked.index() == 0 ? 1 : 0;
    };
    EXPECT_EQ(run(io(), wait(viewer_.link, false)), 0u) << "nothing arrived: the timer ends the wait";
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30, 7)), DatagramSendResult(datagram_send::Sent{}));
    settle(5ms);
    EXPECT_EQ(run(io(), wait(viewer_.link, true)), 0u) << "the due timer wins over the waiting datagram";
    EXPECT_EQ(run(io(), wait(viewer_.link, false)), 1u) << "which is still there for the next wait";
}

TEST_F(DatagramTasksTest, OnceTheConnectionEndsTheReceiverGetsItsCloseReason) {
    Spawned<LinkDatagramResult> waiting(io(), recv_link_datagram(viewer_.link));
    settle(5ms);
    close_connection_with_code(streamer_, 4);
    settle(5ms);
    ASSERT_TRUE(waiting.done());
    EXPECT_THAT(*waiting.result(), HoldsError(CloseReason{CloseKind::ClosedByPeer, 0, 4}));
    // The reason is kept: a receive begun after the end gets the same answer as the one that was
    // waiting.
    EXPECT_THAT(run(io(), recv_link_datagram(viewer_.link)), HoldsError(CloseReason{CloseKind::ClosedByPeer, 0, 4}));
}

TEST_F(DatagramTasksTest, TheReceiveTaskStartsOnceAndEndsAtItsNextWakeUpAfterTheLinkWent) {
    auto executor = io().get_executor();
    // Other tasks may already live on this executor, so the counts below are compared with this
    // baseline.
    const auto before = rt::live_tasks(executor);
    for (int i = 0; i < 3; ++i) start_datagram_task_once(viewer_.link, executor);
    settle(1ms);
    EXPECT_EQ(rt::live_tasks(executor), before + 1);

    // With nobody reading, forwarded datagrams are dropped and the task goes on.
    auto reader = std::move(viewer_->link_datagrams());
    // The queue's reading end is moved out of the link and closed, so forwarding the next datagram
    // fails. That must not stop the task.
    reader.close();
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30)), DatagramSendResult(datagram_send::Sent{}));
    settle(5ms);
    EXPECT_EQ(rt::live_tasks(executor), before + 1);

    std::weak_ptr<MediaLink> weak = viewer_.link;
    viewer_ = {};
    // The running task holds no owning reference while it waits, or the link would still be alive
    // here.
    EXPECT_TRUE(weak.expired());
    // The task sleeps on the connection, which is still open, so it takes another datagram to make
    // it look for the link.
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30)), DatagramSendResult(datagram_send::Sent{}));
    settle(5ms);
    EXPECT_EQ(rt::live_tasks(executor), before) << "the datagram woke it and it found the link gone";
}

// Error-correction hooks whose frame check is scripted: each check records its instant and asks for the
// next one 30 ms later, twice, then for none.
struct ScriptedFrameChecks final : FecDatagramHooks {
    bool open{false};
    std::vector<rt::Instant> checks;
    std::uint32_t take_shard(MediaLink&, const proto::VideoShard&, p2p::Bytes&&, rt::Instant) override { return 0; }
    void take_repair_request(MediaLink&, p2p::Bytes&&, rt::Instant) override {}
    bool has_open_frames(MediaLink&) override { return open; }
    CheckOutcome check_frames(MediaLink&, rt::Instant now) override {
        checks.push_back(now);
        // The size includes the current call. Calls one and two each ask for another check in 30
        // ms and answer 2 strikes; the third asks for none and answers 0.
        if (checks.size() > 2) return {std::nullopt, 0};
        return {now + 30ms, 2};
    }
};

TEST_F(DatagramTasksTest, TheReceiveTaskRunsTheFrameCheckWhileFramesAreOpenAtTheInstantsItAsks) {
    auto hooks = std::make_shared<ScriptedFrameChecks>();
    viewer_->set_fec_hooks(hooks);
    start_datagram_task_once(viewer_.link, io().get_executor());
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30)), DatagramSendResult(datagram_send::Sent{}));
    settle(100ms);
    EXPECT_TRUE(hooks->checks.empty()) << "no frame is open";

    hooks->open = true;
    // Setting the flag wakes nobody. This datagram makes the task look for open frames again.
    ASSERT_EQ(send_datagram(*streamer_, shared_bytes(30)), DatagramSendResult(datagram_send::Sent{}));
    settle(200ms);
    // The checks fall at t, t + 30 and t + 60 ms. `open` stays true and the wait allows 200 ms, so
    // a fourth check would show if the empty answer were ignored.
    ASSERT_EQ(hooks->checks.size(), 3u);
    EXPECT_EQ(hooks->checks[1], hooks->checks[0] + 30ms);
    EXPECT_EQ(hooks->checks[2], hooks->checks[1] + 30ms);
    EXPECT_EQ(viewer_->strikes().total(), 4u) << "the strikes the checks answered are recorded";
}

}  // namespace
}  // namespace qm::transport
