// The streamer's frame sender and its deadline, on both implementations of the QUIC layer and a virtual
// clock: no stream credit until the deadline gives `Late` and opens nothing; a write still waiting for send
// window at the deadline is given up, its stream reset with code 1 and counted once; a frame sent at once
// is still reset at its deadline while the viewer has not taken it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <map>

#include "p2p/harness.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "support/expected_matchers.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_test_support.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using p2p::Task;
using p2p::testing::HarnessFactory;

auto ResetWithCodeOne() {
    using ::testing::AllOf;
    using ::testing::Field;
    return qm::testing::HoldsError(AllOf(Field(&p2p::StreamError::kind, p2p::StreamErrorKind::Reset),
                                         Field(&p2p::StreamError::code, 1u)));
}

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

    // Reads the viewer's next stream to its end: how it ended.
    p2p::StreamResult<void> read_next_stream() {
        auto stream = pair_.client->try_accept_uni();
        if (!stream || !*stream) return std::unexpected(p2p::StreamError{p2p::StreamErrorKind::ClosedStream, 0, {}});
        auto read_to_end = [](p2p::RecvStream& s) -> Task<p2p::StreamResult<void>> {
            for (;;) {
                auto chunk = co_await s.read(1 << 20);
                if (!chunk) co_return std::unexpected(chunk.error());
                if (chunk->empty()) co_return p2p::StreamResult<void>{};
            }
        };
        return p2p::testing::run(harness_->io(), read_to_end(***stream));
    }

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
    EXPECT_THAT(read_next_stream(), ResetWithCodeOne());
}

// A send given up mid-write (its task aborted, as a sender's is when its input closes) leaves no stream for
// the layer to finish on release: the viewer sees the frame's stream reset with code 1, never a frame cut
// short that ends like a whole one, and the reset is counted.
TEST_P(FrameSender, ASendAbandonedMidWriteIsResetWithCodeOne) {
    p2p::TransportConfig viewer, streamer;
    viewer.stream_receive_window = 4096;
    streamer.send_window = 16'384;
    connect(viewer, streamer);
    StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                             proto::VideoCodec::H264, frame_testing::kTestTag);
    auto frame = signer.sign(frame_testing::payload_of(100'000), true, 1000);
    ASSERT_TRUE(frame.has_value());
    auto send = rt::spawn(harness_->io().get_executor(),
                          send_frame_on_stream(link_, std::move(*frame), clock_->now() + 10s));
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_FALSE(send.select_poll().has_value()) << "the write waits for send window";
    send.abort();
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_TRUE(send.select_poll().has_value());
    EXPECT_EQ(abandoned(), 1u);
    EXPECT_THAT(read_next_stream(), ResetWithCodeOne());
}

// Stream credit and send window take the frame at once, so nothing waits for the deadline; a deadline
// already reached still makes the frame late, and a stream the viewer has not read in full by its deadline
// is still reset with code 1 by the send queue and counted.
TEST_P(FrameSender, AFrameTakenAtOnceKeepsItsDeadline) {
    // The viewer takes 4 KiB per stream and reads nothing: a 20 kB frame is queued whole, and not delivered.
    p2p::TransportConfig viewer;
    viewer.stream_receive_window = 4096;
    connect(viewer, {});
    EXPECT_EQ(send(20'000, 0ms), FrameSendOutcome::Late);
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_FALSE(pair_.client->try_accept_uni().has_value()) << "a late frame opens nothing";

    const rt::Instant handed_over = clock_->now();
    EXPECT_EQ(send(20'000, 100ms), FrameSendOutcome::Sent);
    EXPECT_EQ(clock_->now(), handed_over) << "a frame the window takes waits for nothing";
    EXPECT_EQ(abandoned(), 0u);
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_EQ(abandoned(), 0u) << "reset before its deadline";
    p2p::testing::settle(harness_->io(), 100ms);
    EXPECT_EQ(abandoned(), 1u);
    EXPECT_THAT(read_next_stream(), ResetWithCodeOne());
}

// The viewer's connection window holds a fifth of a frame: of the two frames waiting for it, the newer one's
// stream goes first, and the older follows.
TEST_P(FrameSender, ANewerFramesStreamOvertakesAnOlderOne) {
    constexpr std::size_t kWindow = 64 * 1024, kSize = 320 * 1024;
    p2p::TransportConfig viewer;
    viewer.receive_window = kWindow;
    connect(viewer, {});
    StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                             proto::VideoCodec::H264, frame_testing::kTestTag);
    auto older = signer.sign(frame_testing::payload_of(kSize), false, 1000);
    auto newer = signer.sign(frame_testing::payload_of(kSize), false, 17'667);
    ASSERT_TRUE(older && newer);
    const rt::Instant deadline = clock_->now() + 10s;
    std::vector<std::uint32_t> ended;  // frame numbers, as the streams ended
    std::map<std::uint32_t, std::size_t> received;
    std::size_t older_when_newer_ended = 0;
    // The frame number stands in bytes 4-7 of the header.
    const auto seq_of = [](const p2p::Bytes& b) {
        return std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
    };
    auto read = [&](std::unique_ptr<p2p::RecvStream> stream) -> Task<bool> {
        p2p::Bytes all;
        for (;;) {
            auto chunk = co_await stream->read(16 * 1024);
            if (!chunk || chunk->empty()) break;
            all.insert(all.end(), chunk->begin(), chunk->end());
            if (all.size() >= 8) received[seq_of(all)] = all.size();
        }
        auto header = decode_frame(all);
        if (!header) co_return false;
        ended.push_back(header->frame_seq);
        if (header->frame_seq == 1) older_when_newer_ended = received[0];
        co_return true;
    };
    // The viewer reads once both frames were handed over, so that the newer one waits with the older.
    auto handed = rt::oneshot<bool>();
    auto viewer_side = [&]() -> Task<bool> {
        (void)co_await handed.receiver.recv();
        auto first = co_await pair_.client->accept_uni();
        if (!first) co_return false;
        auto then_second = [&]() -> Task<bool> {
            auto second = co_await pair_.client->accept_uni();
            if (!second) co_return false;
            co_return co_await read(std::move(*second));
        };
        auto [a, b] = co_await (read(std::move(*first)) && then_second());
        co_return a && b;
    };
    auto streamer_side = [&]() -> Task<bool> {
        auto a = co_await send_frame_on_stream(link_, std::move(*older), deadline);
        auto b = co_await send_frame_on_stream(link_, std::move(*newer), deadline);
        (void)handed.sender.send(true);
        co_return a == FrameSendOutcome::Sent && b == FrameSendOutcome::Sent;
    };
    auto [sent, read_both] = p2p::testing::run(
        harness_->io(), [&]() -> Task<std::tuple<bool, bool>> { co_return co_await (streamer_side() && viewer_side()); }());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(read_both);
    EXPECT_EQ(ended, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_LE(older_when_newer_ended, 2 * kWindow);
}

TEST(FrameStreamPriority, TheFrameNumberUpToItsCeilingAndTheKeyFrameBoost) {
    const struct {
        std::uint32_t seq;
        bool key;
        std::int32_t priority;
    } rows[] = {
        {0, false, 0},
        {0, true, 1'048'576},
        {1'000, false, 1'000},
        {2'146'435'070, true, 2'147'483'646},
        {2'146'435'071, true, 2'147'483'647},
        {2'146'435'072, false, 2'146'435'071},
        {4'294'967'295, false, 2'146'435'071},
        {4'294'967'295, true, 2'147'483'647},
    };
    for (const auto& r : rows) EXPECT_EQ(frame_stream_priority(r.seq, r.key), r.priority) << r.seq << " " << r.key;
}

INSTANTIATE_TEST_SUITE_P(Implementations, FrameSender, p2p::testing::kImplementations,
                         p2p::testing::implementation_name);

}  // namespace
}  // namespace qm::transport
