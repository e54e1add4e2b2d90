// Repair requests as tshark sees them: a viewer whose block lost more shards than its parity can replace asks
// the streamer for them, and on the wire (loopback, decrypted with the session secrets this test build lets
// GnuTLS write to SSLKEYLOGFILE) every datagram the viewer sends is one DATAGRAM frame of 7 bytes: tag 6, the
// frame id, the block and the count of shards received. The streamer's answer rebuilds the frame.
// Skipped where tshark may not capture; fails where it is missing (scripts/install-deps installs it).
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "p2p/harness.hpp"
#include "p2p/wire_capture.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/frames/frame_test_support.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
namespace wire = p2p::testing::wire;
using p2p::Bytes;

constexpr std::uint32_t kFrame = 11;
constexpr std::uint64_t kDatagramFrame = 0x31;  // DATAGRAM with a length (0x30 without)

std::uint16_t port_of(p2p::Endpoint& endpoint) {
    return endpoint.local_addresses().front().port();
}

// The streamer sends the frame's shards but the first three data shards (one parity shard goes with them at
// loss 0, so the block stalls); the viewer's intake delivers the frame once the repair has arrived.
p2p::Task<std::optional<FrameIntakeEvent>> repair_one_frame(std::shared_ptr<MediaLink> streamer,
                                                            std::shared_ptr<MediaLink> viewer, Bytes frame,
                                                            std::size_t& withheld) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    reset_fec_link(viewer, {FecStreamTag::On, 3}, executor);
    reset_fec_link(streamer, {FecStreamTag::On, 3}, executor);
    EXPECT_EQ(update_link_send_params(streamer, 1, 0, executor).usable, 1);
    fec::StreamerFecEncoder encoder;
    EXPECT_TRUE(encoder.ensure());
    const std::uint16_t losses[] = {0};
    auto plan = encoder.encode(frame, kFrame, losses);
    EXPECT_TRUE(plan.has_value());
    if (!plan) co_return std::nullopt;
    auto shared = std::make_shared<const fec::FecBlockPlan>(std::move(*plan));
    link_fec(*streamer)->state().record_sent_frame(*shared, 0, clock->now());
    fec::FecCursor cursor{shared, 0, 0, 0};
    std::size_t index = 0;
    while (auto d = fec::next_fec_shard(cursor)) {
        if (index++ < 3) {
            ++withheld;
            continue;
        }
        auto payload = std::make_shared<const Bytes>(d->bytes().begin(), d->bytes().end());
        (void)send_datagram(*streamer, std::move(payload));
    }
    auto next = receive_frame(viewer);
    auto timeout = rt::sleep_for(3s);
    auto event = co_await (std::move(next) || std::move(timeout));
    // The operator flattens the intake's variant and the timeout's monostate into one variant.
    co_return std::visit(
        [](auto& e) -> std::optional<FrameIntakeEvent> {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
                return std::nullopt;
            } else {
                return FrameIntakeEvent(std::move(e));
            }
        },
        event);
}

// GnuTLS reads SSLKEYLOGFILE once per process, at the first session: a key log set by an earlier test of this
// process serves this one too; otherwise one in a folder of its own, kept until the process ends.
const std::filesystem::path* process_keylog() {
    static std::unique_ptr<wire::TempDir> dir;
    static std::filesystem::path path;
    if (!path.empty()) return &path;
    if (const char* set = std::getenv("SSLKEYLOGFILE"); set && *set) {
        path = set;
        return &path;
    }
    auto made = wire::TempDir::create();
    if (!made) return nullptr;
    dir = std::make_unique<wire::TempDir>(std::move(*made));
    path = dir->path() / "keys.log";
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
    return &path;
}

TEST(RepairRequestWire, EveryRequestTheViewerSendsIsSevenBytes) {
    const std::filesystem::path* keylog_path = process_keylog();
    ASSERT_NE(keylog_path, nullptr) << "no folder for the key log";
    const std::filesystem::path keylog = *keylog_path;
    auto dir = wire::TempDir::create();
    ASSERT_THAT(dir, qm::testing::HoldsValue());

    auto harness = p2p::testing::make_real_harness();
    auto& io = harness->io();
    auto streamer_endpoint = harness->endpoint(1);
    auto viewer_endpoint = harness->endpoint(2);
    const std::uint16_t s = port_of(*streamer_endpoint), v = port_of(*viewer_endpoint);
    const std::vector<std::uint16_t> ports{s, v};
    const auto file = dir->path() / "capture.pcapng";
    bool failed = false;
    auto capture = wire::Capture::start(file, ports, failed);
    if (!capture) {
        ASSERT_FALSE(failed) << capture.error();
        if (capture.error().starts_with(wire::kTsharkNotStarted)) {
            QM_REQUIRE_FACILITY("tshark", false, qm::testing::package("tshark"));
        }
        QM_REQUIRE_FACILITY("capturing on lo (" + capture.error() + ")", false,
                            "run the suite as root, or give dumpcap CAP_NET_RAW");
    }

    Bytes frame = frame_testing::signed_frame(kFrame, frame_testing::payload_of(12'000));
    std::size_t withheld = 0;
    std::optional<FrameIntakeEvent> delivered;
    std::uint64_t requests = 0;
    {
        auto [dialled, accepted] = p2p::testing::run(
            io, p2p::testing::dial_and_accept(*viewer_endpoint, *streamer_endpoint,
                                              harness->address_of(*streamer_endpoint), p2p::testing::kAlpn, {}, {}));
        ASSERT_TRUE(dialled.has_value() && accepted.has_value());
        auto streamer = new_media_link(*accepted, (*accepted)->remote_identity(), true, SlotGuard({}, nullptr, 1));
        streamer->mark_authenticated();
        auto viewer = new_media_link(*dialled, (*dialled)->remote_identity(), true, std::nullopt);
        delivered = p2p::testing::run(io, repair_one_frame(streamer, viewer, frame, withheld), 10s);
        requests = viewer->counters().get(LinkCounter::repair_requests);
        (*dialled)->close(0);
        (*accepted)->close(0);
        for (const auto until = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < until;) {
            io.restart();
            io.run_one_for(5ms);
        }
    }
    const auto stopped = capture->stop();
    ASSERT_FALSE(stopped.has_value()) << *stopped;

    ASSERT_TRUE(delivered.has_value()) << "no frame within 3 s";
    auto* got = std::get_if<ReceivedFrame>(&*delivered);
    ASSERT_NE(got, nullptr) << "the frame was not repaired";
    EXPECT_EQ(Bytes(got->payload.bytes.begin(), got->payload.bytes.end()), frame_testing::payload_of(12'000));
    ASSERT_EQ(withheld, 3u);
    ASSERT_GE(requests, 1u);

    auto frames = wire::read_capture(file, keylog, ports, {"quic.frame_type", "quic.dg.length", "quic.dg"});
    ASSERT_THAT(frames, qm::testing::HoldsValue());
    std::uint64_t seen = 0;
    for (const auto& f : *frames) {
        if (f.src_port != v) continue;
        const auto& data = f.values("quic.dg");
        for (std::size_t i = 0; i < data.size(); ++i) {
            ++seen;
            EXPECT_EQ(data[i].size(), 14u) << "datagram " << data[i];
            const std::string expected_start = "060000000b00";  // tag 6, frame 11, block 0
            EXPECT_EQ(data[i].substr(0, 12), expected_start) << data[i];
        }
        for (const auto length : f.numbers("quic.dg.length")) EXPECT_EQ(length, 7u);
    }
    EXPECT_EQ(seen, requests) << "every request the viewer counted was seen on the wire, and nothing else";
}

}  // namespace
}  // namespace qm::transport
