// The streamer task's closes on the wire, seen by tshark on the namespace's loopback and decrypted with the
// session secrets of the test copies: four viewers of an offline streamer, each from an address of its own.
// A greeting viewer hears one Denied on its control stream (a first-version viewer in envelope version 1
// at sequence 0) before the application close with code 4; a viewer that never greets is closed with code
// 5 at the authentication deadline; one whose first record is a notice with code 6. With the viewer table
// full of admitted viewers, one more connection is closed with code 7.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "node/streamer/support/quic_fixture.hpp"
#include "node/streamer/support/wire_support.hpp"

namespace qm::node::streamer {
namespace {

namespace wire = p2p::testing::wire;

constexpr std::uint64_t kApplicationClose = 0x1d;
const std::vector<std::string> kCloseFields{"quic.frame_type", "quic.stream.stream_id", "quic.stream_data",
                                            "quic.cc.error_code.app"};

std::string describe_frames(const std::vector<wire::Frame>& frames) {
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

// The bytes of tshark's hex text ("00:4f:01" or "004f01").
std::vector<std::uint8_t> bytes_of_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

using testing::key_log_dir;
using testing::start_capture;

class CloseCodesOnTheWire : public ImpatientStreamerOverQuic {
  protected:
    static void SetUpTestSuite() { (void)key_log_dir(); }
    static inline wire::TempDir* dir_ = key_log_dir();
};

TEST_F(CloseCodesOnTheWire, DeniedThenFourInTheViewersVersionFiveForSilenceSixForAnEarlyNotice) {
    ASSERT_TRUE(dir_);
    struct Viewer {
        std::uint8_t seed;
        std::uint64_t code;
        std::optional<std::uint8_t> denied_version;
        std::uint16_t port{0};
    };
    std::vector<Viewer> viewers{
        {80, 4, proto::kCurrentVersion}, {81, 4, 1}, {82, 5, std::nullopt}, {83, 6, std::nullopt}};
    const auto streamer_ports = ports_of(*streamer_endpoint_);
    auto ports = streamer_ports;
    for (auto& v : viewers) {
        auto endpoint = bind(v.seed);
        ASSERT_TRUE(endpoint);
        for (const auto port : ports_of(*endpoint)) {
            ports.push_back(port);
            v.port = v.port ? v.port : port;
        }
    }
    const auto file = dir_->path() / "closes.pcapng";
    std::optional<wire::Capture> capture;
    start_capture(file, ports, capture);
    if (!capture) return;

    auto& current = connect_viewer(viewers[0].seed, std::nullopt, proto::kCurrentVersion, 1);
    auto& first_version = connect_viewer(viewers[1].seed, std::nullopt, 1, 2);
    auto silent = dial(viewers[2].seed, 3);
    auto hasty = dial(viewers[3].seed, 4);
    ASSERT_TRUE(silent && hasty);
    std::optional<p2p::BiStream> stream;
    auto connection = hasty->connection();
    ASSERT_TRUE(p2p::testing::run(io_, open_and_write(connection, kEarlyNotice, stream)));
    ASSERT_TRUE(run_until(
        [&] {
            return current.closed() && first_version.closed() && silent->connection()->error() &&
                   hasty->connection()->error();
        },
        30s));
    run_for(50ms);
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped) << *stopped;

    auto frames = wire::read_capture(file, dir_->path() / "keys.log", ports, kCloseFields);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    const auto from_streamer = [&](const wire::Frame& f) {
        return std::find(streamer_ports.begin(), streamer_ports.end(), f.src_port) != streamer_ports.end();
    };
    for (const Viewer& v : viewers) {
        // The control stream is the viewer's first bidirectional stream: id 0.
        std::optional<std::size_t> data_at, close_at;
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const auto& f = (*frames)[i];
            if (!from_streamer(f) || f.dst_port != v.port) continue;
            if (f.has_number("quic.stream.stream_id", 0) && !f.values("quic.stream_data").empty()) {
                if (!data_at) data_at = i;
                for (const auto& chunk : f.values("quic.stream_data")) {
                    const auto bytes = bytes_of_hex(chunk);
                    data.insert(data.end(), bytes.begin(), bytes.end());
                }
            }
            if (!close_at && f.has_number("quic.frame_type", kApplicationClose)) close_at = i;
        }
        ASSERT_TRUE(close_at.has_value()) << "no close to viewer " << int(v.seed) << "\n"
                                          << describe_frames(*frames);
        EXPECT_EQ((*frames)[*close_at].numbers("quic.cc.error_code.app"), std::vector<std::uint64_t>{v.code})
            << int(v.seed) << "\n"
            << describe_frames(*frames);
        if (!v.denied_version) {
            EXPECT_LT(data.size(), 2u + proto::kEnvelopeSize) << "no record to viewer " << int(v.seed) << "\n"
                                                               << describe_frames(*frames);
            continue;
        }
        ASSERT_TRUE(data_at.has_value()) << "no Denied to viewer " << int(v.seed) << "\n"
                                         << describe_frames(*frames);
        EXPECT_LT(*data_at, *close_at);
        // One record: its length, then the envelope (version, kind Denied, sequence 0) and the rest.
        ASSERT_GE(data.size(), 2u + proto::kEnvelopeSize);
        EXPECT_EQ(data.size(), 2u + ((std::size_t{data[0]} << 8) | data[1])) << "exactly one record";
        EXPECT_EQ(data[2], *v.denied_version);
        EXPECT_EQ(data[3], proto::kKindDenied);
        EXPECT_EQ(data[4] | data[5] | data[6] | data[7], 0);
    }
}

class TableFullOnTheWire : public CrowdedStreamerOverQuic {
  protected:
    static void SetUpTestSuite() { (void)key_log_dir(); }
    static inline wire::TempDir* dir_ = key_log_dir();
};

// With 64 admitted viewers in the table, the 65th connection hears the streamer's application close with
// code 7 on the wire and no record on its control stream.
TEST_F(TableFullOnTheWire, TheSixtyFifthConnectionIsClosedWithSeven) {
    ASSERT_TRUE(dir_);
    ASSERT_NO_FATAL_FAILURE(fill_table());
    const auto streamer_ports = ports_of(*streamer_endpoint_);
    auto late_endpoint = bind(200);
    ASSERT_TRUE(late_endpoint);
    const auto late_ports = ports_of(*late_endpoint);
    auto ports = streamer_ports;
    ports.insert(ports.end(), late_ports.begin(), late_ports.end());
    const auto file = dir_->path() / "table_full.pcapng";
    std::optional<wire::Capture> capture;
    start_capture(file, ports, capture, [this] { run_for(20ms); });  // the 64 viewers' connections stay served
    if (!capture) return;
    auto late = dial_patiently(200, 2);
    ASSERT_TRUE(late);
    ASSERT_TRUE(run_until([&] { return late->connection()->error().has_value(); }, 30s));
    run_for(50ms);
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped) << *stopped;

    auto frames = wire::read_capture(file, dir_->path() / "keys.log", ports, kCloseFields);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    std::vector<std::uint64_t> codes;
    for (const auto& f : *frames) {
        const bool to_late = std::find(late_ports.begin(), late_ports.end(), f.dst_port) != late_ports.end();
        if (!to_late) continue;
        EXPECT_TRUE(f.values("quic.stream_data").empty()) << describe_frames(*frames);
        if (f.has_number("quic.frame_type", kApplicationClose)) {
            const auto app = f.numbers("quic.cc.error_code.app");
            codes.insert(codes.end(), app.begin(), app.end());
        }
    }
    ASSERT_FALSE(codes.empty()) << "no application close to the 65th viewer\n" << describe_frames(*frames);
    EXPECT_EQ(codes.front(), kCloseTableFull) << describe_frames(*frames);
    EXPECT_EQ(admitted_closed(), "");
}

}  // namespace
}  // namespace qm::node::streamer
