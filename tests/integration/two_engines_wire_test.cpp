// Two whole engines read on the wire: tshark captures what passes between them and decrypts it with the
// session secrets of this test build (the key-logging copy of the engine module). While B watches, its
// feedback reports go out as DATAGRAM frames of 13 + 32n bytes, about every 50 ms; when B removes the watch,
// its control stream's FIN goes out before the connection's close, whose code is 1. A ends a viewer's
// connection as soon as the viewer's leave record arrives, which B writes before that FIN: when A's close
// wins, B (draining) sends neither, and A's close comes only after the leave was asked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>
#include <iostream>
#include <set>
#include <thread>

#include "integration/support/two_engines.hpp"
#include "proto/datagram.hpp"
#include "node/streamer/support/wire_support.hpp"  // tests/node

namespace qm::integration {
namespace {

using namespace std::chrono_literals;
namespace wire = p2p::testing::wire;

constexpr std::uint64_t kConnectionCloseApplication = 0x1d;
constexpr char kFeedbackTag[] = "02";

class TwoEnginesOnTheWire : public TwoEnginesTest {
  protected:
    static void SetUpTestSuite() { (void)node::streamer::testing::key_log_dir(); }
};

bool is_set(const std::string& flag) { return flag == "1" || flag == "True" || flag == "true"; }

// The bytes of tshark's hex (colons removed); nothing for an odd length or a stray character.
std::optional<std::vector<std::uint8_t>> bytes_of_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

double median_of(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

TEST_F(TwoEnginesOnTheWire, FeedbackEveryFiftyMillisecondsAndALeaveClosesWithOneAfterTheFin) {
    wire::TempDir* dir = node::streamer::testing::key_log_dir();
    ASSERT_TRUE(dir);
    const auto port_a = a_->ipv4_port(), port_b = b_->ipv4_port();
    ASSERT_TRUE(port_a && port_b);
    const auto file = dir->path() / "two-engines.pcapng";
    std::optional<wire::Capture> capture;
    node::streamer::testing::start_capture(file, {*port_a, *port_b}, capture);
    if (!capture) return;

    const std::string link = go_live();
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link, 60));
    std::this_thread::sleep_for(3s);  // reports on the wire
    const double leave_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(b_->send(node::NodeCommand{node::cmd::RemoveWatch{{"w0"}}}));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (b_->connection_ends().front() == "open" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(b_->connection_ends().front(), "open") << "B's connection never closed";
    std::this_thread::sleep_for(1s);  // the close is captured
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped.has_value()) << *stopped;

    auto frames = wire::read_capture(
        file, dir->path() / "keys.log", {*port_a, *port_b},
        {"frame.time_epoch", "quic.frame_type", "quic.dg", "quic.dg.length", "quic.stream.stream_id",
         "quic.stream.fin", "quic.cc.error_code.app", "quic.long.packet_type"});
    ASSERT_TRUE(frames.has_value()) << frames.error();

    std::vector<double> report_times;
    std::vector<double> report_intervals_ms;  // each report's own span since the one before, as B cut it
    std::set<std::string> reports;
    std::size_t from_b = 0;
    std::size_t decrypted = 0;
    std::size_t long_headers = 0;  // B's Initial and Handshake packets: without them nothing decrypts
    bool fin_seen = false;
    std::optional<std::uint64_t> close_code;
    bool fin_before_close = false;
    std::optional<double> a_closed_at;  // when A's close came before any of B's
    for (const auto& datagram : *frames) {
        if (datagram.src_port == *port_a && datagram.dst_port == *port_b && !close_code && !a_closed_at &&
            datagram.has_number("quic.frame_type", kConnectionCloseApplication)) {
            const auto& times = datagram.values("frame.time_epoch");
            a_closed_at = times.empty() ? 0.0 : std::stod(times.front());
            continue;
        }
        if (datagram.src_port != *port_b || datagram.dst_port != *port_a) continue;  // what B sent
        ++from_b;
        if (!datagram.values("quic.long.packet_type").empty()) ++long_headers;
        if (datagram.values("quic.frame_type").empty()) continue;
        ++decrypted;
        const auto& payloads = datagram.values("quic.dg");
        const auto lengths = datagram.numbers("quic.dg.length");
        for (std::size_t i = 0; i < payloads.size() && i < lengths.size(); ++i) {
            std::string hex = payloads[i];
            std::erase(hex, ':');
            // The loopback capture can list a datagram twice; a report is counted once.
            if (!hex.starts_with(kFeedbackTag) || !reports.insert(hex).second) continue;
            EXPECT_EQ(lengths[i] % 32, 13u) << "a report of " << lengths[i] << " bytes";
            EXPECT_LE(lengths[i], 13u + 32u * 32u);
            const auto& times = datagram.values("frame.time_epoch");
            if (!times.empty()) report_times.push_back(std::stod(times.front()));
            const auto bytes = bytes_of_hex(hex);
            ASSERT_TRUE(bytes.has_value()) << hex;
            const auto report = proto::decode_feedback(std::span(*bytes).subspan(1));
            ASSERT_TRUE(report.has_value()) << "a report that does not decode: " << hex;
            report_intervals_ms.push_back(report->interval_us / 1000.0);
        }
        // The control stream is the first one B opened (id 0); its FIN, then the close.
        const auto ids = datagram.numbers("quic.stream.stream_id");
        const auto& fins = datagram.values("quic.stream.fin");
        for (std::size_t i = 0; i < ids.size() && i < fins.size(); ++i)
            if (ids[i] == 0 && is_set(fins[i]) && !close_code) fin_seen = true;
        if (!close_code && !a_closed_at && datagram.has_number("quic.frame_type", kConnectionCloseApplication)) {
            const auto codes = datagram.numbers("quic.cc.error_code.app");
            if (!codes.empty()) close_code = codes.front();
            fin_before_close = fin_seen;
        }
    }
    const std::string held = "B sent " + std::to_string(from_b) + " packets, " +
                             std::to_string(long_headers) + " of them with a long header, " +
                             std::to_string(decrypted) + " decrypted; tshark said: " + capture->messages();
    EXPECT_GT(decrypted, 0u) << "nothing B sent was decrypted; " << held;
    ASSERT_GE(report_times.size(), 20u) << "feedback reports on the wire; " << held;
    // How often B cut its reports, from what each report states (its span since the one before; the first,
    // which has none before it, is left out), and how often they reached the wire over the whole run. The gaps
    // between single captures say little under load: B cuts a report no sooner than 50 ms after the one
    // before (by its clock, at its tick), yet at a load of 40-55 most captured gaps were 0 ms; the reports
    // reached the capture bunched, several at one instant, when the sending loop (or the capture) was held
    // off the processor.
    ASSERT_EQ(report_intervals_ms.size(), report_times.size());
    const double cut_median_ms =
        median_of(std::vector<double>(report_intervals_ms.begin() + 1, report_intervals_ms.end()));
    std::vector<double> wire_gaps_ms;
    std::size_t bunched = 0;
    for (std::size_t i = 1; i < report_times.size(); ++i) {
        wire_gaps_ms.push_back((report_times[i] - report_times[i - 1]) * 1000.0);
        if (wire_gaps_ms.back() < 5.0) ++bunched;
    }
    const auto [first, last] = std::minmax_element(report_times.begin(), report_times.end());
    const double wire_mean_ms = (*last - *first) * 1000.0 / static_cast<double>(report_times.size() - 1);
    std::cerr << report_times.size() << " reports; cut every " << cut_median_ms
              << " ms (median); on the wire " << wire_mean_ms << " ms apart on average, the median gap "
              << median_of(wire_gaps_ms) << " ms, " << bunched << " gaps under 5 ms; B sent " << from_b
              << " packets, " << long_headers << " with a long header\n";
    EXPECT_GE(cut_median_ms, 40.0);
    EXPECT_LE(cut_median_ms, 120.0);  // the 20 ms tick rounds the spacing up; a loaded machine skips ticks
    // On the wire no more often than that, taken over the run: bunching moves reports, it adds none.
    EXPECT_GE(wire_mean_ms, 40.0);
    if (a_closed_at) {
        EXPECT_GE(*a_closed_at, leave_at) << "A closed B's connection before B left";
        return;
    }
    ASSERT_TRUE(close_code.has_value()) << "no application close on the wire";
    EXPECT_EQ(*close_code, 1u);
    EXPECT_TRUE(fin_before_close) << "the control stream's FIN did not go out before the close";
}

}  // namespace
}  // namespace qm::integration
