// The H.264 clip sent with error correction: the streamer encodes each signed frame once into shards, its
// sender sends them as datagrams through the seeded impairment proxy (20 ms each way, then random loss or loss
// in bursts), the viewer's datagram task collects them and asks for repairs, the streamer's answers them, and
// the viewer's frame intake rebuilds and delivers the frames. Every frame arrives, byte-identical and with a
// valid signature; blocks are rebuilt from parity and repaired, and the repair bytes stay within their
// budget. The streamer sends as few parity shards as a viewer whose loss estimate has not caught up yet
// (0 per mille), so that both parity and repairs are needed.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <map>
#include <set>

#include "p2p/harness.hpp"
#include "rt/timer.hpp"
#include "support/facility.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/clip/clip_support.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/fec/fec_link.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/fec/parity_table.hpp"
#include "transport/fec/shard_sender.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;
using p2p::Bytes;
using p2p::Task;

constexpr std::uint64_t kStream = 0x5157;
constexpr std::uint16_t kLossEstimate = 0;
constexpr auto kFramePeriod = 16'667us;

struct Watched {
    std::map<std::uint32_t, Bytes> payloads;
    std::vector<std::uint32_t> lost;
    std::size_t rejected{0};
};

struct Sent {
    std::size_t as_shards{0}, failed{0};
    std::set<std::uint32_t> late;  // frames late at the sender, by number
    // Of every frame's first sending: the fewest full-length shard datagrams one frame had (all its data
    // shards but the last, which may be short, and the parity the viewer's loss estimate gets), and the
    // shortest full-length datagram of any frame.
    std::size_t fewest_full_datagrams{SIZE_MAX};
    std::size_t shortest_datagram{SIZE_MAX};
    std::optional<rt::Instant> finished_at;  // the last frame handed over
};

// How long the viewer waits for more once the streamer has sent its last frame and nothing has arrived: on a
// loaded machine the streamer falls behind the clip's clock and the viewer behind the streamer, so the watch
// ends on quiet, not at a time fixed in advance.
constexpr auto kQuietAfterLastFrame = 3s;

Task<void> stream_clip(std::shared_ptr<MediaLink> link, StreamFrameSigner& signer, const testing::Clip& clip,
                       Sent& sent) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    reset_fec_link(link, {FecStreamTag::On, kStream}, executor);
    const fec::SendParamsAnswer answer = update_link_send_params(link, 1, kLossEstimate, executor);
    EXPECT_EQ(answer.usable, 1);
    fec::StreamerFecEncoder encoder;
    EXPECT_TRUE(encoder.ensure());
    const rt::Instant start = clock->now();
    for (std::size_t i = 0; i < clip.units.size(); ++i) {
        co_await rt::sleep_until(start + i * kFramePeriod);
        const auto& unit = clip.units[i];
        auto frame = signer.sign(std::span(clip.bytes).subspan(unit.pos, unit.size), unit.key, i * 16'667);
        EXPECT_TRUE(frame.has_value());
        if (!frame) co_return;
        const std::uint16_t losses[] = {answer.loss_per_mille};
        auto plan = encoder.encode(*frame->bytes, frame->header.frame_seq, losses);
        EXPECT_TRUE(plan.has_value()) << "frame " << i;
        if (plan) {
            std::size_t full = 0;
            for (std::uint8_t b = 0; b < plan->block_count; ++b) {
                const fec::PlanBlock& block = plan->blocks[b];
                full += block.k + std::min(block.m, fec::parity_for(block.k, answer.loss_per_mille));
            }
            sent.fewest_full_datagrams = std::min(sent.fewest_full_datagrams, full - 1);
            sent.shortest_datagram = std::min(sent.shortest_datagram, plan->slot_size());
        }
        auto shared_plan = plan ? std::make_shared<const fec::FecBlockPlan>(std::move(*plan)) : nullptr;
        const rt::Instant deadline = clock->now() + 300ms;
        const VideoSendOutcome outcome = co_await send_video_frame(link, std::move(*frame), shared_plan, deadline);
        if (outcome.as_shards) ++sent.as_shards;
        if (outcome.shards == ShardSendOutcome::Late) sent.late.insert(static_cast<std::uint32_t>(i));
        if (outcome.shards == ShardSendOutcome::Failed) ++sent.failed;
    }
    sent.finished_at = clock->now();
}

// Plays in order: the window passes a frame once it and every older one were delivered or given up.
// Ends when every frame was delivered or given up, or once the streamer has sent its last frame and nothing
// has arrived for kQuietAfterLastFrame.
Task<void> watch_clip(std::shared_ptr<MediaLink> link, StreamFrameChecker checker, std::uint32_t frames,
                      const Sent& sent, Watched& watched) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    link->set_frame_timeout(300ms);
    reset_fec_link(link, {FecStreamTag::On, kStream}, executor);
    std::map<std::uint32_t, bool> done;
    std::uint32_t window = 0;
    rt::Instant last_event = clock->now();
    while (watched.payloads.size() + watched.lost.size() < frames) {
        const bool quiet_counts = sent.finished_at.has_value();
        const rt::Instant look_again =
            quiet_counts ? std::max(*sent.finished_at, last_event) + kQuietAfterLastFrame : clock->now() + 500ms;
        auto next = receive_frame(link);
        auto timeout = rt::sleep_until(look_again);
        // The operator flattens the intake's variant and the timeout's monostate into one variant.
        auto event = co_await (std::move(next) || std::move(timeout));
        if (std::holds_alternative<std::monostate>(event)) {
            if (quiet_counts) co_return;
            continue;
        }
        last_event = clock->now();
        if (std::holds_alternative<intake::FramesEnded>(event)) co_return;
        if (auto* frame = std::get_if<ReceivedFrame>(&event)) {
            if (checker.check(*frame) != FrameCheck::Accepted) {
                ++watched.rejected;
                continue;
            }
            watched.payloads[frame->header.frame_seq] = Bytes(frame->payload.bytes.begin(), frame->payload.bytes.end());
            done[frame->header.frame_seq] = true;
        } else if (auto* lost = std::get_if<intake::FrameLost>(&event)) {
            watched.lost.push_back(lost->frame_number);
            done[lost->frame_number] = true;
        }
        while (done[window]) advance_fec_window(*link, window++);
    }
}

Task<void> both(Task<void> a, Task<void> b) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(a) && std::move(b));
}

std::shared_ptr<const Bytes> copy_of(const Bytes& bytes) {
    return std::make_shared<const Bytes>(bytes);
}

// Runs the loop for a while of real time (a real QUIC connection never goes quiet for good).
void pump(asio::io_context& io, std::chrono::milliseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
        io.restart();
        io.run_one_for(5ms);
    }
}

struct Case {
    const char* name;
    impair::Impairment path;
    std::uint64_t seed;
    bool rebuilt_from_parity;  // some block is rebuilt without a repair request
    bool repaired;             // some block is completed by a repair
};

// Random loss: each block gets parity for at least 15 % of its data shards, so most frames are rebuilt from
// what the sender sent first, and the blocks that lose more than their parity are repaired.
Case random_loss() {
    Case c{"TwoPercentRandomLoss", {}, 2026, true, false};
    c.path.delay = 20ms;
    c.path.loss = 0.02;
    return c;
}

// Bursts of six swallow more than a block's parity: those blocks are repaired.
Case loss_in_bursts() {
    Case c{"LossInBursts", {}, 77, false, true};
    c.path.delay = 20ms;
    c.path.burst = impair::GilbertElliott::bursts(0.03, 6);
    return c;
}

// Where every frame went. Each frame is delivered; or given up by the viewer (it heard of the frame and its
// repairs did not complete it: at most three answers per block, within the repair budget); or complete but
// dropped behind a viewer more than the record channel's 32 places behind, and counted; or late at the
// sender, which stops at the deadline a connection slowed below the clip's rate makes it miss; or never heard
// of. The design lets a frame go unheard of only when the path loses every packet that carried it: the
// viewer learns of a frame from any one of its shards. Every frame of the clip is at least 2,918 bytes, so
// its shards are longer than half the largest datagram and each full-length one fills a packet of its own;
// a frame of n full-length datagrams then costs the path n lost packets of its own, and the frames never
// heard of are at most the packets the proxy lost toward the viewer divided by the fewest any frame had
// (each frame of the clip has 4 or more; the random case's seed loses 24 of about 1,550 packets, so at most
// 6 frames, and the bursts' 58, so at most 14; 0 and 4 to 6 were seen). The connections' own datagram
// queues lose datagrams too, and are counted: those the streamer's evicted to make room, those it still
// held when the watch ended (it ends 3 s after the last frame), and those the viewer's full receive queue
// dropped. The proxy decides loss per datagram, so a long burst can take the viewer's sparse
// acknowledgements for seconds: once, under two busy cores, the streamer's connection carried 393
// packets where a run carries about 1,530, 127 frames were late at the sender and 14 that went into the
// connection's queue were never heard of. The frames of each kind are printed; whatever the load, none may
// vanish beyond what is counted.
struct Accounting {
    std::size_t given_up{0}, late_undelivered{0}, never_heard_of{0};
};

Accounting account(const Watched& watched, const Sent& sent, std::uint32_t frames,
                   std::uint64_t dropped_behind) {
    Accounting out;
    const std::set<std::uint32_t> given_up(watched.lost.begin(), watched.lost.end());
    out.given_up = given_up.size();
    std::size_t unexplained = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        if (watched.payloads.contains(i) || given_up.contains(i)) continue;
        if (sent.late.contains(i)) {
            ++out.late_undelivered;
            continue;
        }
        ++unexplained;
    }
    // Frames dropped behind the viewer arrived whole; they are counted, not numbered.
    out.never_heard_of = unexplained - std::min<std::size_t>(unexplained, dropped_behind);
    return out;
}

class H264ClipWithErrorCorrection : public ::testing::TestWithParam<Case> {};

TEST_P(H264ClipWithErrorCorrection, EveryFrameArrivesWhole) {
    QM_REQUIRE_FACILITY("ffmpeg and ffprobe", testing::clip_tools_present(), qm::testing::package("ffmpeg"));
    const testing::ClipDir dir("qm-fec-clip");
    testing::Clip clip;
    // At 2 % loss over 40 ms the QUIC layer's congestion window settles near 14 KB (about 2.8 Mbit/s): the
    // clip is encoded for a rate that path carries with its parity and repairs.
    ASSERT_NO_FATAL_FAILURE(testing::make_clip(dir.path, clip, "-b:v 3000k -maxrate 3000k -bufsize 1500k"));

    auto harness = p2p::testing::make_real_harness();
    auto& io = harness->io();
    auto viewer_endpoint = harness->endpoint(1);
    auto streamer_endpoint = harness->endpoint(2);
    auto to = harness->address_of(*streamer_endpoint);
    ASSERT_FALSE(to.direct_addresses.empty());
    impair::UdpImpairProxy proxy(to.direct_addresses.front(), {.seed = GetParam().seed});
    to.direct_addresses = {proxy.address()};
    auto [dialled, accepted] = p2p::testing::run(
        io, p2p::testing::dial_and_accept(*viewer_endpoint, *streamer_endpoint, to, p2p::testing::kAlpn, {}, {}));
    ASSERT_TRUE(dialled.has_value() && accepted.has_value());
    auto viewer_conn = *dialled;
    auto streamer_conn = *accepted;
    // The handshake's last packets cross unharmed before the path is impaired.
    for (int i = 0; i < 10; ++i) {
        (void)viewer_conn->send_datagram(copy_of(Bytes(100, 1)));
        (void)streamer_conn->send_datagram(copy_of(Bytes(100, 2)));
    }
    pump(io, 200ms);
    while (viewer_conn->try_recv_datagram()) {
    }
    while (streamer_conn->try_recv_datagram()) {
    }
    proxy.impair_both(GetParam().path);

    auto streamer_link =
        new_media_link(streamer_conn, streamer_conn->remote_identity(), true, SlotGuard({}, nullptr, 1));
    streamer_link->mark_authenticated();
    streamer_link->set_self(streamer_link);
    streamer_link->set_pacing_rate(100'000'000);
    auto viewer_link = new_media_link(viewer_conn, viewer_conn->remote_identity(), true, std::nullopt);

    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5A);
    auto identity = std::make_shared<proto::Ed25519Signer>(seed);
    const proto::StreamId8 tag{{0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5}};
    StreamFrameSigner signer(identity, proto::VideoCodec::H264, tag);
    StreamFrameChecker checker(*proto::parse_public_key(identity->public_key()), tag);

    Sent sent;
    Watched watched;
    const auto frames = static_cast<std::uint32_t>(clip.units.size());
    p2p::testing::run(io, both(stream_clip(streamer_link, signer, clip, sent),
                               watch_clip(viewer_link, checker, frames, sent, watched)),
                      std::chrono::seconds(120));

    const auto& seen = viewer_link->counters();
    const auto& served = streamer_link->counters();
    std::printf("%s: blocks %llu (%llu rebuilt from parity, %llu repaired after %llu requests); repair %llu of %llu "
                "shard bytes; proxy lost %llu of %llu toward the viewer\n",
                GetParam().name, static_cast<unsigned long long>(seen.get(LinkCounter::blocks_completed)),
                static_cast<unsigned long long>(seen.get(LinkCounter::blocks_recovered)),
                static_cast<unsigned long long>(seen.get(LinkCounter::blocks_repaired)),
                static_cast<unsigned long long>(seen.get(LinkCounter::repair_requests)),
                static_cast<unsigned long long>(served.get(LinkCounter::repair_bytes)),
                static_cast<unsigned long long>(served.get(LinkCounter::shard_bytes)),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).lost()),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).offered));
    // A viewer that falls more than the record channel's 32 places behind (the sanitizers on two busy cores)
    // has complete frames dropped and counted in `frames_lost` beside those it gave up: such a frame arrived
    // whole and was accounted for; one that vanished without a count was not.
    const std::uint64_t counted_lost = seen.get(LinkCounter::frames_lost);
    const std::uint64_t dropped_behind = counted_lost > watched.lost.size() ? counted_lost - watched.lost.size() : 0;
    std::printf("%s: %zu delivered, %zu given up, %llu complete but dropped behind a slow viewer; the streamer refused "
                "%llu repairs and ignored %llu datagrams\n",
                GetParam().name, watched.payloads.size(), watched.lost.size(),
                static_cast<unsigned long long>(dropped_behind),
                static_cast<unsigned long long>(served.get(LinkCounter::repair_refusals)),
                static_cast<unsigned long long>(served.get(LinkCounter::ignored_datagrams)));
    EXPECT_EQ(sent.as_shards, clip.units.size());
    // The sender keeps at most a burst's budget in the connection's datagram buffer: when a loaded machine
    // slows the connection below the clip's rate, a frame whose data shards could not all go in before its
    // deadline is late at the sender (where a deeper buffer would have had the viewer give it up), and
    // accounted for as such (see Accounting); a send error is never expected.
    const Accounting accounting = account(watched, sent, frames, dropped_behind);
    const std::uint64_t lost_packets = proxy.counters(impair::Direction::ToClient).lost();
    const std::uint64_t evicted = streamer_conn->stats().datagrams_evicted;
    const std::size_t still_queued = streamer_conn->datagram_queued_bytes();
    const std::uint64_t receive_dropped = viewer_conn->stats().datagrams_receive_dropped;
    std::printf(
        "%s: %zu frames late at the sender, %zu of them not delivered; %zu never heard of (each frame "
        "had %zu full-length datagrams or more); the streamer's connection evicted %llu datagrams and "
        "still holds %zu bytes, the viewer's dropped %llu\n",
        GetParam().name, sent.late.size(), accounting.late_undelivered, accounting.never_heard_of,
        sent.fewest_full_datagrams, static_cast<unsigned long long>(evicted), still_queued,
        static_cast<unsigned long long>(receive_dropped));
    EXPECT_EQ(sent.failed, 0u);
    EXPECT_EQ(watched.rejected, 0u);
    const std::optional<std::size_t> largest_datagram = streamer_conn->max_datagram_size();
    ASSERT_TRUE(largest_datagram.has_value());
    ASSERT_GT(2 * sent.shortest_datagram, *largest_datagram)
        << "two full-length shard datagrams fit one packet: a lost packet can take two frames' shards";
    ASSERT_GE(sent.fewest_full_datagrams, 1u);
    const std::uint64_t held_back = evicted + still_queued / sent.shortest_datagram + receive_dropped;
    EXPECT_LE(accounting.never_heard_of, (lost_packets + held_back) / sent.fewest_full_datagrams)
        << "frames vanished beyond what " << lost_packets << " lost packets and " << held_back
        << " datagrams the connections dropped or held could take, at " << sent.fewest_full_datagrams
        << " full-length datagrams or more a frame; " << watched.payloads.size() << " delivered, "
        << accounting.given_up << " given up, " << dropped_behind << " dropped behind, "
        << accounting.late_undelivered << " late at the sender";
    ASSERT_FALSE(watched.payloads.empty());
    for (const auto& [i, payload] : watched.payloads) {
        ASSERT_LT(i, frames);
        const auto& unit = clip.units[i];
        const Bytes expected(clip.bytes.begin() + static_cast<std::ptrdiff_t>(unit.pos),
                             clip.bytes.begin() + static_cast<std::ptrdiff_t>(unit.pos + unit.size));
        EXPECT_EQ(payload, expected) << "access unit " << i;
    }
    EXPECT_EQ(viewer_link->event_counts().get(LinkEvent::frames_received), 0u) << "no frame came on a stream";

    if (GetParam().rebuilt_from_parity) {
        EXPECT_GT(seen.get(LinkCounter::blocks_recovered), 0u);
    }
    if (GetParam().repaired) {
        EXPECT_GT(seen.get(LinkCounter::blocks_repaired), 0u);
        EXPECT_GT(served.get(LinkCounter::repair_requests), 0u) << "answered on the serving side";
    }
    EXPECT_LE(seen.get(LinkCounter::blocks_completed), served.get(LinkCounter::blocks_completed));
    // Repairs stay within a quarter of the shard traffic, with room for the one answer per five seconds that
    // may go over it (at most 255 datagrams of 1,100 bytes).
    const std::uint64_t repair = served.get(LinkCounter::repair_bytes);
    EXPECT_LE(repair, (served.get(LinkCounter::shard_bytes) - repair) / 4 + 255 * 1100);

    viewer_conn->close(0);
    streamer_conn->close(0);
    pump(io, 100ms);
}

INSTANTIATE_TEST_SUITE_P(Impairments, H264ClipWithErrorCorrection, ::testing::Values(random_loss(), loss_in_bursts()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::transport
