// The watch's one wait over its eight branches: the in-memory QUIC layer on a virtual clock for the order
// and the no-loss guarantee, the real QUIC layer on loopback for the main path.
#include "transport/link/watch_wake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "support/expected_matchers.hpp"
#include "transport/frames/frame_test_support.hpp"
#include "transport/link/link_fixture.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using frame_testing::payload_of;
using frame_testing::signed_frame;
using p2p::Bytes;
using p2p::testing::run;
using p2p::testing::Spawned;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Optional;

using Wake = WatchWake<int>;

// Puts the length in two bytes, high byte first, before the body. Distinct fills let a test tell
// which record arrived and notice bytes that slipped from one record into the next.
Bytes record_of(std::size_t length, std::uint8_t fill) {
    Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(2 + length, fill);
    return out;
}

// Every switch is on. Tests that need the control read silent copy this value and turn that one
// off, as without_control does.
constexpr WatchEnabled kAll{true, true, true, true, true};

// The wake's variant when it is a T.
template <class T>
std::optional<T> as(const Wake& woken) {
    // Gives nullopt for another branch, so a comparison fails with a readable message where
    // std::get would throw.
    if (auto* value = std::get_if<T>(&woken)) return *value;
    return std::nullopt;
}

// The watch's side (the dialled viewer link) with its own sources, and the streamer's ends that feed them.
class WatchWakeTest : public testing::LinkPairTest {
  protected:
    void SetUp() override {
        LinkPairTest::SetUp();
        auto opened = run(io(), viewer_->connection()->open_bi());
        ASSERT_THAT(opened, HoldsValue());
        ASSERT_TRUE(viewer_->claim_control());
        // The channel takes over both halves of the stream. It lives in the fixture because waits
        // point into its receiving half, which has to outlast them.
        control_.emplace(new_control_channel(viewer_.link, std::move(opened->send), std::move(opened->recv), now()));
        // The stream reaches the streamer with its first record.
        const auto hello = record_of(60, 1);
        ASSERT_THAT(run(io(), write_control_record(control_->send, hello)), HoldsValue());
        // This has to follow the write above: until something has been written on the stream, the
        // streamer has nothing to accept.
        auto accepted = run(io(), streamer_->connection()->accept_bi());
        ASSERT_THAT(accepted, HoldsValue());
        streamer_send_ = std::move(accepted->send);
        streamer_recv_ = std::move(accepted->recv);
        // The sending end is kept apart from the receiver so that a test can drop it and see the
        // channel end.
        auto ends = rt::channel<int>(8);
        messages_tx_.emplace(std::move(ends.sender));
        messages_.emplace(std::move(ends.receiver));
        deadline_.emplace(io().get_executor(), clock_);
        path_.emplace(viewer_->subscribe_direct_path());
    }
    void TearDown() override {
        // A wait holds the watch's sources by reference: end every one still waiting before they go.
        for (auto& wait : pending_) wait.cancel();
        // Cancelling only asks the waits to stop; they need the loop to run before they let go of
        // the sources. Clearing pending_ or the channel before this would leave a coroutine with
        // dangling pointers.
        settle(10ms);
        pending_.clear();
        control_.reset();
        streamer_send_.reset();
        streamer_recv_.reset();
        LinkPairTest::TearDown();
    }

    WatchBranches<int> branches(rt::Interval* tick = nullptr) {
        // Made afresh for each wait, but it holds pointers, so progress such as a half-read record
        // stays in the sources and carries over to the next wait. A null tick is accepted even
        // when every switch is on.
        return WatchBranches<int>{&*messages_, &control_->recv, viewer_, tick, &*deadline_, &*path_, nullptr};
    }
    Wake wait(WatchEnabled enabled = kAll, rt::Interval* tick = nullptr) {
        // Drives the loop until some branch wakes, so it suits cases where something is ready or
        // about to be. Use start_wait to check that a wait sleeps.
        return run(io(), wait_watch_wake(branches(tick), enabled));
    }
    // A wait left running while the test goes on; ended at tear-down if it has not finished.
    Spawned<Wake>& start_wait(WatchEnabled enabled = kAll, rt::Interval* tick = nullptr) {
        // Returns a reference into the deque. It stays valid when more waits are started, because
        // appending to a deque does not move its elements.
        return pending_.emplace_back(io(), wait_watch_wake(branches(tick), enabled));
    }

    // The streamer's side.
    void write_raw(const Bytes& bytes) {
        ASSERT_THAT(run(io(), streamer_send_->write_all(bytes)), HoldsValue());
    }
    void send_frame(std::uint32_t seq, std::size_t size = 300) {
        // A frame has a stream of its own: open, write all, finish. The connection and the bytes
        // are parameters, so the coroutine frame owns them across its suspensions. It yields false
        // if any of the three steps fails.
        auto task = [](std::shared_ptr<p2p::Connection> connection, Bytes frame) -> p2p::Task<bool> {
            auto stream = co_await connection->open_uni();
            if (!stream) co_return false;
            auto written = co_await (*stream)->write_all(frame);
            co_return written && (*stream)->finish().has_value();
        };
        ASSERT_TRUE(run(io(), task(streamer_->connection(), signed_frame(seq, payload_of(size)))));
    }
    void send_datagram_tagged(std::uint8_t tag, std::uint8_t n) {
        // The second byte is the one the tests read back to tell datagrams apart.
        Bytes bytes{tag, n, 0, 0};
        ASSERT_TRUE(std::holds_alternative<datagram_send::Sent>(
            send_datagram(*streamer_, std::make_shared<const Bytes>(std::move(bytes)))));
    }

    std::optional<ControlChannel> control_;
    std::unique_ptr<p2p::SendStream> streamer_send_;
    std::unique_ptr<p2p::RecvStream> streamer_recv_;
    std::optional<rt::Sender<int>> messages_tx_;
    std::optional<rt::Receiver<int>> messages_;
    std::optional<rt::Timer> deadline_;
    std::optional<rt::WatchReceiver<bool>> path_;
    // A deque and not a vector, since tests hold references to earlier waits while they start new
    // ones.
    std::deque<Spawned<Wake>> pending_;
};

TEST_F(WatchWakeTest, ReadyBranchesComeOneWaitAtATimeInBranchOrder) {
    const auto start = now();
    rt::Interval tick(io().get_executor(), clock_, 1s, rt::MissedTicks::Skip);  // its first tick is due at once
    // The sources are made ready in an order unlike the branch order: the frame, branch 6, goes
    // first and the message, branch 0, fourth. Results in branch order therefore can't come from
    // arrival order.
    send_frame(4);
    send_datagram_tagged(1, 7);
    write_raw(record_of(10, 2));
    ASSERT_TRUE(messages_tx_->try_send(5));
    deadline_->arm_at(now());
    ASSERT_TRUE(viewer_->publish_direct_path(false));
    // The first wait starts the frame pipeline and the datagram task; let them take what is waiting.
    auto first = wait(kAll, &tick);
    settle(10ms);

    ASSERT_EQ(first.index(), 0u);
    EXPECT_EQ(std::get<wake::WatchMessage<int>>(first).message, std::optional<int>(5));
    auto control = wait(kAll, &tick);
    ASSERT_EQ(control.index(), 1u);
    EXPECT_THAT(std::get<wake::ControlRead>(control).result, HoldsValue(Optional(Eq(Bytes(10, 2)))));
    auto ticked = wait(kAll, &tick);
    ASSERT_EQ(ticked.index(), 3u);
    // The tick reports the instant it was due, which is still start although two waits and a
    // settle came before this one.
    EXPECT_EQ(std::get<wake::Tick>(ticked).at, start);
    EXPECT_EQ(as<wake::DeadlineReached>(wait(kAll, &tick)), wake::DeadlineReached{});
    EXPECT_FALSE(deadline_->armed());  // one-shot: it does not come again
    // The value published before the first wait is still unseen by this receiver. Several other
    // branches won in the meantime without consuming the change.
    EXPECT_EQ(as<wake::DirectPathChanged>(wait(kAll, &tick)), wake::DirectPathChanged{wake::kPathChanged});
    auto frame = wait(kAll, &tick);
    ASSERT_EQ(frame.index(), 6u);
    auto* received = std::get_if<ReceivedFrame>(&std::get<wake::Intake>(frame).event);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->header.frame_seq, 4u);
    auto datagram = wait(kAll, &tick);
    ASSERT_EQ(datagram.index(), 7u);
    EXPECT_THAT(std::get<wake::LinkDatagram>(datagram).result, HoldsValue(Eq(Bytes{1, 7, 0, 0})));

    // Nothing else is ready: the wait sleeps (the next tick is a second away).
    {
        // This wait points at the local tick, so it is cancelled and given time to unwind inside
        // this block and not left to the fixture's tear-down, which runs after tick is gone.
        Spawned<Wake> idle(io(), wait_watch_wake(branches(&tick), kAll));
        settle(100ms);
        EXPECT_FALSE(idle.done());
        idle.cancel();
        settle(10ms);
    }

    // The end of the connection: the control read sees it first, then the close wins over the intake's and
    // the datagrams' own ends.
    streamer_->connection()->close(42);
    settle(10ms);
    auto lost = wait(kAll);
    ASSERT_EQ(lost.index(), 1u);
    EXPECT_THAT(std::get<wake::ControlRead>(lost).result, HoldsError());
    // With the control read on, its error would win each wait and hide the close behind it, so it
    // is switched off to reach the close branch.
    WatchEnabled without_control = kAll;
    without_control.control = false;
    const wake::ConnectionClosed by_peer{CloseReason{CloseKind::ClosedByPeer, 0, 42}};
    // Asked twice because the close is a lasting state and not an event used up by the first wait
    // that reports it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(as<wake::ConnectionClosed>(wait(without_control)), by_peer);
}

TEST_F(WatchWakeTest, BranchesThatLoseGiveUpNothing) {
    // Records split into pieces, frames and datagrams arrive interleaved; the watch takes one thing per wait,
    // so each half-read record is abandoned by waits that a frame or datagram won, and must resume.
    constexpr int kRounds = 6;
    std::vector<Bytes> records;
    std::vector<std::uint32_t> frames;
    std::vector<std::uint8_t> datagrams;
    bool done = false;
    // The coroutine uses the lambda's captures after it suspends, so the lambda must be a named
    // local that outlives the task. Calling a temporary here would leave those references
    // dangling.
    auto collect = [&]() -> p2p::Task<bool> {
        // Goes on until each of the three lists has at least six entries, which is also what makes
        // the indexing at the end of the test valid.
        while (records.size() < kRounds || frames.size() < kRounds || datagrams.size() < kRounds) {
            auto woken = co_await wait_watch_wake(branches(), kAll);
            if (auto* read = std::get_if<wake::ControlRead>(&woken)) {
                // Two ways to have no record: a read error, and an empty optional inside a
                // successful result. Either one ends the collection with false.
                if (!read->result || !*read->result) co_return false;
                records.push_back(**read->result);
            } else if (auto* intake = std::get_if<wake::Intake>(&woken)) {
                auto* frame = std::get_if<ReceivedFrame>(&intake->event);
                if (!frame) co_return false;
                frames.push_back(frame->header.frame_seq);
            } else if (auto* datagram = std::get_if<wake::LinkDatagram>(&woken)) {
                if (!datagram->result) co_return false;
                datagrams.push_back((*datagram->result)[1]);
            } else {
                // No other source is fed in this test, so any other branch is a failure and not
                // something to skip.
                co_return false;
            }
        }
        done = true;
        co_return true;
    };
    Spawned<bool> watch(io(), collect());
    // A failed ASSERT returns from the test body at once, so the cancel sits in a destructor.
    // Being declared after watch, this object is destroyed first, while the task it refers to
    // still exists.
    struct CancelAtEnd {
        Spawned<bool>& task;
        ~CancelAtEnd() { task.cancel(); }  // tear-down then lets it end before the sources go
    } cancel_at_end{watch};
    for (int round = 0; round < kRounds; ++round) {
        // Length and fill both depend on the round, so a lost, repeated or mixed-up piece shows in
        // the comparison.
        const auto record = record_of(200 + round, static_cast<std::uint8_t>(round));
        // The first cut falls inside the two-byte prefix, the second inside the body. In round 0
        // the 202 bytes go out as 1, 89 and 112: the middle piece completes the prefix and brings
        // 88 body bytes, the last brings the other 112.
        write_raw(Bytes(record.begin(), record.begin() + 1));  // half a length
        settle(1ms);
        // The settles around each send let the collector take this item before the rest of the
        // record arrives. Without them the record could be complete before any other branch had
        // won.
        send_frame(static_cast<std::uint32_t>(round), 20'000);
        settle(1ms);
        write_raw(Bytes(record.begin() + 1, record.begin() + 90));
        settle(1ms);
        send_datagram_tagged(2, static_cast<std::uint8_t>(round));
        settle(1ms);
        write_raw(Bytes(record.begin() + 90, record.end()));
        settle(1ms);
    }
    settle(100ms);
    ASSERT_TRUE(watch.done());
    EXPECT_THAT(watch.result(), Optional(true));
    ASSERT_EQ(records.size(), std::size_t{kRounds});
    for (int round = 0; round < kRounds; ++round) {
        // Equal bodies show that the reader resumed at the exact byte in both places: one byte
        // lost in the prefix would give a wrong length and shift everything after it.
        EXPECT_EQ(records[round], Bytes(200 + round, static_cast<std::uint8_t>(round))) << round;
        EXPECT_EQ(frames[round], static_cast<std::uint32_t>(round));
        EXPECT_EQ(datagrams[round], round);
    }
    // Waits that lost while inside the frame intake must have released its locks too; one left
    // held would block later intake.
    EXPECT_FALSE(viewer_->frame_records_mutex().is_locked());
    EXPECT_FALSE(viewer_->frame_pipeline_mutex().is_locked());
}

TEST_F(WatchWakeTest, AHalfRecordTimesOutAndAStrikeWakesTheIntakeInsideTheWait) {
    const auto record = record_of(100, 3);
    // 40 of 102 bytes: the prefix and 38 bytes of body. The remainder is not sent, so time alone
    // can end the read.
    write_raw(Bytes(record.begin(), record.begin() + 40));
    settle(10ms);
    auto& waiting = start_wait();
    settle(10ms);  // the record's deadline runs from its first byte, read by this wait
    // The limit is approached in two steps: 1900ms must leave the wait asleep, and the further
    // 100ms must end it. A single jump of two seconds would also pass with a much shorter limit.
    clock_->advance(1900ms);
    settle(10ms);
    EXPECT_FALSE(waiting.done());
    clock_->advance(100ms);
    settle(10ms);
    ASSERT_TRUE(waiting.done());
    ASSERT_EQ(waiting.result()->index(), 1u);
    EXPECT_THAT(std::get<wake::ControlRead>(*waiting.result()).result,
                HoldsError(Field(&ControlError::kind, ControlErrorKind::RecordTimedOut)));

    // With the intake as the one branch switched on here, the timed-out control read can't wake
    // this wait first.
    WatchEnabled frames_only{};
    frames_only.intake = true;
    auto& intake = start_wait(frames_only);
    settle(10ms);
    ASSERT_FALSE(intake.done());
    // No data arrives; the strike is recorded locally while the wait already sleeps, so it must be
    // the record itself that wakes it.
    record_link_strikes(*viewer_, 1, now());
    settle(10ms);
    ASSERT_TRUE(intake.done());
    auto* strikes = std::get_if<intake::Strikes>(&std::get<wake::Intake>(*intake.result()).event);
    // Pointee fails cleanly on a null pointer, which is what get_if gives when the intake reports
    // some other event.
    EXPECT_THAT(strikes, ::testing::Pointee(intake::Strikes{1}));
}

TEST_F(WatchWakeTest, TheWatchsOwnChannelAndPathTellOfTheirEnds) {
    // A separate pair is used because the fixture's path_ is fed by the link, whose sender the
    // test can't drop by itself.
    auto path = rt::watch(true);
    auto receiver = std::move(path.receiver);
    auto own = branches();
    own.direct_path = &receiver;
    WatchEnabled on{};
    on.path = true;
    {
        // Moving the sender into this block destroys it at the closing brace, while the receiver
        // stays in use.
        auto dropped = std::move(path.sender);
    }
    EXPECT_EQ(as<wake::DirectPathChanged>(run(io(), wait_watch_wake(own, on))),
              wake::DirectPathChanged{wake::kPathSenderGone});
    messages_tx_.reset();
    // The path's sender is still gone, yet the message branch answers: the end of the channel
    // counts as ready and keeps its place ahead of the path.
    auto closed = run(io(), wait_watch_wake(own, on));
    ASSERT_EQ(closed.index(), 0u);
    EXPECT_EQ(std::get<wake::WatchMessage<int>>(closed).message, std::nullopt);
}

class RealQuicWatchWakeTest : public WatchWakeTest {
  protected:
    // The fixture's set-up and helpers are inherited unchanged; just the QUIC layer beneath them
    // differs.
    std::unique_ptr<p2p::testing::Harness> make_harness() override { return p2p::testing::make_real_harness(); }
};

TEST_F(RealQuicWatchWakeTest, ARecordAFrameAndADatagramArriveAndTheStreamersCloseEndsTheWatch) {
    write_raw(record_of(2000, 4));
    send_frame(11, 200'000);
    send_datagram_tagged(1, 9);
    std::optional<Bytes> record;
    std::optional<std::uint32_t> frame;
    std::optional<std::uint8_t> datagram;
    // Over the real layer the order of arrival is not fixed, so each of the three waits may bring
    // any of the three items. If one came twice, another would stay empty and fail the comparisons
    // after the loop.
    for (int i = 0; i < 3; ++i) {
        auto woken = wait();
        if (auto* read = std::get_if<wake::ControlRead>(&woken)) {
            // Checks that a record is present and not just that the read succeeded, since the next
            // line dereferences both layers.
            ASSERT_THAT(read->result, HoldsValue(Optional(::testing::_)));
            record = **read->result;
        } else if (auto* intake = std::get_if<wake::Intake>(&woken)) {
            ASSERT_TRUE(std::holds_alternative<ReceivedFrame>(intake->event));
            frame = std::get<ReceivedFrame>(intake->event).header.frame_seq;
        } else if (auto* got = std::get_if<wake::LinkDatagram>(&woken)) {
            ASSERT_THAT(got->result, HoldsValue());
            datagram = (*got->result)[1];
        } else {
            FAIL() << "unexpected branch " << woken.index();
        }
    }
    EXPECT_EQ(record, Bytes(2000, 4));
    EXPECT_EQ(frame, 11u);
    EXPECT_EQ(datagram, 9u);

    // The wait below reports this from the viewer's side, hence ClosedByPeer with the streamer's
    // code.
    close_connection_with_code(streamer_, 6);
    WatchEnabled without_control = kAll;
    without_control.control = false;
    const wake::ConnectionClosed by_peer{CloseReason{CloseKind::ClosedByPeer, 0, 6}};
    EXPECT_EQ(as<wake::ConnectionClosed>(wait(without_control)), by_peer);
    // The viewer now closes as well, with another code; the reason seen first must not be replaced
    // by the later local one.
    close_connection_with_code(viewer_, 10);
    EXPECT_EQ(as<wake::ConnectionClosed>(wait(without_control)), by_peer) << "the first end stays";
}

}  // namespace
}  // namespace qm::transport
