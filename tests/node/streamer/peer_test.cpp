// The viewer peer task over the in-memory QUIC layer on a virtual clock.
#include "node/streamer/peer.hpp"

#include <gtest/gtest.h>

#include "proto/datagram.hpp"
#include "rt/task.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/link/link_fixture.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

// Puts the record's length in front as two bytes, high byte first, so 40 bytes of 0x33 become 0,
// 40 and then the record, 42 bytes in all. Two bytes hold lengths up to 65535.
p2p::Bytes framed(const std::vector<std::uint8_t>& record) {
    p2p::Bytes out{static_cast<std::uint8_t>(record.size() >> 8), static_cast<std::uint8_t>(record.size())};
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Builds a bare 14-byte envelope: version 2, the kind, the sequence number with its high byte
// first, and eight zero bytes. A notice is this envelope alone; other records append their body to
// it.
std::vector<std::uint8_t> peer_envelope(std::uint8_t kind, std::uint32_t seq) {
    return {2,
            kind,
            static_cast<std::uint8_t>(seq >> 24),
            static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0};
}

// The body adds 7 + 16 + 7 bytes to the envelope, 44 in all, which lies within the 39 to 183 bytes
// accepted before authentication. The 3 ahead of 'Bob' is the name's length and must change with
// the name.
std::vector<std::uint8_t> peer_hello() {
    auto r = peer_envelope(proto::kKindHello, 0);
    r.insert(r.end(), {2, 0, 1, 0, 2, 0, 3});
    for (int i = 0; i < 16; ++i) r.push_back(static_cast<std::uint8_t>(0xC0 + i));
    r.insert(r.end(), {0, 0, 1, 3, 'B', 'o', 'b'});
    return r;
}

// Adds no length of its own, so callers pass bytes that framed() has already prefixed.
std::shared_ptr<const proto::ZeroizingBytes> record_bytes(const p2p::Bytes& b) {
    return std::make_shared<const proto::ZeroizingBytes>(b.begin(), b.end());
}

// Reads `n` bytes, or fewer when the stream ends or fails first.
p2p::Task<p2p::Bytes> read_up_to(p2p::RecvStream& recv, std::size_t n) {
    p2p::Bytes out;
    while (out.size() < n) {
        // Asks only for what is still missing, so the result never exceeds `n`. A caller that
        // wants to see where the stream ends asks for one byte more than it expects.
        auto chunk = co_await recv.read(n - out.size());
        if (!chunk || chunk->empty()) break;
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    co_return out;
}

// Gives the leading bytes followed by `zeros` zero bytes: {3, 0, 0, 0, 9} with 8 makes a 13-byte
// ping whose id, 9, is read from the four bytes after the kind.
std::shared_ptr<const p2p::Bytes> datagram_of(std::initializer_list<std::uint8_t> bytes, std::size_t zeros) {
    p2p::Bytes d(bytes);
    d.resize(d.size() + zeros, 0);
    return std::make_shared<const p2p::Bytes>(std::move(d));
}

// Runs one viewer peer task on the streamer's end of a link pair, while the test plays both its
// neighbours: the viewer, through viewer_ and its control stream, and the task's owner, who sends
// commands and receives messages. Nothing moves until the test settles the loop, so each step is
// an action, then take() or settle(), then the checks.
class PeerTaskTest : public transport::testing::LinkPairTest {
  protected:
    void SetUp() override {
        LinkPairTest::SetUp();
        // Each channel is split between the two sides: the task gets the message sender and the
        // command receiver, the test keeps the other ends.
        auto [mtx, mrx] = rt::channel<PeerMessage>(message_capacity());
        auto [ctx, crx] = rt::channel<PeerCommand>(kPeerCommandCapacity);
        messages_.emplace(std::move(mrx));
        commands_ = std::move(ctx);
        PeerContext context;
        context.viewer = 42;
        context.link = streamer_;
        context.messages = std::move(mtx);
        context.commands = std::move(crx);
        // Subscribed before the task is spawned, so a path change published before the control
        // stream opens is still seen.
        context.path_watch.emplace(streamer_->subscribe_direct_path());
        context.select_seed = 7;
        task_.emplace(rt::spawn(io().get_executor(), viewer_peer_task(std::move(context))));
    }
    void TearDown() override {
        // The task goes first: dropping it aborts it while the channels and the link it uses still
        // exist.
        task_.reset();
        commands_ = {};
        messages_.reset();
        LinkPairTest::TearDown();
    }
    // Virtual so that a derived fixture can shrink the channel; SetUp calls it after construction,
    // when the override is in effect.
    virtual std::size_t message_capacity() const { return kPeerMessageCapacity; }

    // The messages sent so far.
    std::vector<PeerPayload> take() {
        // Lets the task run before draining, so callers need no settle() of their own. Messages
        // taken here are gone: a later take() returns only newer ones.
        settle();
        std::vector<PeerPayload> out;
        for (;;) {
            auto m = messages_->try_recv();
            if (!m) break;
            EXPECT_EQ(m->viewer, 42u);
            out.push_back(std::move(m->payload));
        }
        return out;
    }
    // Reduces messages to their variant indices, so that a test can compare a whole sequence,
    // order included, with the constants below.
    static std::vector<std::size_t> kinds(const std::vector<PeerPayload>& messages) {
        std::vector<std::size_t> out;
        for (const auto& m : messages) out.push_back(m.index());
        return out;
    }
    void command(PeerCommand c) { ASSERT_TRUE(commands_.try_send(std::move(c))); }
    // The viewer opens the stream, and its first record goes out with it. The caller keeps the
    // returned stream to write further records or read what the streamer sends back.
    p2p::BiStream open_control(const std::vector<std::uint8_t>& first_record) {
        auto opened = run(io(), viewer_->connection()->open_bi());
        EXPECT_TRUE(opened);
        EXPECT_TRUE(run(io(), opened->send->write_all(framed(first_record))));
        return std::move(*opened);
    }
    bool task_done() { return task_->handle().select_poll().has_value(); }

    std::optional<rt::Receiver<PeerMessage>> messages_;
    rt::Sender<PeerCommand> commands_;
    std::optional<rt::AbortOnDrop<void>> task_;
};

// These must match the order of the alternatives in PeerPayload; inserting one there shifts every
// index after it.
constexpr std::size_t kHello = 0, kNoticeB = 1, kNoticeC = 2, kAnomaly = 3, kFeedback = 4, kPing = 5,
                      kPath = 6, kAttached = 7, kClosed = 8;

TEST_F(PeerTaskTest, HelloAuthenticationDatagramsRecordsAndClose) {
    auto stream = open_control(peer_hello());
    auto first = take();
    ASSERT_EQ(kinds(first), (std::vector<std::size_t>{kHello}));
    EXPECT_EQ(std::get<peer_message::Hello>(first[0]).hello.name, "Bob");
    // The greeting alone does not authenticate the link; that takes the owner's Authenticate
    // command.
    EXPECT_FALSE(streamer_->authenticated());

    // A datagram before authentication is not read; the authentication hands the link over once.
    command(peer_command::Authenticate{});
    command(peer_command::Authenticate{});
    auto attached = take();
    ASSERT_EQ(kinds(attached), (std::vector<std::size_t>{kAttached}));
    EXPECT_TRUE(streamer_->authenticated());
    EXPECT_EQ(std::get<peer_message::LinkAttached>(attached[0]).link.link, streamer_.link);

    // Datagrams: a ping passes, a pong is unacceptable, feedback carries the link's figures.
    (void)transport::send_datagram(*viewer_, datagram_of({3, 0, 0, 0, 9}, 8));
    (void)transport::send_datagram(*viewer_, datagram_of({4, 0, 0, 0, 9}, 24));
    (void)transport::send_datagram(*viewer_, datagram_of({2, 0, 0, 0, 1}, 8));
    auto datagrams = take();
    ASSERT_EQ(kinds(datagrams), (std::vector<std::size_t>{kPing, kAnomaly, kFeedback}));
    EXPECT_EQ(std::get<peer_message::ClockPing>(datagrams[0]).ping_id, 9u);
    EXPECT_EQ(std::get<peer_message::Anomaly>(datagrams[1]).reason, kAnomalyDatagram);

    // A notice, a record written back, then the close: the record arrives before the end.
    ASSERT_TRUE(run(io(), stream.send->write_all(framed(peer_envelope(proto::kKindViewerNoticeB, 1)))));
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kNoticeB}));
    command(peer_command::SendRecord{record_bytes(framed(std::vector<std::uint8_t>(40, 0x33)))});
    command(peer_command::Close{4});
    // Longer than the 250 ms a close allows for the stream's end, so the task has finished either
    // way.
    settle(300ms);
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 4u);
    // Asks for 43 bytes where 42 are due (2 of length, 40 of record), so a stray extra byte would
    // show in the size.
    const auto got = run(io(), read_up_to(*stream.recv, 43));
    ASSERT_EQ(got.size(), 42u);
    EXPECT_EQ(got[2], 0x33);
}

TEST_F(PeerTaskTest, CommandsBeforeTheControlStreamAndACloseBeforeIt) {
    // Neither command has an effect before the control stream exists: the link stays
    // unauthenticated, and the record is dropped, not queued.
    command(peer_command::SendRecord{record_bytes(framed({1, 2, 3}))});
    command(peer_command::Authenticate{});
    settle();
    EXPECT_FALSE(streamer_->authenticated());
    streamer_->publish_direct_path(false);
    auto stream = open_control(peer_hello());
    // The path change seen while waiting is reported once the main loop runs; the dropped record never comes.
    auto seen = take();
    ASSERT_EQ(seen.size(), 2u);
    // The sum, 0 + 6, accepts the two messages in either order.
    EXPECT_EQ(kinds(seen)[0] + kinds(seen)[1], kHello + kPath);
    command(peer_command::Close{7});
    settle(300ms);
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 7u);
    EXPECT_TRUE(run(io(), read_up_to(*stream.recv, 1)).empty());
}

TEST_F(PeerTaskTest, CloseWithSevenBeforeTheStreamSendsNothing) {
    command(peer_command::Close{7});
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 7u);
}

TEST_F(PeerTaskTest, AViolationStopsReadingAndTheTaskGoesOn) {
    auto stream = open_control(peer_hello());
    auto parent_failed = peer_envelope(proto::kKindParentFailed, 1);
    // 14 + 34 = 48 bytes is a permitted length before authentication, so the length is not what
    // makes this record a violation.
    parent_failed.resize(14 + 34, 0);
    ASSERT_TRUE(run(io(), stream.send->write_all(framed(parent_failed))));
    // Were this record still read, it would add a message; the single anomaly below shows that
    // reading stopped at the first violation.
    ASSERT_TRUE(run(io(), stream.send->write_all(framed(peer_envelope(proto::kKindViewerNoticeB, 1)))));
    auto messages = take();
    ASSERT_EQ(kinds(messages), (std::vector<std::size_t>{kHello, kAnomaly}));
    EXPECT_EQ(std::get<peer_message::Anomaly>(messages[1]).reason, kAnomalyProtocol);
    EXPECT_FALSE(task_done());
    command(peer_command::Authenticate{});
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kAttached}));
}

TEST_F(PeerTaskTest, AnomalyCountersAreReportedAtMostFiveEach) {
    auto stream = open_control(peer_hello());
    (void)take();
    // Seven counts exceed the cap of five. The take() after Authenticate discards its messages,
    // yet the five reports are expected in the last take(): earlier counts come out with the next
    // change.
    for (int i = 0; i < 7; ++i)
        streamer_->count_anomaly(transport::LinkAnomalyKind::ControlRate);  // before: counted too
    command(peer_command::Authenticate{});
    (void)take();
    streamer_->count_anomaly(transport::LinkAnomalyKind::DatagramRate);
    streamer_->count_anomaly(transport::LinkAnomalyKind::UnexpectedDatagram);
    streamer_->count_anomaly(transport::LinkAnomalyKind::UnexpectedDatagram);
    std::vector<std::uint8_t> reasons;
    for (const auto& m : take()) reasons.push_back(std::get<peer_message::Anomaly>(m).reason);
    // Reported as one change or several, the reasons come to five of counter 0, one of 1 and two of 3.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 3, 3}));
}

TEST_F(PeerTaskTest, TheConnectionsEndIsLinkClosedAndEndsTheTaskWithCodeZero) {
    auto stream = open_control(peer_hello());
    command(peer_command::Authenticate{});
    (void)take();
    viewer_->connection()->close(0);
    auto messages = take();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().index(), kClosed);
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.index() == kClosed; }),
        1);
    EXPECT_TRUE(task_done());
}

TEST_F(PeerTaskTest, ANoticeBeforeTheAuthenticationIsTooShort) {
    // Before the authentication a record has 39 to 183 bytes: a notice is a violation then.
    auto early = open_control(peer_hello());
    ASSERT_TRUE(run(io(), early.send->write_all(framed(peer_envelope(proto::kKindViewerNoticeC, 1)))));
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kHello, kAnomaly}));
}

TEST_F(PeerTaskTest, NoticeCEndsReadingAndADroppedCommandChannelEndsTheTask) {
    auto stream = open_control(peer_hello());
    command(peer_command::Authenticate{});
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kHello, kAttached}));
    ASSERT_TRUE(run(io(), stream.send->write_all(framed(peer_envelope(proto::kKindViewerNoticeC, 1)))));
    // Follows notice C on the same stream and must leave no message, since notice C ends the
    // reading.
    ASSERT_TRUE(run(io(), stream.send->write_all(framed(peer_envelope(proto::kKindViewerNoticeB, 2)))));
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kNoticeC}));
    // Dropping the only sender closes the command channel, which the task takes as its end and
    // closes with code 0.
    commands_ = {};
    settle();
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 0u);
}

// A viewer that stops reading: its stream window and the streamer's send window hold 4 KiB each.
class PeerTaskStalledReader : public PeerTaskTest {
  protected:
    p2p::TransportConfig client_config() override {
        p2p::TransportConfig config;
        config.stream_receive_window = 4096;
        return config;
    }
    p2p::TransportConfig server_config() override {
        p2p::TransportConfig config;
        config.send_window = 4096;
        return config;
    }
};

TEST_F(PeerTaskStalledReader, ARecordStillUnwrittenAfterTwoSecondsClosesWithSixAndLinkClosedOnce) {
    auto stream = open_control(peer_hello());
    command(peer_command::Authenticate{});
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kHello, kAttached}));
    // Two records fit the windows; the third waits for room that never comes.
    for (int i = 0; i < 3; ++i)
        command(peer_command::SendRecord{record_bytes(framed(std::vector<std::uint8_t>(3000, 0x44)))});
    settle();
    clock_->advance(1900ms);
    settle();
    EXPECT_FALSE(task_done()) << "still within the write's two seconds";
    EXPECT_TRUE(take().empty());
    // Brings the wait from 1900 to 2100 ms, past the two-second limit.
    clock_->advance(200ms);
    settle();
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 6u);
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kClosed}));
}

// A close whose stream end the viewer never takes (a record still waits for room before it) gives the end
// 250 ms, then closes with the command's code.
TEST_F(PeerTaskStalledReader, ACloseWaitsAtMostAQuarterSecondForTheStreamsEnd) {
    auto stream = open_control(peer_hello());
    command(peer_command::Authenticate{});
    EXPECT_EQ(kinds(take()), (std::vector<std::size_t>{kHello, kAttached}));
    // Of these 6004 bytes the viewer's window takes 4096; the other 1908 stay in the streamer's
    // send window. Both writes complete, but the stream's end cannot overtake the remainder.
    for (int i = 0; i < 2; ++i)
        command(peer_command::SendRecord{record_bytes(framed(std::vector<std::uint8_t>(3000, 0x44)))});
    settle();
    ASSERT_FALSE(task_done());
    command(peer_command::Close{3});
    // Zero keeps settle() from adding time of its own, so the advances alone place the checks at
    // 200 and 300 ms, either side of the 250 ms limit.
    settle(0ms);
    clock_->advance(200ms);
    settle(0ms);
    EXPECT_FALSE(task_done()) << "the stream's end still has time";
    clock_->advance(100ms);
    settle(0ms);
    EXPECT_TRUE(task_done());
    EXPECT_EQ(streamer_.close_code->code(), 3u);
    EXPECT_TRUE(take().empty()) << "a close asked for sends nothing";
}

class PeerTaskFullChannel : public PeerTaskTest {
  protected:
    std::size_t message_capacity() const override { return 2; }
};

TEST_F(PeerTaskFullChannel, FeedbackIsLostWhenFullAnomaliesWait) {
    auto stream = open_control(peer_hello());
    command(peer_command::Authenticate{});
    settle();  // Hello and LinkAttached fill the channel
    for (int i = 0; i < 5; ++i) (void)transport::send_datagram(*viewer_, datagram_of({2, 0, 0, 0, 1}, 8));
    (void)transport::send_datagram(*viewer_, datagram_of({9}, 0));
    settle();
    std::vector<std::size_t> seen;
    // Several rounds are needed because the channel holds two messages: a waiting anomaly gets in
    // only after a take() has made room.
    for (int round = 0; round < 10; ++round) {
        for (const auto& m : take()) seen.push_back(m.index());
    }
    EXPECT_EQ(seen.front(), kHello);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kAnomaly), 1);
    // Fewer than five shows that some feedback was dropped while the channel was full; how many
    // get through is left open.
    EXPECT_LT(std::count(seen.begin(), seen.end(), kFeedback), 5);
}

}  // namespace
}  // namespace qm::node::streamer
