// A viewer's sender on the p2p layer's fake and a virtual clock: a frame's budget runs from its hand-over to
// the senders, so a frame whose capture lags the clock still goes out, byte for byte as signed, while one that
// waited past its budget after the hand-over is late and opens nothing.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "node/streamer/sender.hpp"
#include "p2p/harness.hpp"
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

TEST(SenderTask, TheBudgetRunsFromTheHandOverNotFromTheCapture) {
    const struct {
        const char* name;
        rt::Duration capture, handed, now;
        bool sent;
    } rows[] = {
        {"on time", 1s, 1s, 1s, true},
        {"capture 500 ms behind the clock, handed over now", 1500ms, 2s, 2s, true},
        {"capture far behind the clock, handed over now", 0s, 9s, 9s, true},
        {"handed over 400 ms ago", 1s, 1s, 1400ms, false},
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
        item.handed_us = micros(r.handed);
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

}  // namespace
}  // namespace qm::node::streamer
