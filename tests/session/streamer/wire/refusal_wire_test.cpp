// A refused viewer on the wire, seen by tshark on the loopback interface and decrypted with the session
// secrets of this test build: the streamer's control stream carries the signed Denied, and then the
// streamer closes the connection with application code 4. The viewer here leaves the close to the
// streamer, so that the streamer's close is the one that goes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "p2p/wire_capture.hpp"  // tests/p2p
#include "session/streamer/e2e_quic_fixture.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::session::streamer::e2e {
namespace {

using namespace std::chrono_literals;
namespace wire = p2p::testing::wire;

constexpr std::uint64_t kApplicationClose = 0x1d;
const std::vector<std::string> kFields{"quic.frame_type", "quic.stream.stream_id", "quic.cc.error_code.app"};

std::string describe(const std::vector<wire::Frame>& frames) {
    std::ostringstream out;
    for (const auto& frame : frames) {
        out << frame.src_port << " -> " << frame.dst_port << ":";
        for (const auto& [name, values] : frame.fields) {
            out << " " << name << "=";
            for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "|" : "") << values[i];
        }
        out << "\n";
    }
    return out.str();
}

std::vector<std::uint16_t> ports_of(const p2p::Endpoint& endpoint) {
    std::vector<std::uint16_t> ports;
    for (const auto& address : endpoint.local_addresses()) ports.push_back(address.port());
    return ports;
}

class RefusalOnTheWire : public QuicSessionTest {
protected:
    // GnuTLS reads SSLKEYLOGFILE once per process: one key log for the suite, set before any handshake.
    static void SetUpTestSuite() {
        auto dir = wire::TempDir::create();
        ASSERT_THAT(dir, qm::testing::HoldsValue());
        dir_ = std::make_unique<wire::TempDir>(std::move(*dir));
        ::setenv("SSLKEYLOGFILE", (dir_->path() / "keys.log").c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSLKEYLOGFILE");
        dir_.reset();
    }
    static inline std::unique_ptr<wire::TempDir> dir_;
};

TEST_F(RefusalOnTheWire, DeniedOnTheControlStreamThenApplicationCloseFour) {
    ASSERT_TRUE(dir_);
    constexpr std::uint8_t kViewerSeed = 71;
    auto viewer = viewer_endpoint(kViewerSeed);
    const auto streamer_ports = ports_of(*streamer_endpoint_);
    auto ports = streamer_ports;
    for (auto port : ports_of(*viewer)) ports.push_back(port);

    const auto file = dir_->path() / "refusal.pcapng";
    bool failed = false;
    auto capture = wire::Capture::start(file, ports, failed);
    if (!capture) {
        if (failed) FAIL() << capture.error();
        if (capture.error().starts_with(wire::kTsharkNotStarted)) {
            QM_REQUIRE_FACILITY("tshark", false, qm::testing::package("tshark"));
        }
        QM_REQUIRE_FACILITY("capturing on lo (" + capture.error() + ")", false,
                            "run the suite as root, or give dumpcap CAP_NET_RAW");
    }
    auto& driver = start_streamer();
    driver.post(stream_started(e2e_settings(), /*invite=*/1));
    auto& watch = connect_viewer(kViewerSeed, invite_code(9), std::nullopt, {}, /*closes_itself=*/false);
    ASSERT_TRUE(run_until([&] { return watch.closed().has_value(); }, 5s));
    run_for(50ms);
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped) << *stopped;
    EXPECT_EQ(*watch.closed(), (transport::CloseReason{transport::CloseKind::ClosedByPeer, 0, 4}));

    auto frames = wire::read_capture(file, dir_->path() / "keys.log", ports, kFields);
    ASSERT_THAT(frames, qm::testing::HoldsValue());
    const auto from_streamer = [&](const wire::Frame& f) {
        return std::find(streamer_ports.begin(), streamer_ports.end(), f.src_port) != streamer_ports.end();
    };
    // The control stream is the viewer's first bidirectional stream: id 0.
    std::optional<std::size_t> denied_at, close_at;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& f = (*frames)[i];
        if (!from_streamer(f)) continue;
        if (!denied_at && f.has_number("quic.stream.stream_id", 0)) denied_at = i;
        if (!close_at && f.has_number("quic.frame_type", kApplicationClose)) close_at = i;
    }
    ASSERT_TRUE(denied_at.has_value()) << "no decrypted control stream data from the streamer\n" << describe(*frames);
    ASSERT_TRUE(close_at.has_value()) << "no decrypted application close from the streamer\n" << describe(*frames);
    EXPECT_LT(*denied_at, *close_at) << describe(*frames);
    EXPECT_EQ((*frames)[*close_at].numbers("quic.cc.error_code.app"), std::vector<std::uint64_t>{4})
        << describe(*frames);
}

}  // namespace
}  // namespace qm::session::streamer::e2e
