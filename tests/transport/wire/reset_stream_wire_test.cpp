// Late frames on the wire: through the seeded impairment proxy with 200 ms of delay each way, the streamer
// resets every frame stream it gives up at its deadline, and tshark, reading a loopback capture of the
// viewer's side of the proxy decrypted with the session secrets of this test build, sees RESET_STREAM with
// application error code 1 for exactly the streams the streamer counted as abandoned.
// The viewer's side is captured because the proxy sends one QUIC packet per datagram there; the streamer's
// segmented (GSO) sends reach the proxy as single large datagrams, which tshark cannot split.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "p2p/harness.hpp"
#include "p2p/wire_capture.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/drivers/late_frames.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
namespace wire = p2p::testing::wire;

constexpr std::uint64_t kResetStreamFrame = 0x04;

using late_frames::kFrames;
using late_frames::send_and_watch;

class FrameResetWire : public ::testing::Test {
  protected:
    // GnuTLS reads SSLKEYLOGFILE once per process, at the first session: one key log in one folder serves
    // every run of the test in this process (--gtest_repeat included); the folder goes at exit.
    static void SetUpTestSuite() {
        if (dir_) return;
        auto dir = wire::TempDir::create();
        ASSERT_TRUE(dir.has_value()) << dir.error();
        dir_ = std::make_unique<wire::TempDir>(std::move(*dir));
        ::setenv("SSLKEYLOGFILE", keylog().c_str(), 1);
    }
    static std::filesystem::path keylog() { return dir_->path() / "keys.log"; }
    static inline std::unique_ptr<wire::TempDir> dir_;
};

TEST_F(FrameResetWire, LateFramesAreResetWithCode1AndTheWireMatchesTheStreamersCount) {
    ASSERT_TRUE(dir_);
    auto harness = p2p::testing::make_real_harness();
    auto server = harness->endpoint(1);
    auto client = harness->endpoint(2);
    auto server_address = harness->address_of(*server);
    ASSERT_FALSE(server_address.direct_addresses.empty());
    testing::impair::UdpImpairProxy proxy(server_address.direct_addresses.front(), {.seed = 7});
    testing::impair::Impairment delayed;
    delayed.delay = 200ms;
    proxy.impair_both(delayed);
    const std::uint16_t viewer_port = client->local_addresses().front().port();
    const std::uint16_t proxy_port = proxy.address().port();

    // The whole connection is captured: tshark needs its handshake to use the session secrets.
    static int runs = 0;
    const auto file = dir_->path() / ("late-frames-" + std::to_string(++runs) + ".pcapng");
    bool failed = false;
    auto capture = wire::Capture::start(file, {viewer_port, proxy_port}, failed);
    if (!capture) {
        if (failed) FAIL() << capture.error();
        if (capture.error().starts_with(wire::kTsharkNotStarted)) {
            qm::testing::require_facility("tshark", false, qm::testing::package("tshark"));
        } else {
            qm::testing::require_facility("capturing on lo (" + capture.error() + ")", false,
                                          "run the suite as root, or give dumpcap CAP_NET_RAW");
        }
        return;
    }

    p2p::PeerAddr via_proxy{server->id(), std::nullopt, {proxy.address()}};
    auto [dialled, accepted] = p2p::testing::run(
        harness->io(), p2p::testing::dial_and_accept(*client, *server, via_proxy, p2p::testing::kAlpn, {}, {}), 20s);
    ASSERT_TRUE(dialled.has_value() && accepted.has_value());
    auto streamer = new_media_link(*accepted, (*accepted)->remote_identity(), true, std::nullopt);
    streamer->set_self(streamer);
    auto viewer = new_media_link(*dialled, (*dialled)->remote_identity(), true, std::nullopt);

    const auto [sent, settled] = p2p::testing::run(harness->io(), send_and_watch(streamer, viewer), 30s);
    // The last deadlines pass and their resets cross the proxy's 200 ms.
    p2p::testing::run(harness->io(), rt::sleep_for(600ms));
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped.has_value()) << *stopped;

    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(settled, kFrames);
    const auto abandoned = streamer->event_counts().get(LinkEvent::frame_streams_abandoned);
    // 200 kB cannot be acknowledged across a 400 ms round trip within 100 ms: every stream is given up.
    EXPECT_EQ(abandoned, static_cast<std::uint64_t>(kFrames));

    auto frames = wire::read_capture(file, keylog(), {viewer_port, proxy_port},
                                     {"quic.frame_type", "quic.rsts.stream_id", "quic.rsts.application_error_code"});
    ASSERT_TRUE(frames.has_value()) << frames.error();
    std::set<std::uint64_t> reset_streams;
    std::size_t decrypted_from_streamer = 0;
    for (const auto& datagram : *frames) {
        if (datagram.src_port != proxy_port) continue;
        if (!datagram.values("quic.frame_type").empty()) ++decrypted_from_streamer;
        if (!datagram.has_number("quic.frame_type", kResetStreamFrame)) continue;
        const auto ids = datagram.numbers("quic.rsts.stream_id");
        const auto codes = datagram.numbers("quic.rsts.application_error_code");
        ASSERT_EQ(ids.size(), codes.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(codes[i], 1u) << "stream " << ids[i];
            EXPECT_EQ(ids[i] % 4, 3u) << "a server-opened unidirectional stream";
            reset_streams.insert(ids[i]);
        }
    }
    EXPECT_GT(decrypted_from_streamer, 0u) << "nothing from the streamer was decrypted";
    EXPECT_EQ(reset_streams.size(), abandoned) << "RESET_STREAM on the wire for every stream counted as abandoned";
    EXPECT_LE(viewer->event_counts().get(LinkEvent::frames_reset), reset_streams.size());
}

}  // namespace
}  // namespace qm::transport
