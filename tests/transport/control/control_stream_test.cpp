// The control stream over the in-memory QUIC layer on a virtual clock: record bounds before and after
// authentication, the resumable reader with its deadline and gate, the writer that stays broken, the
// finish, and the guard against a second control stream.
#include "transport/control/control_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/expected_matchers.hpp"
#include "transport/link/link_fixture.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;
using p2p::testing::Spawned;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Optional;

using ReadResult = std::expected<std::optional<p2p::Bytes>, ControlError>;

// A record on the wire is a two-byte length, high byte first, then that many body bytes. For 300
// the prefix is 0x01 0x2C. The resize keeps those two bytes and appends `length` copies of `fill`,
// so the result is 2 + length bytes long.
p2p::Bytes record_of(std::size_t length, std::uint8_t fill = 0x5A) {
    p2p::Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(2 + length, fill);
    return out;
}

// The parentheses matter: they ask for `length` copies of `fill`, while braces, as in `record_of`,
// would list two bytes.
p2p::Bytes body_of(std::size_t length, std::uint8_t fill = 0x5A) { return p2p::Bytes(length, fill); }

auto IsKind(ControlErrorKind kind) { return HoldsError(Field(&ControlError::kind, kind)); }
// Three layers are checked: the read succeeded, it yielded a record rather than the clean end (an
// empty optional), and the bytes match exactly.
auto HoldsRecord(const p2p::Bytes& body) { return HoldsValue(Optional(Eq(body))); }

class ControlStreamTest : public testing::LinkPairTest {
  protected:
    // The writer's end of a fresh stream from `from`, and a control channel over the end accepted on `to`.
    // The stream becomes visible to the peer with its first bytes, so `first` are sent at once.
    struct Opened {
        p2p::BiStream writer;
        // Empty until `open` has accepted the stream, because the channel is built from the
        // accepted halves.
        std::optional<ControlChannel> reader;
    };
    // The order is fixed: open, write `first`, then accept. The helper returns a value, so it has
    // to use EXPECT; the ASSERT macros of gtest need a function returning void.
    Opened open(const LinkHandle& from, const LinkHandle& to, const p2p::Bytes& first) {
        Opened out;
        auto opened = run(io(), from->connection()->open_bi());
        EXPECT_THAT(opened, HoldsValue());
        out.writer = std::move(*opened);
        EXPECT_THAT(run(io(), out.writer.send->write_all(first)), HoldsValue());
        auto accepted = run(io(), to->connection()->accept_bi());
        EXPECT_THAT(accepted, HoldsValue());
        // The channel is tied to the link of the accepting side, so it is the authentication state
        // of `to`, not of `from`, that decides which record lengths pass.
        out.reader.emplace(new_control_channel(to.link, std::move(accepted->send), std::move(accepted->recv), now()));
        return out;
    }
    // Settling after the write lets a read spawned earlier consume the bytes, so a test can check
    // `done()` as soon as this returns.
    void send(Opened& o, const p2p::Bytes& bytes) {
        EXPECT_THAT(run(io(), o.writer.send->write_all(bytes)), HoldsValue());
        settle();
    }
    // Runs the read to its end, so it suits reads that can finish with what has been sent or has
    // failed. A read that must stay waiting is held in a `Spawned` instead.
    ReadResult read(Opened& o) { return run(io(), read_control_record(o.reader->recv)); }
};

TEST_F(ControlStreamTest, RecordLengthsAreBoundedByTheLinksAuthenticationWhenTheLengthCompletes) {
    struct Case {
        std::size_t length;
        bool authenticated;
        bool accepted;
    };
    // Each limit is tried on both sides: 39 to 183 bytes pass before authentication, 1 to 4096
    // after it. An empty record is refused even on an authenticated link.
    const Case cases[] = {
        {38, false, false}, {39, false, true}, {183, false, true}, {184, false, false},
        {0, true, false},   {1, true, true},   {4096, true, true}, {4097, true, false},
    };
    for (const auto& c : cases) {
        // Before authentication the streamer reads what the viewer sends; after, the viewer reads the streamer.
        auto o = c.authenticated ? open(streamer_, viewer_, record_of(c.length)) : open(viewer_, streamer_, record_of(c.length));
        settle();
        auto result = read(o);
        if (c.accepted) {
            EXPECT_THAT(result, HoldsRecord(body_of(c.length))) << c.length;
        } else {
            // The error names the field whose limit was broken, which tells the two sets of bounds
            // apart even though kind and value have the same form.
            const char* field = c.authenticated ? "control message" : "pre-auth control message";
            EXPECT_THAT(result, HoldsError(Field(&ControlError::length,
                                                 ::testing::AllOf(Field(&proto::ProtoError::kind,
                                                                        proto::ErrorKind::LengthOutOfRange),
                                                                  Field(&proto::ProtoError::value, c.length)))))
                << c.length;
            // `error()` may be used only when there is no value, so a read that wrongly succeeded
            // is reported above without being dereferenced here.
            if (!result) {
                EXPECT_STREQ(result.error().length.field, field);
            }
            // The refused record's body is still unread. The second read reports a closed stream
            // instead of taking those bytes for a new length.
            EXPECT_THAT(read(o), IsKind(ControlErrorKind::StreamClosed)) << "a failed reader stays failed";
        }
    }
}

TEST_F(ControlStreamTest, ALengthCompletedBeforeAuthenticationKeepsItsBoundsWhenTheBodyComesAfter) {
    // Just the high byte of the length is sent, so the reader starts without knowing how long the
    // record is.
    auto o = open(viewer_, streamer_, p2p::Bytes{0x00});
    Spawned<ReadResult> pending(io(), read_control_record(o.reader->recv));
    // The low byte completes the length as 0x0064, or 100, while the streamer is still
    // unauthenticated. That is inside 39 to 183, so the read goes on to wait for the body.
    send(o, p2p::Bytes{100});
    ASSERT_FALSE(pending.done());
    // The link changes state between length and body. The record in progress must survive that and
    // come out whole.
    streamer_->mark_authenticated();
    send(o, body_of(100));
    ASSERT_TRUE(pending.done());
    EXPECT_THAT(*pending.result(), HoldsRecord(body_of(100)));

    // The next length completes after authentication: 1 byte is now fine, 300 too.
    send(o, record_of(1));
    EXPECT_THAT(read(o), HoldsRecord(body_of(1)));
    // 300 is above the earlier limit of 183, as 1 was below the earlier minimum of 39, so both
    // ends of the range are seen to have moved.
    send(o, record_of(300));
    EXPECT_THAT(read(o), HoldsRecord(body_of(300)));
}

TEST_F(ControlStreamTest, ALengthArrivingByteByByteIsAssembledAndTheDeadlineRunsFromTheFirstByte) {
    auto o = open(streamer_, viewer_, p2p::Bytes{0x00});
    Spawned<ReadResult> pending(io(), read_control_record(o.reader->recv));
    // The pending read has to take the first byte before the clock moves, or its two seconds would
    // not start at zero.
    settle();
    clock_->advance(1900ms);
    send(o, p2p::Bytes{0x03});
    send(o, p2p::Bytes{1, 2});
    EXPECT_FALSE(pending.done());
    // 1900 + 99 puts the last byte at 1999 ms, one millisecond inside the two-second limit counted
    // from the first byte.
    clock_->advance(99ms);
    send(o, p2p::Bytes{3});
    ASSERT_TRUE(pending.done());
    EXPECT_THAT(*pending.result(), HoldsRecord(p2p::Bytes{1, 2, 3}));

    // One byte of the next record, then two seconds of silence.
    send(o, p2p::Bytes{0x00});
    Spawned<ReadResult> late(io(), read_control_record(o.reader->recv));
    settle();
    clock_->advance(2s);
    settle();
    ASSERT_TRUE(late.done());
    EXPECT_THAT(*late.result(), IsKind(ControlErrorKind::RecordTimedOut));
    // A timeout is final: the reader does not pick the half-read record up again.
    EXPECT_THAT(read(o), IsKind(ControlErrorKind::StreamClosed));
}

TEST_F(ControlStreamTest, LaterPiecesOfARecordDoNotPushItsDeadlineBack) {
    auto o = open(streamer_, viewer_, p2p::Bytes{0x00});
    Spawned<ReadResult> pending(io(), read_control_record(o.reader->recv));
    settle();
    clock_->advance(1500ms);
    // At 1500 ms the length, 4, is complete and two of four body bytes are there. If this piece
    // restarted the deadline it would fall at 3500 ms, and the read would still be waiting at 2000
    // ms.
    send(o, p2p::Bytes{0x04, 1, 2});
    EXPECT_FALSE(pending.done());
    clock_->advance(500ms);  // two seconds after the first byte, half a second after the latest
    settle();
    ASSERT_TRUE(pending.done());
    EXPECT_THAT(*pending.result(), IsKind(ControlErrorKind::RecordTimedOut));
}

TEST_F(ControlStreamTest, ARecordAlreadyBufferedWhenItsDeadlinePassedIsStillReturned) {
    auto o = open(streamer_, viewer_, p2p::Bytes{0x00});
    Spawned<ReadResult> first_byte(io(), read_control_record(o.reader->recv));
    settle();
    // The first byte and the deadline it started belong to the receive half, not to the cancelled
    // read, so both are still in force for the next one.
    first_byte.cancel();
    settle();
    send(o, p2p::Bytes{0x02, 7, 7});
    // Three seconds is past the two-second deadline, but the rest of the record is already here.
    // The next read must look at the available bytes before it gives up on time.
    clock_->advance(3s);
    EXPECT_THAT(read(o), HoldsRecord(p2p::Bytes{7, 7}));
}

TEST_F(ControlStreamTest, AReadAbandonedMidRecordResumesWithoutLosingBytes) {
    auto o = open(streamer_, viewer_, p2p::Bytes{0x00, 0x06, 1, 2, 3});
    Spawned<ReadResult> abandoned(io(), read_control_record(o.reader->recv));
    settle();
    ASSERT_FALSE(abandoned.done());
    abandoned.cancel();
    settle();
    // Progress counts the length prefix too: two length bytes plus three of the six body bytes
    // make 5.
    EXPECT_EQ(o.reader->recv.progress(), 5u);
    send(o, p2p::Bytes{4, 5, 6});
    EXPECT_THAT(read(o), HoldsRecord(p2p::Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(ControlStreamTest, APeerFinishingBetweenRecordsEndsCleanlyAndInsideOneItIsAnError) {
    auto clean = open(streamer_, viewer_, record_of(5));
    ASSERT_THAT(clean.writer.send->finish(), HoldsValue());
    settle();
    EXPECT_THAT(read(clean), HoldsRecord(body_of(5)));
    // The finish arrived behind the record, so the buffered record is delivered first and the end
    // is reported by the following read as a success without a value.
    EXPECT_THAT(read(clean), HoldsValue(Eq(std::nullopt)));

    // One byte of a length is enough to be inside a record, so the same finish is now an error.
    auto torn = open(streamer_, viewer_, p2p::Bytes{0x00});
    ASSERT_THAT(torn.writer.send->finish(), HoldsValue());
    settle();
    EXPECT_THAT(read(torn), IsKind(ControlErrorKind::StreamClosed));

    // A reset inside a record gives the same kind of error as a finish there: length 9 was
    // announced and one body byte sent.
    auto reset = open(streamer_, viewer_, p2p::Bytes{0x00, 0x09, 1});
    EXPECT_TRUE(reset.writer.send->reset(3));
    settle();
    EXPECT_THAT(read(reset), IsKind(ControlErrorKind::StreamClosed));
}

TEST_F(ControlStreamTest, TheGateLetsABurstOf40ThroughDropsTheRestUnseenAndReportsOncePerSecond) {
    p2p::Bytes burst;
    for (int i = 0; i < 43; ++i) {
        // The fill is the record's index, so a record lost, repeated or out of order would show in
        // the comparison.
        auto r = record_of(3, static_cast<std::uint8_t>(i));
        burst.insert(burst.end(), r.begin(), r.end());
    }
    auto o = open(streamer_, viewer_, burst);
    settle();
    for (int i = 0; i < 40; ++i) ASSERT_THAT(read(o), HoldsRecord(body_of(3, static_cast<std::uint8_t>(i)))) << i;
    auto anomalies = viewer_->subscribe_anomalies();
    // Records 41 to 43 are dropped while the reader waits for more.
    Spawned<ReadResult> next(io(), read_control_record(o.reader->recv));
    settle();
    // Dropping a record does not complete the read. Three drops within the same second add a
    // single anomaly.
    EXPECT_FALSE(next.done());
    EXPECT_EQ(viewer_->anomalies()[LinkAnomalyKind::ControlRate], 1u);
    // After 50 ms the gate has room for at least one more record. The marker 0xEE proves that this
    // one is returned and not one of the three dropped.
    clock_->advance(50ms);
    send(o, record_of(3, 0xEE));
    ASSERT_TRUE(next.done());
    EXPECT_THAT(*next.result(), HoldsRecord(body_of(3, 0xEE)));
}

TEST_F(ControlStreamTest, TheReceiveBufferGrowsToTheLongestRecordAndIsKeptForShorterOnes) {
    p2p::Bytes both = record_of(2000);
    auto small = record_of(10);
    // The long record goes first, so that the capacity checked after the short one shows that the
    // buffer was not shrunk in between.
    both.insert(both.end(), small.begin(), small.end());
    auto o = open(streamer_, viewer_, both);
    settle();
    EXPECT_THAT(read(o), HoldsRecord(body_of(2000)));
    EXPECT_THAT(read(o), HoldsRecord(body_of(10)));
    EXPECT_GE(o.reader->recv.buffer_capacity(), 2000u);
}

TEST_F(ControlStreamTest, WritesAfterFinishingFailAndTheFinishHappensOnce) {
    auto o = open(viewer_, streamer_, record_of(50));
    auto& half = o.reader->send;  // the streamer's send half, toward the viewer
    // 20 bytes is below what the unauthenticated streamer would accept, yet it may send them: the
    // bounds are applied by the reading side, and the viewer is authenticated.
    const auto record = record_of(20);
    EXPECT_THAT(run(io(), write_control_record(half, record)), HoldsValue());
    EXPECT_THAT(run(io(), finish_control_stream(half)), HoldsValue());
    EXPECT_TRUE(half.finished());
    EXPECT_THAT(run(io(), write_control_record(half, record)), IsKind(ControlErrorKind::StreamClosed));
    EXPECT_THAT(run(io(), finish_control_stream(half)), HoldsValue()) << "a second finish only waits";

    // The viewer sees the record, then the clean end.
    auto reader = ControlRecvHalf(std::move(o.writer.recv), viewer_.link, now());
    EXPECT_THAT(run(io(), read_control_record(reader)), HoldsRecord(body_of(20)));
    EXPECT_THAT(run(io(), read_control_record(reader)), HoldsValue(Eq(std::nullopt)));
}

TEST_F(ControlStreamTest, AFinishThatThePeerNeverAnswersSucceedsAfter250Milliseconds) {
    auto o = open(viewer_, streamer_, record_of(50));
    // The viewer stops reading: nothing of what follows is acknowledged.
    Spawned<std::expected<void, CloseReason>> finish(io(), finish_control_stream(o.reader->send));
    // The waits allow 10 ms for the finish to get going and then up to 300 ms, which is beyond its
    // 250 ms limit. Running out of time counts as success, not as an error.
    settle(10ms);
    const auto started = now();
    settle(300ms);
    ASSERT_TRUE(finish.done());
    EXPECT_THAT(*finish.result(), HoldsValue());
    EXPECT_LE(now() - started, 250ms);
}

TEST_F(ControlStreamTest, AFinishOnALostConnectionReportsItsEnd) {
    auto o = open(viewer_, streamer_, record_of(50));
    // Unlike a peer that merely stays silent, a connection that has ended makes the finish fail
    // with the connection's own reason.
    control(viewer_).fail({p2p::CloseKind::TimedOut, 0}, {p2p::CloseKind::TimedOut, 0});
    settle();
    EXPECT_THAT(run(io(), finish_control_stream(o.reader->send)),
                HoldsError(Field(&CloseReason::kind, CloseKind::TimedOut)));
}

TEST_F(ControlStreamTest, ASecondControlStreamClosesTheConnectionWithCode6AndLaterErrorsReadAsClosed) {
    auto first = open(viewer_, streamer_, record_of(50));
    // `open` has already accepted the first stream, so the next one to arrive after the guard
    // starts is the second.
    ASSERT_TRUE(streamer_->claim_control());
    // The link is a parameter, not a capture: a coroutine keeps its parameters in its frame, while
    // the temporary lambda is gone before the task resumes. The bool gives `Spawned` a result to
    // hold.
    Spawned<bool> guard(io(), [](std::shared_ptr<MediaLink> link) -> p2p::Task<bool> {
        co_await control_stream_task(std::move(link));
        co_return true;
    }(streamer_.link));
    // The guard does not disturb the stream that was there first.
    EXPECT_THAT(read(first), HoldsRecord(body_of(50)));
    settle();
    EXPECT_FALSE(guard.done());

    auto second = run(io(), viewer_->connection()->open_bi());
    ASSERT_THAT(second, HoldsValue());
    // The guard may close before these bytes leave: only the end matters.
    (void)run(io(), second->send->write_all(record_of(50)));
    settle();
    EXPECT_TRUE(guard.done());
    EXPECT_EQ(streamer_->control_state(), kControlBroken);
    EXPECT_EQ(close_reason_now(*viewer_->connection()), (CloseReason{CloseKind::ClosedByPeer, 0, 6}));
    // Reads and writes on the streamer's channel now fail as a closed stream, not a lost connection.
    EXPECT_THAT(read(first), IsKind(ControlErrorKind::StreamClosed));
    EXPECT_THAT(run(io(), write_control_record(first.reader->send, record_of(50))),
                IsKind(ControlErrorKind::StreamClosed));
    // The cell was never used: a waiting reason reports no local code.
    EXPECT_EQ(run(io(), conn_close_reason(streamer_)), (CloseReason{CloseKind::ClosedLocally, 0, 0}));
}

TEST_F(ControlStreamTest, TheGuardEndsQuietlyWhenTheConnectionEnds) {
    Spawned<bool> guard(io(), [](std::shared_ptr<MediaLink> link) -> p2p::Task<bool> {
        co_await control_stream_task(std::move(link));
        co_return true;
    }(streamer_.link));
    settle();
    close_connection_with_code(viewer_, 0);
    settle();
    EXPECT_TRUE(guard.done());
    // An ended connection is no protocol breach, so the state stays as it was and is not marked
    // broken.
    EXPECT_EQ(streamer_->control_state(), kControlNone);
}

// A writer whose record cannot leave (the peer's window is tiny and nobody reads).
class BlockedWriterTest : public ControlStreamTest {
  protected:
    // The viewer is the client, so this limits what the streamer can have unread toward it. The
    // opposite direction keeps its defaults, which lets `open` send its 50-byte record.
    p2p::TransportConfig client_config() override {
        p2p::TransportConfig config;
        config.stream_receive_window = 16;
        return config;
    }
    p2p::TransportConfig server_config() override {
        p2p::TransportConfig config;
        config.send_window = 16;
        return config;
    }
};

TEST_F(BlockedWriterTest, AWriteAbandonedAtItsDeadlineBreaksTheSendHalfForGood) {
    auto o = open(viewer_, streamer_, record_of(50));
    auto& half = o.reader->send;
    const auto record = record_of(500);
    // The record takes 502 bytes with its prefix against a window of 16, so the write has to
    // suspend partway.
    Spawned<std::expected<void, ControlError>> write(io(), write_control_record(half, record));
    settle();
    ASSERT_FALSE(write.done()) << "16 bytes in flight at most, and the viewer reads nothing";
    // Part of the record may have left already. The peer would read anything written next as the
    // rest of that body, so the half cannot be used again.
    write.cancel();  // the caller's deadline won
    settle();
    EXPECT_TRUE(half.broken());
    const auto small = record_of(1);
    // The write fails at once instead of waiting for room, although the window is still full.
    EXPECT_THAT(run(io(), write_control_record(half, small)), IsKind(ControlErrorKind::StreamClosed));
}

}  // namespace
}  // namespace qm::transport
