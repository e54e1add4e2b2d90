// The link's main paths over the real QUIC layer on loopback (virtual clock): control records both ways
// with the bounds of each side, the guard against a second control stream, datagrams through the receive
// task, and the accepted side's reader before authentication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/task.hpp"
#include "support/expected_matchers.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/datagrams/tick_task.hpp"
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

class RealQuicLinkTest : public testing::LinkPairTest {
  protected:
    // Swapping the harness is all it takes to run the shared link fixture over the real QUIC
    // layer.
    std::unique_ptr<p2p::testing::Harness> make_harness() override { return p2p::testing::make_real_harness(); }
};

// Builds a record as it travels: a two-byte length, high byte first, then the body. A length of
// 3000 gives 0x0B 0xB8 and 3000 bytes of 0x5A. The length must stay below 65536, because the casts
// drop higher bits. The resize adds 2 since the prefix is already in the buffer.
p2p::Bytes record_of(std::size_t length) {
    p2p::Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(2 + length, 0x5A);
    return out;
}

TEST_F(RealQuicLinkTest, ControlRecordsCrossBothWaysAndASecondStreamEndsTheConnectionWithCode6) {
    auto opened = run(io(), viewer_->connection()->open_bi());
    ASSERT_THAT(opened, HoldsValue());
    // Each side claims its control stream before it builds the channel. The streamer's claim must
    // also precede the guard, which then treats a further stream as the second one.
    ASSERT_TRUE(viewer_->claim_control());
    auto viewer = new_control_channel(viewer_.link, std::move(opened->send), std::move(opened->recv), now());
    const auto hello = record_of(60);
    ASSERT_THAT(run(io(), write_control_record(viewer.send, hello)), HoldsValue());

    auto accepted = run(io(), streamer_->connection()->accept_bi());
    ASSERT_THAT(accepted, HoldsValue());
    ASSERT_TRUE(streamer_->claim_control());
    // The link is passed as a parameter and not captured: the lambda is a temporary that dies at
    // the end of this statement, while the coroutine keeps its parameters in its own frame for as
    // long as it runs.
    Spawned<bool> guard(io(), [](std::shared_ptr<MediaLink> link) -> p2p::Task<bool> {
        co_await control_stream_task(std::move(link));
        co_return true;
    }(streamer_.link));
    auto streamer = new_control_channel(streamer_.link, std::move(accepted->send), std::move(accepted->recv), now());
    // The reader strips the prefix, so 60 body bytes come back out of the 62 that were written.
    EXPECT_THAT(run(io(), read_control_record(streamer.recv)), HoldsValue(Optional(Eq(p2p::Bytes(60, 0x5A)))));

    // Before authentication a record of 184 bytes is refused; the viewer reads a long one after.
    const auto answer = record_of(3000);
    // The same length is judged differently by each side: the viewer takes 3000 bytes from the
    // streamer, while the streamer refuses 184 from a viewer that has not authenticated.
    ASSERT_THAT(run(io(), write_control_record(streamer.send, answer)), HoldsValue());
    EXPECT_THAT(run(io(), read_control_record(viewer.recv)), HoldsValue(Optional(Eq(p2p::Bytes(3000, 0x5A)))));
    const auto long_one = record_of(184);
    ASSERT_THAT(run(io(), write_control_record(viewer.send, long_one)), HoldsValue());
    auto refused = run(io(), read_control_record(streamer.recv));
    EXPECT_THAT(refused, HoldsError(Field(&ControlError::kind, ControlErrorKind::BadLength)));

    // A refused record is an error for its reader alone. The guard must still be running here, or
    // its end below would prove nothing about the second stream.
    EXPECT_FALSE(guard.done());
    auto second = run(io(), viewer_->connection()->open_bi());
    ASSERT_THAT(second, HoldsValue());
    (void)run(io(), second->send->write_all(record_of(50)));
    // The bytes written above make the new stream visible to the peer; this gives the guard time
    // to accept it and close the connection.
    settle(200ms);
    EXPECT_TRUE(guard.done());
    EXPECT_EQ(streamer_->control_state(), kControlBroken);
    // Read from the viewer's end, so the code 6 has really crossed the connection and is not just
    // the streamer's own note of it.
    EXPECT_EQ(close_reason_now(*viewer_->connection()), (CloseReason{CloseKind::ClosedByPeer, 0, 6}));
}

TEST_F(RealQuicLinkTest, DatagramsReachTheViewerThroughTheReceiveTaskAndTheStreamerDropsThemBeforeAuthentication) {
    // This task receives on the streamer's side until authentication, so it has to be running
    // before the viewer's datagrams can be counted as dropped.
    auto tick = rt::spawn(io().get_executor(), datagram_tick_task(streamer_.link, streamer_->connection()));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send_datagram(*viewer_, testing::shared_bytes(100, 2)), DatagramSendResult(datagram_send::Sent{}));
    }
    settle(100ms);
    // Sending succeeds on the viewer's side although nothing is delivered; the drop shows up in
    // the receiver's event count alone.
    EXPECT_EQ(streamer_->event_counts().get(LinkEvent::dropped_before_auth), 20u);
    streamer_->mark_authenticated();
    settle(50ms);
    // Authentication is what ends the task: no datagram is sent between the mark and this check.
    EXPECT_TRUE(tick.is_finished());

    auto sent = testing::shared_bytes(1100, 1);
    ASSERT_EQ(send_datagram(*streamer_, sent), DatagramSendResult(datagram_send::Sent{}));
    EXPECT_THAT(run(io(), recv_link_datagram(viewer_.link)), HoldsValue(*sent));
    // 1100 bytes passed just above and one more is refused, with the size and the limit in the
    // result. The refused one is left out of datagrams_sent, which stays at 1.
    EXPECT_EQ(send_datagram(*streamer_, testing::shared_bytes(1101, 1)),
              DatagramSendResult(datagram_send::TooLarge{1101, 1100}));
    EXPECT_EQ(streamer_->datagrams_sent(), 1u);
}

}  // namespace
}  // namespace qm::transport
