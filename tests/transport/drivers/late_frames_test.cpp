// Frames that cannot be acknowledged before their deadline, through the seeded impairment proxy with
// 200 ms of one-way delay: the streamer resets each one with code 1 at its deadline and counts it, and every
// frame reaches the viewer either whole (its data was all there before the reset) or as a reset stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/drivers/late_frames.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using late_frames::kFrames;
using late_frames::send_and_watch;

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
