/*
 * Checks the sending half: a frame is split into blocks, given parity and laid out as datagrams in
 * one pooled buffer, and a cursor then hands out the shards for a viewer with a given loss. The
 * encoding loss decides how much parity exists, the viewer's loss how much of it is sent. Plan
 * geometry is compared with the number, size and content of the shards walked out. The remaining
 * tests cover the history of sent frames, with its limits on age, blocks and bytes, and the
 * conditions for sending at all.
 */
#include "transport/fec/send.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "proto/video_shard.hpp"
#include "support/expected_matchers.hpp"
#include "transport/fec/parity_table.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;

// The generator's sequence is fixed by the standard, so a seed gives the same frame on every run
// and platform.
std::vector<std::uint8_t> frame_of(std::size_t length, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> frame(length);
    std::mt19937 rng(seed);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    return frame;
}

class FecSend : public ::testing::Test {
  protected:
    // Loss is in per mille. It is passed as a list of one because the encoder takes the losses of
    // all viewers of the frame.
    std::optional<FecBlockPlan> encode(std::size_t length, std::uint16_t loss, std::uint32_t id = 7) {
        const auto frame = frame_of(length);
        const std::uint16_t losses[] = {loss};
        return encode_frame_shards(frame, id, losses, *encoder, pool);
    }
    // The cursor wants a shared plan, so the plan is copied, but the copy still refers to the same
    // datagram bytes. The pointer checks on walked shards depend on that.
    std::vector<SharedBuffer> walk(const FecBlockPlan& plan, std::uint16_t loss) {
        FecCursor cursor{std::make_shared<const FecBlockPlan>(plan), loss, 0, 0};
        std::vector<SharedBuffer> out;
        while (auto d = next_fec_shard(cursor)) out.push_back(*d);
        return out;
    }

    std::unique_ptr<ErasureCoder> encoder = std::move(*create_fec_encoder());
    std::shared_ptr<BufferPool> pool = BufferPool::create();
};

TEST_F(FecSend, TheSmallestFrameIsOneShardWithFiveParity) {
    const auto plan = encode(93, 0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->block_count, 1);
    EXPECT_EQ(plan->shard_len, 94);
    EXPECT_EQ(plan->last_len, 93);
    EXPECT_EQ(plan->blocks[0], (PlanBlock{0, 0, 1, 5}));
    const auto at_zero = walk(*plan, 0);
    ASSERT_EQ(at_zero.size(), 2u);
    // The data shard leaves without its padding, 16 + 93 bytes, while a parity shard covers the
    // padded length, 16 + 94.
    EXPECT_EQ(at_zero[0].size(), 109u);
    EXPECT_EQ(at_zero[1].size(), 110u);
    EXPECT_EQ(walk(*plan, 11).size(), 3u);
    // Every datagram decodes as a valid shard of this frame.
    for (const auto& d : walk(*plan, 300)) EXPECT_THAT(proto::decode_video_shard(d.bytes()), qm::testing::HoldsValue());
}

// The largest frame is 4 * 218 * 1084 = 945,248 bytes. With four blocks already in use, it cannot
// be split further to make room for parity.
TEST_F(FecSend, TheLargestFrameFillsFourFullBlocksUntilTheLossNeedsMoreThanFits) {
    const auto plan = encode(proto::kMaxShardedFrame, 67);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->block_count, 4);
    for (std::uint32_t b = 0; b < 4; ++b) {
        EXPECT_EQ(plan->blocks[b].k, 218);
        EXPECT_EQ(plan->blocks[b].m, 37);
    }
    // At 67 per mille a block sends 218 + 33 = 251 shards, the most it may need. One per mille
    // more and there is no plan at all.
    EXPECT_EQ(walk(*plan, 67).size(), 4u * (218 + 33));
    EXPECT_FALSE(encode(proto::kMaxShardedFrame, 68));
}

TEST_F(FecSend, BlockCountGrowsWhenOneBlockWouldHoldMoreThan251Shards) {
    // 200 data shards of 1084 bytes: 200 + 30 fits one block at loss 0; at 300 per mille 200 + 60 does not.
    const std::size_t length = 200 * 1084;
    const auto calm = encode(length, 0);
    const auto lossy = encode(length, 300);
    ASSERT_TRUE(calm && lossy);
    EXPECT_EQ(calm->block_count, 1);
    EXPECT_EQ(lossy->block_count, 2);
    EXPECT_EQ(lossy->blocks[0].k + lossy->blocks[1].k, 200);
    // The second block's slots start right behind all slots of the first, parity included, so
    // blocks never overlap in the buffer.
    EXPECT_EQ(lossy->blocks[1].base, lossy->blocks[0].k + lossy->blocks[0].m);
}

TEST_F(FecSend, AViewerAboveTheEncodingLossGetsAtMostTheEncodedParity) {
    const auto plan = encode(20'000, 0);
    ASSERT_TRUE(plan);
    const PlanBlock& b = plan->blocks[0];
    // A loss of 1000 per mille is treated as 300, and the result is then limited to the parity the
    // plan holds.
    EXPECT_EQ(walk(*plan, 1000).size(), std::size_t{b.k} + std::min(b.m, parity_for(b.k, 300)));
    EXPECT_LE(walk(*plan, 1000).size(), std::size_t{b.k} + b.m);
    // Encoded at loss 0, the largest frame's blocks carry 37 parity shards; a viewer at 300 per mille would
    // need 66 of them and gets the 37 of every block.
    const auto largest = encode(proto::kMaxShardedFrame, 0);
    ASSERT_TRUE(largest);
    ASSERT_LT(largest->blocks[0].m, parity_for(218, 300));
    EXPECT_EQ(walk(*largest, 300).size(), 4u * (218 + 37));
}

TEST_F(FecSend, DataShardsCarryTheFrameAndSlicesShareTheOneBuffer) {
    const auto frame = frame_of(5'000, 9);
    // Two viewers with different losses share this one plan; each walks it with a loss of its own.
    const std::uint16_t losses[] = {20, 5};
    const auto plan = encode_frame_shards(frame, 3, losses, *encoder, pool);
    ASSERT_TRUE(plan);
    std::vector<std::uint8_t> joined;
    for (const auto& d : walk(*plan, 0)) {
        const auto shard = proto::decode_video_shard(d.bytes());
        ASSERT_THAT(shard, qm::testing::HoldsValue());
        EXPECT_EQ(shard->header.frame_id, 3u);
        // Even at loss 0 every data shard is sent, in frame order, so joining the payloads with
        // index below k gives back the frame. Parity shards are left out.
        if (shard->header.index < shard->header.k) joined.insert(joined.end(), shard->payload.begin(), shard->payload.end());
        EXPECT_GE(d.data(), plan->datagrams.data());
        EXPECT_LE(d.data() + d.size(), plan->datagrams.data() + plan->datagrams.size());
    }
    EXPECT_EQ(joined, frame);
}

// The padding byte matters although it is not sent with the data shard: parity covers all 94
// bytes, and a receiver has just 93 of them. A stale value there would make the parity disagree
// with what the receiver fills in.
TEST_F(FecSend, ARecycledBufferLeaksNoOldBytesIntoTheShards) {
    // A small buffer full of old bytes comes back for the next small frame: every slot is written afresh.
    auto dirty = pool->take(60'000);
    ASSERT_TRUE(dirty);
    std::fill(dirty->begin(), dirty->end(), 0xCC);
    pool->give_back(std::move(*dirty));
    const auto frame = frame_of(93, 4);
    const std::uint16_t losses[] = {0};
    const auto plan = encode_frame_shards(frame, 2, losses, *encoder, pool);
    ASSERT_TRUE(plan);
    // The data shard's padding byte (94 - 93) is zero, not the old 0xCC.
    EXPECT_EQ(plan->datagrams.bytes()[16 + 93], 0);
}

TEST_F(FecSend, NoPlanWithoutViewersOrOutsideTheGeometryOrWithoutABuffer) {
    const auto frame = frame_of(5'000);
    // An empty list of losses means no viewer, so there is nobody to encode for.
    EXPECT_FALSE(encode_frame_shards(frame, 1, {}, *encoder, pool));
    EXPECT_FALSE(encode(92, 0));
    EXPECT_FALSE(encode(proto::kMaxShardedFrame + 1, 0));
    // A held plan keeps its pooled buffer in use. Dropping one plan returns its buffer, and the
    // next large frame can be encoded again.
    std::vector<FecBlockPlan> held;
    for (int i = 0; i < 4; ++i) held.push_back(*encode(900'000, 0));
    EXPECT_FALSE(encode(900'000, 0));  // four large buffers are out
    held.pop_back();
    EXPECT_TRUE(encode(900'000, 0));
}

FecBlockPlan plan_of(std::uint32_t id, std::uint8_t blocks, std::size_t bytes) {
    FecBlockPlan plan;
    plan.frame_id = id;
    plan.block_count = blocks;
    plan.datagrams = SharedBuffer::from_vector(std::vector<std::uint8_t>(bytes));
    for (std::uint8_t b = 0; b < blocks; ++b) plan.blocks[b] = PlanBlock{0, 0, 10, 7};
    return plan;
}

// A frame leaves the history when its deadline is reached, not just passed: it is there at 699 ms
// and gone at 700 ms.
TEST(SentFrameHistory, KeepsFramesForTheirLifetimeWithinItsLimits) {
    const Instant t0{};
    SentFrameHistory history(t0);
    history.record(plan_of(1, 4, 1'000), 0, t0);
    EXPECT_EQ(history.find(1)->deadline, t0 + 700ms);
    EXPECT_EQ(history.find(1)->sent_parity, (std::array<std::uint8_t, 4>{2, 2, 2, 2}));
    history.purge(t0 + 699ms);
    EXPECT_EQ(history.size(), 1u);
    history.purge(t0 + 700ms);
    EXPECT_EQ(history.size(), 0u);
    EXPECT_EQ(history.sent_blocks(), 0u);
    // The newest id outlives the frame itself, so a late request for a purged frame can still be
    // told from one for a frame never sent.
    EXPECT_EQ(history.newest_sent_frame(), 1u);

    // 33 * 4 = 132 blocks are over the limit of 128, and dropping the oldest frame is enough to
    // get back to it.
    for (std::uint32_t id = 10; id < 43; ++id) history.record(plan_of(id, 4, 100), 0, t0 + 1s);
    EXPECT_EQ(history.sent_blocks(), 128u);  // 33 frames of 4 blocks: the first went
    EXPECT_EQ(history.find(10), nullptr);
    EXPECT_NE(history.find(11), nullptr);

    // The new frame pushes out all others but is itself kept, so the byte cap can be exceeded by a
    // single frame.
    history.record(plan_of(5, 1, kMaxHistoryBytes + 1), 0, t0 + 1s);  // alone above the byte cap
    EXPECT_EQ(history.size(), 1u);
    EXPECT_EQ(history.sent_bytes(), kMaxHistoryBytes + 1);
    EXPECT_EQ(history.newest_sent_frame(), 42u);  // an older id does not move it back

    // Unlike a purge, a reset also forgets the newest id and restarts the history's age.
    history.reset(t0 + 2s);
    EXPECT_EQ(history.size(), 0u);
    EXPECT_FALSE(history.newest_sent_frame());
    EXPECT_EQ(history.started_at(), t0 + 2s);
}

// Each false case spoils one condition alone. A missing value is refused just like 1099, one below
// the limit.
TEST(FecSendUsable, NeedsEveryCondition) {
    EXPECT_TRUE(fec_send_usable(1, 1100, true, true));
    EXPECT_FALSE(fec_send_usable(0, 1100, true, true));
    EXPECT_FALSE(fec_send_usable(1, 1099, true, true));
    EXPECT_FALSE(fec_send_usable(1, std::nullopt, true, true));
    EXPECT_FALSE(fec_send_usable(1, 1200, false, true));
    EXPECT_FALSE(fec_send_usable(1, 1200, true, false));
}

}  // namespace
}  // namespace qm::transport::fec
