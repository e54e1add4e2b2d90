// The error-correction state plugged into a media link: the link's own stream setting, its frame-record
// channel, its counters and anomalies, and the serving side's choice between shards and a frame stream.
// Receiving-side cases route datagrams through the link's real routing without a connection; serving-side
// cases run on the in-memory QUIC pair, which carries the datagrams.
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/datagrams/receive_task.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/fec/parity_table.hpp"
#include "transport/fec/shard_pacing.hpp"
#include "transport/fec/shard_sender.hpp"
#include "transport/frames/frame_test_support.hpp"
#include "transport/link/link.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
namespace ft = frame_testing;

const rt::Instant kStart = rt::Instant{} + 1h;

struct Encoded {
    Bytes frame;
    std::shared_ptr<const FecBlockPlan> plan;
    std::vector<Bytes> datagrams;  // what a viewer at loss 0 is sent, in order
};

Encoded encode(std::uint32_t seq, std::size_t payload) {
    static auto encoder = std::move(*create_fec_encoder());
    static auto pool = BufferPool::create();
    Encoded out;
    out.frame = ft::signed_frame(seq, ft::payload_of(payload));
    const std::uint16_t losses[] = {0};
    out.plan = std::make_shared<const FecBlockPlan>(*encode_frame_shards(out.frame, seq, losses, *encoder, pool));
    FecCursor cursor{out.plan, 0, 0, 0};
    while (auto d = next_fec_shard(cursor)) out.datagrams.emplace_back(d->bytes().begin(), d->bytes().end());
    return out;
}

class ViewerLink : public ::testing::Test {
  protected:
    void SetUp() override {
        link_ = new_media_link(nullptr, p2p::PeerId{}, true, std::nullopt, kStart);
        reset_fec_link(link_, {FecStreamTag::On, 5}, io_.get_executor());
    }
    void take(const Bytes& datagram, rt::Instant now = kStart + 1ms) {
        handle_link_datagram(*link_, nullptr, datagram, now);
    }
    std::uint64_t counter(LinkCounter which) const { return link_->counters().get(which); }

    asio::io_context io_;
    std::shared_ptr<MediaLink> link_;
};

TEST_F(ViewerLink, TheLinksStreamSettingIsTheOneSettingOfErrorCorrection) {
    auto* fec = link_fec(*link_);
    ASSERT_NE(fec, nullptr);
    EXPECT_EQ(link_->fec_stream(), (FecStreamSetting{FecStreamTag::On, 5}));
    EXPECT_TRUE(fec->state().has_decoder()) << "a dialled link's new stream turned on";
    link_->set_fec_stream({FecStreamTag::Off, 5});
    EXPECT_EQ(fec->state().stream().tag, FecStreamTag::Off);
    const Encoded frame = encode(1, 3000);
    take(frame.datagrams.front());
    EXPECT_EQ(counter(LinkCounter::ignored_datagrams), 1u) << "shards are not taken while the stream is off";
    EXPECT_FALSE(fec->has_open_frames(*link_));
    reset_fec_link(link_, {FecStreamTag::On, 5}, io_.get_executor());  // the same stream: nothing cleared
    take(frame.datagrams.front());
    EXPECT_TRUE(fec->has_open_frames(*link_));
}

TEST_F(ViewerLink, ShardsWithADataShardMissingBecomeTheFrameOnTheLinksChannel) {
    const Encoded frame = encode(3, 5000);
    const PlanBlock& block = frame.plan->blocks[0];
    ASSERT_EQ(frame.plan->block_count, 1);
    const std::size_t parity = frame.datagrams.size() - block.k;
    ASSERT_GE(parity, 1u);
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i < frame.datagrams.size(); ++i) {  // data shard 0 is lost
        take(frame.datagrams[i]);
        bytes += frame.datagrams[i].size();
    }
    EXPECT_EQ(counter(LinkCounter::blocks_completed), 1u);
    EXPECT_EQ(counter(LinkCounter::blocks_recovered), 1u);
    EXPECT_EQ(counter(LinkCounter::shard_bytes), bytes);
    EXPECT_EQ(counter(LinkCounter::ignored_datagrams), parity - 1) << "shards after the k-th are duplicates";

    auto item = link_->frame_records().try_recv();
    ASSERT_TRUE(item.has_value());
    ASSERT_NE(item->record, nullptr);
    auto* rebuilder = link_->fec_hooks()->frame_rebuilder();
    ASSERT_NE(rebuilder, nullptr) << "the frame intake finds the rebuilder through the link";
    auto rebuilt = rebuilder->rebuild(*link_, *item);
    ASSERT_THAT(rebuilt, qm::testing::HoldsValue());
    EXPECT_EQ(rebuilt->header.frame_seq, 3u);
    EXPECT_EQ(Bytes(rebuilt->payload.bytes.begin(), rebuilt->payload.bytes.end()), ft::payload_of(5000));
    EXPECT_EQ(rebuilt->accepted_at, kStart + 1ms) << "the arrival of the first stored shard";
}

TEST_F(ViewerLink, AFullFrameRecordChannelDropsTheRecordAndCountsTheFrameLost) {
    for (std::uint32_t i = 0; i < kFrameRecordCapacity; ++i) {
        ASSERT_TRUE(link_->frame_records_sender().try_send(FrameRecordItem{1000 + i, 1, nullptr}).has_value());
    }
    for (const auto& d : encode(4, 2000).datagrams) take(d);
    EXPECT_EQ(counter(LinkCounter::blocks_completed), 1u);
    EXPECT_EQ(counter(LinkCounter::frames_lost), 1u);
    EXPECT_EQ(link_->frame_records().queued(), kFrameRecordCapacity);
    EXPECT_FALSE(link_fec(*link_)->has_open_frames(*link_));
}

TEST_F(ViewerLink, AContradictingShardIsCountedAndStruckOncePerBlock) {
    const Encoded frame = encode(6, 3000);
    take(frame.datagrams[0]);
    Bytes other = frame.datagrams[1];
    other[8] -= 1;  // m no longer matches the block in progress
    auto* hooks = link_->fec_hooks();
    for (int i = 0; i < 3; ++i) {
        auto shard = proto::decode_video_shard(other);
        ASSERT_THAT(shard, qm::testing::HoldsValue());
        Bytes copy = other;
        EXPECT_EQ(hooks->take_shard(*link_, *shard, std::move(copy), kStart + 2ms), i == 0 ? 1u : 0u);
    }
    EXPECT_EQ(counter(LinkCounter::unexpected_datagrams), 3u);
}

// The serving side on the in-memory pair.
class ServingLink : public ::testing::Test {
  protected:
    void SetUp() override {
        pair_ = p2p::testing::connect_pair(*harness_);
        ASSERT_TRUE(pair_.client && pair_.server);
        link_ = new_media_link(pair_.server, pair_.server->remote_identity(), true, SlotGuard({}, nullptr, 1));
        link_->mark_authenticated();
        link_->set_self(link_);
    }
    std::size_t drain_client() {
        p2p::testing::settle(harness_->io(), 50ms);
        std::size_t n = 0;
        while (auto got = pair_.client->try_recv_datagram()) {
            if (!*got) break;
            ++n;
        }
        return n;
    }
    std::uint64_t counter(LinkCounter which) const { return link_->counters().get(which); }

    std::unique_ptr<p2p::testing::Harness> harness_ = p2p::testing::make_fake_harness();
    p2p::testing::Pair pair_;
    std::shared_ptr<MediaLink> link_;
};

p2p::Task<VideoSendOutcome> send_once(std::shared_ptr<MediaLink> link, Encoded frame, std::uint16_t fec_enabled) {
    auto executor = co_await asio::this_coro::executor;
    reset_fec_link(link, {FecStreamTag::On, 9}, executor);
    const SendParamsAnswer answer = update_link_send_params(link, fec_enabled, 0, executor);
    EXPECT_EQ(answer.usable, fec_enabled);
    auto header = decode_frame(frame.frame);
    SignedFrame signed_frame{std::make_shared<const Bytes>(frame.frame), *header};
    const rt::Instant deadline = rt::clock_for(executor)->now() + 1s;
    co_return co_await send_video_frame(link, std::move(signed_frame), frame.plan, deadline);
}

TEST_F(ServingLink, AFrameGoesAsShardsOnlyWhenTheViewerAskedForErrorCorrection) {
    const Encoded frame = encode(3, 20'000);
    const auto on_stream = p2p::testing::run(harness_->io(), send_once(link_, frame, 0));
    EXPECT_FALSE(on_stream.as_shards);
    EXPECT_EQ(on_stream.stream, FrameSendOutcome::Sent);
    EXPECT_EQ(drain_client(), 0u);

    const auto as_shards = p2p::testing::run(harness_->io(), send_once(link_, frame, 1));
    EXPECT_TRUE(as_shards.as_shards);
    EXPECT_EQ(as_shards.shards, ShardSendOutcome::Sent);
    EXPECT_EQ(drain_client(), frame.datagrams.size());
    std::uint64_t bytes = 0;
    for (const auto& d : frame.datagrams) bytes += d.size();
    EXPECT_EQ(counter(LinkCounter::shard_bytes), bytes);
    EXPECT_EQ(counter(LinkCounter::frame_bytes), frame.frame.size());
    EXPECT_EQ(counter(LinkCounter::blocks_completed), frame.plan->block_count) << "blocks sent";
    EXPECT_EQ(link_->datagrams_sent(), frame.datagrams.size());
    EXPECT_EQ(link_fec(*link_)->state().sent_frames(), 1u);
}

// A link that takes shards and a frame whose plan is missing or was cut from another frame (another number,
// or another length): the plan mismatch is counted and the frame goes whole on a frame stream.
TEST_F(ServingLink, AFrameWithoutItsOwnPlanIsCountedAndGoesOnAStream) {
    const Encoded three = encode(3, 20'000);
    const Encoded four = encode(4, 20'000);
    const Encoded longer = encode(3, 20'001);
    Encoded missing = three;
    missing.plan.reset();
    Encoded other_number = three;
    other_number.plan = four.plan;
    Encoded other_length = three;
    other_length.plan = longer.plan;
    std::uint64_t mismatches = 0;
    for (const auto* frame : {&missing, &other_number, &other_length}) {
        const auto outcome = p2p::testing::run(harness_->io(), send_once(link_, *frame, 1));
        EXPECT_FALSE(outcome.as_shards);
        EXPECT_EQ(outcome.stream, FrameSendOutcome::Sent);
        EXPECT_EQ(link_fec(*link_)->state().plan_mismatches(), ++mismatches);
    }
    EXPECT_EQ(drain_client(), 0u) << "no shard went out";
    EXPECT_EQ(counter(LinkCounter::frame_bytes), 0u);

    // Its own plan goes as shards, and a link that does not take shards counts nothing.
    EXPECT_TRUE(p2p::testing::run(harness_->io(), send_once(link_, three, 1)).as_shards);
    EXPECT_FALSE(p2p::testing::run(harness_->io(), send_once(link_, missing, 0)).as_shards);
    EXPECT_EQ(link_fec(*link_)->state().plan_mismatches(), mismatches);
}

TEST_F(ServingLink, RepairRequestsAreAnsweredFromTheHistoryAndMalformedOnesRaiseTheAnomaly) {
    const Encoded frame = encode(7, 20'000);
    (void)p2p::testing::run(harness_->io(), send_once(link_, frame, 1));
    const std::size_t sent = drain_client();
    const auto now = rt::real_clock()->now();
    const auto request = encode_repair_request(7, 0, 0);
    handle_link_datagram(*link_, nullptr, Bytes(request.begin(), request.end()), now);
    const std::size_t repaired = drain_client();
    EXPECT_GT(repaired, 0u);
    EXPECT_EQ(counter(LinkCounter::repair_requests), 1u);
    EXPECT_GT(counter(LinkCounter::repair_bytes), 0u);
    EXPECT_EQ(link_->datagrams_sent(), sent + repaired);

    Bytes eight(request.begin(), request.end());
    eight.push_back(0);
    handle_link_datagram(*link_, nullptr, eight, now);
    EXPECT_EQ(counter(LinkCounter::unexpected_datagrams), 1u);
    EXPECT_EQ(link_->anomalies()[LinkAnomalyKind::UnexpectedDatagram], 1u);
}

}  // namespace
}  // namespace qm::transport::fec

namespace qm::transport::fec {
namespace {

// The serving side's pacing on the virtual clock: bursts of at most the budget less what the datagram send
// buffer holds, a pause of the drain time of what it holds beyond a third of the budget, and nothing after
// the frame's deadline, whose unsent shards are counted. A run cut short counts as late while a block still
// lacked data shards, and only parity dropped when nothing else was left.
struct PacingCase {
    const char* name;
    std::size_t frame_size;
    std::uint32_t pacing_rate;
    std::size_t queued;  // bytes of other datagrams in the send buffer when the frame starts
    std::chrono::milliseconds deadline;
    ShardSendOutcome outcome;
    std::optional<rt::Duration> took;  // when a run that sent everything ended; none: from the bursts
    std::size_t bursts;                // of a run cut short: the bursts before the deadline
};

// An authenticated serving link on the in-memory pair, on the virtual clock (link is null when no pair connected).
struct PacedServingLink {
    std::unique_ptr<p2p::testing::Harness> harness = p2p::testing::make_fake_harness();
    std::shared_ptr<rt::VirtualClock> clock = harness->use_virtual_clock();
    p2p::testing::Pair pair = p2p::testing::connect_pair(*harness);
    std::shared_ptr<MediaLink> link = pair.server ? authenticated(pair) : nullptr;

    static std::shared_ptr<MediaLink> authenticated(const p2p::testing::Pair& pair) {
        auto link = new_media_link(pair.server, pair.server->remote_identity(), true, SlotGuard({}, nullptr, 1));
        link->mark_authenticated();
        return link;
    }
};

// `queued` bytes of 1,000-byte datagrams go into the send buffer in the same turn as the frame's first burst.
p2p::Task<std::pair<ShardSendOutcome, rt::Duration>> send_paced(std::shared_ptr<MediaLink> link, Encoded frame,
                                                                 std::chrono::milliseconds deadline,
                                                                 std::size_t queued = 0) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    reset_fec_link(link, {FecStreamTag::On, 9}, executor);
    (void)update_link_send_params(link, 1, 0, executor);
    for (std::size_t i = 0; i < queued / 1000; ++i)
        EXPECT_TRUE(link->connection()->send_datagram(std::make_shared<const Bytes>(1000, 0xEE)));
    const rt::Instant start = clock->now();
    const ShardSendOutcome outcome = co_await send_frame_shards(link, frame.plan, 0, start + deadline);
    co_return std::pair{outcome, clock->now() - start};
}

TEST(ShardPacing, BurstsFillTheBudgetAndPausesDrainWhatTheBufferHolds) {
    using namespace std::chrono;
    const PacingCase cases[] = {
        {"an empty buffer: one burst, no pause", 20'000, 80'000'000, 0, 1s, ShardSendOutcome::Sent, 0ms, 0},
        {"600,000 bytes held at 80 Mbit/s: the drain time, 56.7 ms, is capped at 40 ms", 20'000, 80'000'000,
         600'000, 1s, ShardSendOutcome::Sent, 40ms, 0},
        // (200,000 queued + the 32 kept free − 33,333) × 8 / 80 Mbit/s = 16,669.9 us.
        {"200,000 bytes held at 80 Mbit/s: their drain time", 20'000, 80'000'000, 200'000, 1s,
         ShardSendOutcome::Sent, microseconds(16'669), 0},
        {"a held buffer without a rate: 10 ms", 20'000, 0, 600'000, 1s, ShardSendOutcome::Sent, 10ms, 0},
        {"least budget: bursts 10 ms apart", 200'000, 0, 0, 1s, ShardSendOutcome::Sent, std::nullopt, 0},
        {"100 Mbit/s", 200'000, 100'000'000, 0, 1s, ShardSendOutcome::Sent, std::nullopt, 0},
        {"least budget, late", 200'000, 0, 0, 25ms, ShardSendOutcome::Late, std::nullopt, 3},
        {"deadline at the start", 200'000, 0, 0, 0ms, ShardSendOutcome::Late, std::nullopt, 0},
        {"only parity late", 36'000, 0, 0, 5ms, ShardSendOutcome::ParityDropped, std::nullopt, 1},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded frame = encode(2, c.frame_size);
        const std::size_t slot = frame.datagrams.front().size();
        PacedServingLink serving;
        ASSERT_TRUE(serving.link);
        auto& [harness, clock, pair, link] = serving;
        link->set_pacing_rate(c.pacing_rate);
        const auto [outcome, took] =
            p2p::testing::run(harness->io(), send_paced(link, frame, c.deadline, c.queued));
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(link_fec(*link)->state().sent_frames(), 1u) << "recorded for repairs, late or not";
        EXPECT_EQ(pair.server->stats().datagrams_evicted, 0u) << "no burst pushed an older datagram out";
        // A burst into an empty buffer (which counts the 32 bytes kept free as held) takes this many shards.
        const std::size_t per_burst = (burst_budget(c.pacing_rate) - kDatagramSendSlack) / slot;
        const std::size_t sent = link->datagrams_sent();  // the queued ones went past the link
        if (c.outcome != ShardSendOutcome::Sent) {
            EXPECT_EQ(sent, c.bursts * per_burst) << "datagrams sent before the deadline";
            EXPECT_EQ(link->counters().get(LinkCounter::shards_late), frame.datagrams.size() - sent);
            EXPECT_EQ(took, c.deadline);
            if (c.outcome == ShardSendOutcome::ParityDropped) {
                ASSERT_EQ(frame.plan->block_count, 1) << "the fixture: one block whose data fits one burst";
                EXPECT_LE(frame.plan->blocks[0].k, sent);
                EXPECT_LT(sent, frame.datagrams.size());
            }
            continue;
        }
        EXPECT_EQ(sent, frame.datagrams.size());
        std::uint64_t bytes = 0;
        for (const auto& d : frame.datagrams) bytes += d.size();
        EXPECT_EQ(link->counters().get(LinkCounter::shard_bytes), bytes);
        EXPECT_EQ(link->counters().get(LinkCounter::shards_late), 0u);
        if (c.took) {
            EXPECT_EQ(took, *c.took);
        } else if (c.pacing_rate == 0) {
            const std::size_t bursts = (frame.datagrams.size() + per_burst - 1) / per_burst;
            EXPECT_EQ(took, (bursts - 1) * 10ms) << "the last of " << bursts << " bursts";
        }
    }
}

// The shards a frame went out in are the base of its repair budget: small repairs of it are answered.
TEST(ShardPacing, TheSentShardsMakeTheRepairBudget) {
    const Encoded frame = encode(8, 20'000);
    PacedServingLink serving;
    ASSERT_TRUE(serving.link);
    auto& [harness, clock, pair, link] = serving;
    const auto [outcome, took] = p2p::testing::run(harness->io(), send_paced(link, frame, 1s));
    ASSERT_EQ(outcome, ShardSendOutcome::Sent);
    const std::uint64_t sent = link->datagrams_sent();
    // Each request asks for two shards (about 2 KB), within a quarter of the 22 shards sent (about 24 KB).
    const auto request = encode_repair_request(8, 0, static_cast<std::uint8_t>(frame.plan->blocks[0].k - 1));
    for (int i = 0; i < 2; ++i) handle_link_datagram(*link, nullptr, Bytes(request.begin(), request.end()), clock->now());
    EXPECT_EQ(link->counters().get(LinkCounter::repair_requests), 2u);
    EXPECT_EQ(link->counters().get(LinkCounter::repair_refusals), 0u);
    EXPECT_EQ(link->datagrams_sent(), sent + 4);
}

}  // namespace
}  // namespace qm::transport::fec
