// Frames that cannot be acknowledged before their deadline, through the seeded impairment proxy with
// 200 ms of one-way delay: the streamer resets each one with code 1 at its deadline and counts it, and every
// frame reaches the viewer either whole (its data was all there before the reset) or as a reset stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/harness.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/frames/frame_test_support.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::Task;

constexpr int kFrames = 6;

Task<int> send_late_frames(std::shared_ptr<MediaLink> link) {
    StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(frame_testing::test_signer()),
                             proto::VideoCodec::H264, frame_testing::kTestTag);
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    int sent = 0;
    for (int i = 0; i < kFrames; ++i) {
        auto frame = signer.sign(frame_testing::payload_of(200'000, static_cast<std::uint8_t>(i)), i == 0, 1000);
        if (!frame) co_return -1;
        if (co_await send_frame_on_stream(link, std::move(*frame), clock->now() + 100ms) == FrameSendOutcome::Sent) {
            ++sent;
        }
    }
    co_return sent;
}

Task<int> watch_outcomes(std::shared_ptr<MediaLink> link) {
    const auto& counts = link->event_counts();
    auto settled = [&] {
        return counts.get(LinkEvent::frames_received) + counts.get(LinkEvent::frames_reset) +
               counts.get(LinkEvent::frames_timed_out);
    };
    while (settled() < static_cast<std::uint64_t>(kFrames)) {
        using namespace asio::experimental::awaitable_operators;
        // The operator flattens the two results: the intake's alternatives, then the sleep's monostate.
        auto event = co_await (receive_frame(link) || rt::sleep_for(3s));
        if (std::holds_alternative<std::monostate>(event) || std::holds_alternative<intake::FramesEnded>(event)) break;
    }
    co_return static_cast<int>(settled());
}

Task<std::tuple<int, int>> send_and_watch(std::shared_ptr<MediaLink> streamer, std::shared_ptr<MediaLink> viewer) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (send_late_frames(std::move(streamer)) && watch_outcomes(std::move(viewer)));
}

TEST(LateFrames, AreResetAtTheirDeadlineAndCountedOnBothSides) {
    auto harness = p2p::testing::make_real_harness();
    auto server = harness->endpoint(1);
    auto client = harness->endpoint(2);
    auto server_address = harness->address_of(*server);
    ASSERT_FALSE(server_address.direct_addresses.empty());
    testing::impair::UdpImpairProxy proxy(server_address.direct_addresses.front(), {.seed = 7});
    testing::impair::Impairment delayed;
    delayed.delay = 200ms;
    proxy.impair_both(delayed);

    p2p::PeerAddr via_proxy{server->id(), std::nullopt, {proxy.address()}};
    auto [dialled, accepted] = p2p::testing::run(
        harness->io(), p2p::testing::dial_and_accept(*client, *server, via_proxy, p2p::testing::kAlpn, {}, {}),
        std::chrono::seconds(20));
    ASSERT_TRUE(dialled.has_value() && accepted.has_value());

    auto streamer = new_media_link(*accepted, (*accepted)->remote_identity(), true, std::nullopt);
    streamer->set_self(streamer);
    auto viewer = new_media_link(*dialled, (*dialled)->remote_identity(), true, std::nullopt);

    auto [sent, settled] = p2p::testing::run(harness->io(), send_and_watch(streamer, viewer), std::chrono::seconds(30));
    p2p::testing::run(harness->io(), rt::sleep_for(300ms));  // the last deadlines pass, their resets go out

    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(settled, kFrames);
    const auto abandoned = streamer->event_counts().get(LinkEvent::frame_streams_abandoned);
    const auto reset_seen = viewer->event_counts().get(LinkEvent::frames_reset);
    // 200 kB cannot be acknowledged across a 400 ms round trip within 100 ms: every stream is reset.
    EXPECT_EQ(abandoned, static_cast<std::uint64_t>(kFrames));
    EXPECT_GE(reset_seen, 1u);
    EXPECT_EQ(reset_seen + viewer->event_counts().get(LinkEvent::frames_received) +
                  viewer->event_counts().get(LinkEvent::frames_timed_out),
              static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace qm::transport
