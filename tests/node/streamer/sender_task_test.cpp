// A viewer's sender on the p2p layer's fake and a virtual clock: a frame's budget runs from its capture, so a
// frame within it goes out, byte for byte as signed, while one whose capture is older than its budget is late
// and opens nothing; one frame in flight and one held,
// with the failed count, the key-frame gate after a failed send, audio during a send and the input's close.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "node/streamer/sender.hpp"
#include "p2p/harness.hpp"
#include "rt/task.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_test_support.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
namespace frame_testing = transport::frame_testing;

p2p::Task<p2p::Bytes> frame_stream_bytes(p2p::RecvStream& stream) {
    p2p::Bytes out;
    for (;;) {
        auto chunk = co_await stream.read(1 << 20);
        if (!chunk || chunk->empty()) co_return out;
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
}

TEST(SenderTask, TheBudgetRunsFromTheCapture) {
    const struct {
        const char* name;
        rt::Duration capture, now;
        bool sent;
    } rows[] = {
        {"on time", 1s, 1s, true},
        {"captured 250 ms ago, within a key frame's 300 ms", 1750ms, 2s, true},
        {"captured 400 ms ago", 1s, 1400ms, false},
        {"captured long ago", 0s, 9s, false},
    };
    for (const auto& r : rows) {
        auto harness = p2p::testing::make_fake_harness();
        auto clock = harness->use_virtual_clock();
        auto pair = p2p::testing::connect_pair(*harness);
        ASSERT_TRUE(pair.client && pair.server) << r.name;
        auto link = transport::new_media_link(pair.server, pair.server->remote_identity(), true, std::nullopt);
        link->set_self(link);
        const rt::Instant origin = clock->now();
        clock->advance_to(origin + r.now);

        auto [input_tx, input_rx] = rt::channel<SenderInput>(kSenderInputCapacity);
        auto stats = std::make_shared<SenderStats>();
        asio::co_spawn(harness->io(), viewer_sender_task(SenderArgs{origin, link, std::move(input_rx), stats, 1}),
                       asio::detached);

        transport::StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                                            proto::VideoCodec::H264, frame_testing::kTestTag);
        const auto micros = [](rt::Duration d) {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
        };
        const p2p::Bytes payload = frame_testing::payload_of(30'000);
        auto frame = signer.sign(payload, true, micros(r.capture));
        ASSERT_TRUE(frame.has_value());
        const p2p::Bytes signed_bytes = *frame->bytes;
        FrameItem item;
        item.frame = std::move(*frame);
        item.capture_us = micros(r.capture);
        item.key_frame = true;
        ASSERT_TRUE(input_tx.try_send(SenderInput{std::move(item)}).has_value());

        // Less than any budget: a frame on time is handed over within it, a late one has failed.
        p2p::testing::settle(harness->io(), 50ms);
        EXPECT_EQ(stats->sent.load(), r.sent ? 1u : 0u) << r.name;
        EXPECT_EQ(stats->failed.load(), r.sent ? 0u : 1u) << r.name;
        auto stream = pair.client->try_accept_uni();
        if (!r.sent) {
            EXPECT_FALSE(stream.has_value()) << r.name;
            continue;
        }
        ASSERT_TRUE(stream && *stream) << r.name;
        const p2p::Bytes received = p2p::testing::run(harness->io(), frame_stream_bytes(***stream));
        EXPECT_EQ(received, signed_bytes) << r.name;
        ASSERT_EQ(received.size(), transport::kFrameHeaderBytes + payload.size()) << r.name;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received.begin() + transport::kFrameHeaderBytes));
        const auto key = proto::parse_public_key(frame_testing::test_signer().public_key());
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(transport::verify_frame_signature(
                        *key,
                        std::span<const std::uint8_t, transport::kFrameHeaderBytes>(received.data(),
                                                                                    transport::kFrameHeaderBytes),
                        std::span(received).subspan(transport::kFrameHeaderBytes))
                        .has_value())
            << r.name;
    }
}

// A sender whose viewer takes 4 KiB per stream and reads nothing, behind a send window of 16 KiB: a frame of
// 100 kB stays in flight until its deadline (300 ms for a key frame at a round trip of 0), one of 1 kB goes
// at once.
class SenderInFlight : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = harness_->use_virtual_clock();
        p2p::TransportConfig viewer, streamer;
        viewer.stream_receive_window = 4096;
        streamer.send_window = 16'384;
        pair_ = p2p::testing::connect_pair(*harness_, viewer, streamer);
        ASSERT_TRUE(pair_.client && pair_.server);
        link_ = transport::new_media_link(pair_.server, pair_.server->remote_identity(), true, std::nullopt);
        link_->set_self(link_);
        origin_ = clock_->now();
        auto [tx, rx] = rt::channel<SenderInput>(kSenderInputCapacity);
        input_ = std::move(tx);
        task_.emplace(rt::spawn(harness_->io().get_executor(),
                                viewer_sender_task(SenderArgs{origin_, link_, std::move(rx), stats_, 1})));
    }
    void TearDown() override {
        task_.reset();
        p2p::testing::settle(harness_->io(), 0ms);
    }
    std::uint64_t now_us() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - origin_).count());
    }
    // Frame `seq` as the fan-out hands it over now; `big`: 100 kB, else 1 kB.
    void offer(std::uint32_t seq, bool key, bool big) {
        transport::StreamFrameSigner signer(
            std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()), proto::VideoCodec::H264,
            frame_testing::kTestTag);
        for (std::uint32_t i = 0; i < seq; ++i) signer.skip_frame();
        auto frame = signer.sign(frame_testing::payload_of(big ? 100'000 : 1'000), key, now_us());
        ASSERT_TRUE(frame.has_value());
        FrameItem item;
        item.frame = std::move(*frame);
        item.capture_us = now_us();
        item.seq = seq;
        item.key_frame = key;
        ASSERT_TRUE(input_.try_send(SenderInput{std::move(item)}).has_value());
        p2p::testing::settle(harness_->io(), 0ms);
    }
    // The frame numbers of the streams the viewer got in full, in order, and how many were reset.
    std::pair<std::vector<std::uint32_t>, std::size_t> viewer_streams() {
        std::vector<std::uint32_t> whole;
        std::size_t reset = 0;
        for (;;) {
            auto stream = pair_.client->try_accept_uni();
            if (!stream || !*stream) break;
            auto read = [](p2p::RecvStream& r) -> p2p::Task<p2p::StreamResult<p2p::Bytes>> {
                p2p::Bytes out;
                for (;;) {
                    auto chunk = co_await r.read(1 << 20);
                    if (!chunk) co_return std::unexpected(chunk.error());
                    if (chunk->empty()) co_return out;
                    out.insert(out.end(), chunk->begin(), chunk->end());
                }
            };
            auto bytes = p2p::testing::run(harness_->io(), read(***stream));
            if (!bytes) {
                EXPECT_EQ(bytes.error().kind, p2p::StreamErrorKind::Reset);
                EXPECT_EQ(bytes.error().code, 1u) << "a frame stream given up carries code 1";
                ++reset;
                continue;
            }
            auto header = transport::decode_frame(*bytes);
            EXPECT_TRUE(header.has_value());
            if (header) whole.push_back(header->frame_seq);
        }
        return {whole, reset};
    }

    std::unique_ptr<p2p::testing::Harness> harness_ = p2p::testing::make_fake_harness();
    std::shared_ptr<rt::VirtualClock> clock_;
    p2p::testing::Pair pair_;
    std::shared_ptr<transport::MediaLink> link_;
    rt::Instant origin_;
    rt::Sender<SenderInput> input_;
    std::shared_ptr<SenderStats> stats_ = std::make_shared<SenderStats>();
    std::optional<rt::AbortOnDrop<void>> task_;
};

// Frame 20 fails (its deadline passes in flight): the held frame 21, not a key frame, is dropped when the
// send ends, and nothing goes out until a key frame.
TEST_F(SenderInFlight, AFailedSendDropsTheHeldFrameThatIsNoKeyFrame) {
    offer(20, true, true);
    offer(21, false, false);
    p2p::testing::settle(harness_->io(), 400ms);
    EXPECT_EQ(stats_->sent.load(), 0u);
    EXPECT_EQ(stats_->failed.load(), 1u);
    offer(22, false, false);
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_EQ(stats_->sent.load(), 0u) << "waiting for a key frame";
    offer(23, true, false);
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_EQ(stats_->sent.load(), 1u);
    const auto [whole, reset] = viewer_streams();
    EXPECT_EQ(whole, std::vector<std::uint32_t>{23});
    EXPECT_EQ(reset, 1u) << "frame 20, given up at its deadline";
}

// While 30 is in flight with 31 held, 32 is dropped and failed rises once, 33 is dropped without raising it
// again, and the key frame 34 replaces 31; 30's own failure adds nothing more, and 34 goes next.
TEST_F(SenderInFlight, OneHeldFrameAKeyFrameReplacesItAndDropsCountOncePerFrameInFlight) {
    offer(30, true, true);
    offer(31, false, false);
    EXPECT_EQ(stats_->failed.load(), 0u);
    offer(32, false, false);
    EXPECT_EQ(stats_->failed.load(), 1u);
    offer(33, false, false);
    EXPECT_EQ(stats_->failed.load(), 1u);
    clock_->advance_to(origin_ + 200ms);  // 34 is captured with budget left after 30's deadline
    offer(34, true, false);
    EXPECT_EQ(stats_->failed.load(), 1u);
    EXPECT_EQ(stats_->sent.load(), 0u);
    p2p::testing::settle(harness_->io(), 400ms);
    EXPECT_EQ(stats_->failed.load(), 1u);
    EXPECT_EQ(stats_->sent.load(), 1u);
    const auto [whole, reset] = viewer_streams();
    EXPECT_EQ(whole, std::vector<std::uint32_t>{34});
    EXPECT_EQ(reset, 1u);
}

// Audio never waits behind video: a datagram that arrives while a frame is in flight goes out before the
// frame's send ends.
TEST_F(SenderInFlight, ADatagramDuringASendGoesOutAtOnce) {
    offer(1, true, true);
    const auto datagram = std::make_shared<const p2p::Bytes>(200, 0xA5);
    ASSERT_TRUE(input_.try_send(SenderInput{DatagramItem{datagram}}).has_value());
    p2p::testing::settle(harness_->io(), 0ms);
    auto got = pair_.client->try_recv_datagram();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, *datagram);
    EXPECT_EQ(stats_->sent.load() + stats_->failed.load(), 0u) << "the frame is still in flight";
}

// Closing the input while a frame is in flight ends the task without counting that frame; its stream is
// reset with code 1, not finished cut short.
TEST_F(SenderInFlight, ClosingTheInputMidSendEndsTheTaskAndResetsTheStream) {
    offer(1, true, true);
    input_ = {};
    p2p::testing::settle(harness_->io(), 0ms);
    EXPECT_TRUE((*task_)->select_poll().has_value()) << "the task ended";
    p2p::testing::settle(harness_->io(), 50ms);
    EXPECT_EQ(stats_->sent.load(), 0u);
    EXPECT_EQ(stats_->failed.load(), 0u);
    const auto [whole, reset] = viewer_streams();
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(reset, 1u);
    EXPECT_EQ(link_->event_counts().get(transport::LinkEvent::frame_streams_abandoned), 1u);
}

}  // namespace
}  // namespace qm::node::streamer
