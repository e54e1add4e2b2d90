// Error-corrected frames between two real QUIC endpoints on loopback, through the seeded impairment proxy
// with 20 ms of delay each way: shards as datagrams from the accepting side (the streamer) to the dialling
// side (the viewer), repair requests back. Every frame the viewer rebuilds must be the source frame byte for
// byte, blocks are rebuilt from parity (random loss) or repaired (loss in bursts), and the repair bytes stay
// within their budget. The viewer plays in order: its window passes a frame once it and every older one were
// delivered, given up, or are 350 ms old.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/fec/fec_fixtures.hpp"
#include "transport/fec/fec_link.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;
using Clock = std::chrono::steady_clock;

// How long the viewer waits for a frame's shards and repairs before it gives the frame up.
constexpr std::chrono::milliseconds kFrameLife = 3s;

std::shared_ptr<const p2p::Bytes> copy_of(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const p2p::Bytes>(bytes.begin(), bytes.end());
}

class Outgoing final : public RepairConnection {
  public:
    explicit Outgoing(p2p::Connection& connection) : connection_(connection) {}
    std::size_t free_send_space() const override { return connection_.datagram_send_space(); }
    bool send_datagram(SharedBuffer datagram) override {
        return connection_.send_datagram(copy_of(datagram.bytes())).has_value();
    }

  private:
    p2p::Connection& connection_;
};

class Viewer final : public FecEventSink {
  public:
    explicit Viewer(p2p::Connection& connection) : connection_(connection) {}
    bool frame_complete(FrameRecord record) override {
        complete.push_back(std::move(record));
        return true;
    }
    void frame_lost(std::uint32_t frame_id, FrameLostReason) override { lost.push_back(frame_id); }
    void send_repair_request(const RepairRequest& request) override {
        ++requests;
        (void)connection_.send_datagram(copy_of(request));
    }
    std::deque<FrameRecord> complete;
    std::vector<std::uint32_t> lost;
    std::uint64_t requests{0};

  private:
    p2p::Connection& connection_;
};

struct Outcome {
    std::uint32_t frames{0}, delivered{0}, mismatched{0};
    std::uint64_t recovered{0}, repaired{0}, repair_bytes{0}, shard_bytes{0}, requests{0};
};

// With `hold_back`, the streamer leaves out of each second's large frame one shard more than its first
// block's parity covers (never the first shard, so the viewer learns of the frame), as a burst would: the
// repair path is then taken in every run, whatever the random bursts happen to hit.
Outcome stream_over_quic(const impair::Impairment& impairment, std::uint64_t seed, bool hold_back = false) {
    Outcome out;
    auto harness = p2p::testing::make_real_harness();
    auto& io = harness->io();
    auto viewer_endpoint = harness->endpoint(1);
    auto streamer_endpoint = harness->endpoint(2);
    auto to = harness->address_of(*streamer_endpoint);
    EXPECT_FALSE(to.direct_addresses.empty());
    if (to.direct_addresses.empty()) return out;
    impair::UdpImpairProxy proxy(to.direct_addresses.front(), {.seed = seed});
    to.direct_addresses = {proxy.address()};
    auto [dialled, accepted] = p2p::testing::run(
        io, p2p::testing::dial_and_accept(*viewer_endpoint, *streamer_endpoint, to, p2p::testing::kAlpn, {}, {}));
    EXPECT_TRUE(dialled.has_value() && accepted.has_value());
    if (!dialled || !accepted) return out;
    p2p::Connection& viewer_conn = **dialled;
    p2p::Connection& streamer_conn = **accepted;
    const auto max_datagram = streamer_conn.max_datagram_size();
    EXPECT_TRUE(max_datagram && *max_datagram >= proto::kMaxDatagramSize) << "datagrams too small for shards";
    // Let the handshake settle unharmed (its last packets and acknowledgements), then impair the path.
    for (int i = 0; i < 10; ++i) {
        (void)viewer_conn.send_datagram(copy_of(std::vector<std::uint8_t>(100, 1)));
        (void)streamer_conn.send_datagram(copy_of(std::vector<std::uint8_t>(100, 2)));
    }
    for (const Instant until = Clock::now() + 200ms; Clock::now() < until;) {
        io.restart();
        io.run_one_for(5ms);
    }
    while (viewer_conn.try_recv_datagram()) {
    }
    while (streamer_conn.try_recv_datagram()) {
    }
    proxy.impair_both(impairment);

    testing::ScriptedGate send_gate, request_gate, repair_gate;
    const Instant start = Clock::now();
    FecLink serving(start, true, {send_gate, request_gate, repair_gate});
    FecLink viewing(start, false, {send_gate, request_gate, repair_gate});
    serving.reset({FecStreamTag::On, 7}, start);
    viewing.reset({FecStreamTag::On, 7}, start);
    const auto answer = serving.update_send_params(1, 5, max_datagram, start);
    EXPECT_EQ(answer.usable, 1);
    StreamerFecEncoder encoder;
    EXPECT_TRUE(encoder.ensure());
    Outgoing outgoing(streamer_conn);
    Viewer viewer(viewer_conn);

    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
    std::map<std::uint32_t, Instant> sent_at;
    std::map<std::uint32_t, bool> done;
    std::uint32_t next_frame = 0, window_next = 0;
    out.frames = 120;
    Instant next_check = start;
    // The frames leave at 60 a second; the run then goes on until the viewer has given each one up or rebuilt
    // it. A loaded machine can hold this loop off the processor for longer than a frame's life in the stream,
    // so the viewer gives each frame a life the test can afford (the repair logic is what is checked here,
    // not its deadline) and the run a limit no machine should reach.
    const Instant limit = start + 120s;
    const auto all_done = [&] { return next_frame == out.frames && window_next == out.frames; };
    for (Instant now = Clock::now(); now < limit && !all_done(); now = Clock::now()) {
        if (next_frame < out.frames && now >= start + next_frame * 16'667us) {
            // About 1.3 Mbit/s with a larger frame each second: well within what the QUIC layer's congestion
            // control carries at these losses over 40 ms, also when a loaded machine stretches the round trip.
            const std::size_t size = next_frame % 60 == 0 ? 15'000 + rng() % 5'000 : 1'000 + rng() % 3'000;
            sent[next_frame] = testing::random_frame(size, next_frame + 1);
            sent_at[next_frame] = now;
            const std::uint16_t losses[] = {answer.loss_per_mille};
            const auto plan = encoder.encode(sent[next_frame], next_frame, losses);
            EXPECT_TRUE(plan);
            serving.record_sent_frame(*plan, answer.loss_per_mille, now);
            FecCursor cursor{std::make_shared<const FecBlockPlan>(*plan), answer.loss_per_mille, 0, 0};
            const std::size_t to_hold =
                hold_back && next_frame % 60 == 0 ? parity_sent(plan->blocks[0], answer.loss_per_mille) + 1u : 0u;
            EXPECT_LT(to_hold, plan->blocks[0].k) << "a large frame's first block has room to hold shards back";
            for (std::size_t index = 0, held = 0; auto d = next_fec_shard(cursor); ++index) {
                if (index > 0 && held < to_hold) {
                    ++held;
                    continue;
                }
                serving.note_shards_sent(now, d->size());
                out.shard_bytes += d->size();
                EXPECT_TRUE(streamer_conn.send_datagram(copy_of(d->bytes())).has_value());
            }
            ++next_frame;
        }
        io.restart();
        io.poll();
        io.restart();
        io.run_one_for(1ms);
        now = Clock::now();
        while (auto got = viewer_conn.try_recv_datagram()) {
            if (!*got) break;
            const auto shard = proto::decode_video_shard(**got);
            EXPECT_THAT(shard, qm::testing::HoldsValue());
            if (shard) viewing.intake_shard(shard->header, shard->payload, now, kFrameLife, viewer);
        }
        while (auto got = streamer_conn.try_recv_datagram()) {
            if (!*got) break;
            serving.answer_repair_request(**got, now, outgoing);
        }
        if (now >= next_check) {
            next_check = viewing.check_frames(now, kFrameLife, 40ms, viewer).next_check.value_or(now + 5ms);
        }
        while (!viewer.complete.empty()) {
            const std::uint32_t id = viewer.complete.front().frame_id;
            auto rebuilt = viewing.rebuild(std::move(viewer.complete.front()));
            viewer.complete.pop_front();
            if (rebuilt && rebuilt->to_vec() == sent[id]) {
                ++out.delivered;
            } else {
                ++out.mismatched;
            }
            done[id] = true;
        }
        for (const std::uint32_t id : viewer.lost) done[id] = true;
        viewer.lost.clear();
        while (window_next < next_frame && (done[window_next] || now >= sent_at[window_next] + kFrameLife + 50ms)) {
            viewing.advance_window(window_next++);
        }
    }
    out.recovered = viewing.receive_counters().blocks_recovered.load();
    out.repaired = viewing.receive_counters().blocks_repaired.load();
    out.repair_bytes = serving.repair_counters().repair_bytes.load();
    out.requests = viewer.requests;
    std::printf("%u of %u frames, %llu blocks rebuilt from parity, %llu repaired after %llu requests, repair %llu "
                "of %llu shard bytes; proxy lost %llu of %llu toward the viewer\n",
                out.delivered, out.frames, static_cast<unsigned long long>(out.recovered),
                static_cast<unsigned long long>(out.repaired), static_cast<unsigned long long>(out.requests),
                static_cast<unsigned long long>(out.repair_bytes), static_cast<unsigned long long>(out.shard_bytes),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).lost()),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).offered));
    viewer_conn.close(0);
    streamer_conn.close(0);
    p2p::testing::settle(io, 100ms);
    return out;
}

void expect_clean(const Outcome& out, std::uint32_t min_delivered) {
    EXPECT_EQ(out.mismatched, 0u);
    EXPECT_GE(out.delivered, min_delivered);
    EXPECT_LE(out.repair_bytes, out.shard_bytes / 4 + 255 * 1100);
}

TEST(FecOverQuic, TwoPercentRandomLoss) {
    impair::Impairment wan;
    wan.delay = 20ms;
    wan.loss = 0.02;
    const Outcome out = stream_over_quic(wan, 2026);
    expect_clean(out, out.frames * 9 / 10);
    EXPECT_GT(out.recovered, 0u);
}

TEST(FecOverQuic, LossInBurstsIsRepaired) {
    impair::Impairment wan;
    wan.delay = 20ms;
    wan.burst = impair::GilbertElliott::bursts(0.04, 6);
    const Outcome out = stream_over_quic(wan, 77, true);
    // A burst of six swallows every shard of a small frame now and then: the viewer never learns of that
    // frame, so nothing asks for it.
    expect_clean(out, out.frames * 5 / 6);
    // Whether a random burst leaves a block short of its parity depends on how the run's packets fall; the
    // two frames held back short always need a repair.
    EXPECT_GT(out.requests, 0u);
    EXPECT_GT(out.repaired, 0u);
}

}  // namespace
}  // namespace qm::transport::fec
