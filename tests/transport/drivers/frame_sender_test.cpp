// The streamer's frame sender when the deadline comes first, on both implementations of the QUIC layer and a
// virtual clock: no stream credit until the deadline gives `Late` and opens nothing; a write still waiting
// for send window at the deadline is given up, its stream reset with code 1 and counted once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_test_support.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::Task;
using p2p::testing::HarnessFactory;

class FrameSender : public ::testing::TestWithParam<HarnessFactory> {
  protected:
    // The viewer dials; the streamer is the accepting side and sends.
    void connect(p2p::TransportConfig viewer, p2p::TransportConfig streamer) {
        harness_ = GetParam()();
        clock_ = harness_->use_virtual_clock();
        pair_ = p2p::testing::connect_pair(*harness_, viewer, streamer);
        ASSERT_TRUE(pair_.client && pair_.server);
        link_ = new_media_link(pair_.server, pair_.server->remote_identity(), true, std::nullopt);
        link_->set_self(link_);
    }

    FrameSendOutcome send(std::size_t payload_size, rt::Duration within) {
        StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                                 proto::VideoCodec::H264, frame_testing::kTestTag);
        auto frame = signer.sign(frame_testing::payload_of(payload_size), true, 1000);
        EXPECT_TRUE(frame.has_value());
        return p2p::testing::run(harness_->io(), send_frame_on_stream(link_, std::move(*frame), clock_->now() + within));
    }

    std::uint64_t abandoned() const { return link_->event_counts().get(LinkEvent::frame_streams_abandoned); }

    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<rt::VirtualClock> clock_;
    p2p::testing::Pair pair_;
    std::shared_ptr<MediaLink> link_;
};

TEST_P(FrameSender, WithoutStreamCreditTheFrameIsLateAndNothingIsOpened) {
    p2p::TransportConfig viewer;
    viewer.max_concurrent_uni_streams = 0;
    connect(viewer, {});
    EXPECT_EQ(send(1000, 100ms), FrameSendOutcome::Late);
    EXPECT_EQ(abandoned(), 0u);
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_FALSE(pair_.client->try_accept_uni().has_value());
}

TEST_P(FrameSender, AWriteWaitingAtTheDeadlineIsResetWithCodeOneAndCounted) {
    // The viewer takes 4 KiB per stream and reads nothing; the streamer keeps at most 16 KiB unacknowledged,
    // so a 100 kB frame cannot be written before its deadline.
    p2p::TransportConfig viewer, streamer;
    viewer.stream_receive_window = 4096;
    streamer.send_window = 16'384;
    connect(viewer, streamer);
    EXPECT_EQ(send(100'000, 100ms), FrameSendOutcome::Abandoned);
    EXPECT_EQ(abandoned(), 1u);

    p2p::testing::settle(harness_->io(), 50ms);
    auto stream = pair_.client->try_accept_uni();
    ASSERT_TRUE(stream && *stream);
    p2p::RecvStream& recv = ***stream;
    auto read_to_end = [](p2p::RecvStream& s) -> Task<p2p::StreamResult<void>> {
        for (;;) {
            auto chunk = co_await s.read(1 << 20);
            if (!chunk) co_return std::unexpected(chunk.error());
            if (chunk->empty()) co_return p2p::StreamResult<void>{};
        }
    };
    using ::testing::AllOf;
    using ::testing::Field;
    EXPECT_THAT(p2p::testing::run(harness_->io(), read_to_end(recv)),
                qm::testing::HoldsError(AllOf(Field(&p2p::StreamError::kind, p2p::StreamErrorKind::Reset),
                                              Field(&p2p::StreamError::code, 1u))));
}

INSTANTIATE_TEST_SUITE_P(Implementations, FrameSender, p2p::testing::kImplementations,
                         p2p::testing::implementation_name);

}  // namespace
}  // namespace qm::transport
