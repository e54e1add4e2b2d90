/*
 * Turns finished frame records back into frame bytes, and checks that records with broken geometry
 * are refused with the right error. The fixture encodes a frame, feeds a chosen part of its shards
 * through a real receiver and takes the finished record out of the sink, so a test can rebuild it
 * or damage it first. decode_frame_blocks works on a record the caller keeps, while
 * rebuild_fec_frame takes the record over and returns a view of its buffer.
 */
#include "transport/fec/rebuild.hpp"

#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/fec/fec_fixtures.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;
using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;

const Instant t0 = Instant{} + 1h;

class FecRebuild : public ::testing::Test {
  protected:
    // The record of a frame fed with the shards `keep` lets through.
    FrameRecord record_of(const testing::EncodedFrame& frame, const std::function<bool(const proto::VideoShard&)>& keep) {
        for (const auto& shard : frame.shards) {
            if (keep(shard)) receiver.intake_shard(shard.header, shard.payload, t0, std::nullopt, sink);
        }
        // The record is moved out of the sink below, so the next call in the same test again
        // expects exactly one.
        EXPECT_EQ(sink.complete.size(), 1u);
        FrameRecord record = std::move(sink.complete.front());
        sink.complete.pop_front();
        return record;
    }

    // This one coder both encodes the test frames and rebuilds them.
    std::unique_ptr<ErasureCoder> coder = std::move(*create_fec_decoder());
    std::shared_ptr<BufferPool> pool = BufferPool::create();
    testing::ScriptedGate gate;
    // The gate and the counters must be declared before the receiver, which is constructed from
    // them.
    FecReceiveCounters counters;
    FecReceiver receiver{t0, gate, counters};
    testing::RecordingSink sink;
};

TEST_F(FecRebuild, TheSmallestFrameComesBackFromParityAloneAndAShorterOneIsRefused) {
    const auto frame = testing::encode_frame(*coder, pool, 93, 1);
    // With k = 1 the only data shard has index 0, so index 1 is the first parity shard and has to
    // be enough by itself.
    auto record = record_of(frame, [](const proto::VideoShard& s) { return s.header.index == 1; });
    auto rebuilt = rebuild_fec_frame(std::move(record), coder.get());
    ASSERT_THAT(rebuilt, HoldsValue());
    EXPECT_EQ(rebuilt->to_vec(), frame.bytes);

    FrameRecord short_record;
    short_record.frame_len = 92;
    short_record.block_count = 1;
    short_record.frame_buffer.bytes().assign(94, 1);
    EXPECT_THAT(rebuild_fec_frame(std::move(short_record), coder.get()), HoldsError(RebuildRefusal::NotValid));
}

TEST_F(FecRebuild, TheLastDataShardIsZeroPaddedEvenInARecycledBuffer) {
    // The spare buffer is full of 0xCC, so a pad byte that nobody wrote shows as 0xCC instead of
    // being zero by luck. The 93 bytes travel in a 94-byte shard, which makes byte 93 the padding.
    receiver.reassembly().frame_pool()->give_back(std::vector<std::uint8_t>(300, 0xCC));
    const auto frame = testing::encode_frame(*coder, pool, 93, 2);
    const auto record = record_of(frame, [](const proto::VideoShard& s) { return s.header.index == 0; });
    ASSERT_EQ(record.frame_buffer.bytes().size(), 94u);
    EXPECT_EQ(record.frame_buffer.bytes()[93], 0);
}

TEST_F(FecRebuild, RecordsThatBreakTheirGeometryFailTheFrame) {
    const auto frame = testing::encode_frame(*coder, pool, 20'000, 3);
    const std::uint8_t k = frame.plan.blocks[0].k;
    // Data shard 0 is dropped and the first parity shard, index k, takes its place: exactly k
    // shards, so the block is complete but needs a decode.
    const auto lossy = [&](const proto::VideoShard& s) { return s.header.index != 0 && s.header.index <= k; };

    auto below_k = record_of(frame, lossy);
    // Parity indices run from k to k + m - 1, so k - 1 names a data shard; the next case uses k +
    // m, one past the end.
    below_k.blocks[0].parity_indices[0] = k - 1;
    EXPECT_THAT(decode_frame_blocks(below_k, coder.get()), HoldsError(FecError::BadBlock));

    // The frame is already finished for this receiver, so without the clear its shards would count
    // as stale and yield no second record.
    receiver.clear();
    auto beyond = record_of(frame, lossy);
    beyond.blocks[0].parity_indices[0] = static_cast<std::uint8_t>(k + beyond.blocks[0].m);
    EXPECT_THAT(decode_frame_blocks(beyond, coder.get()), HoldsError(FecError::BadBlock));

    receiver.clear();
    auto no_decoder = record_of(frame, lossy);
    EXPECT_THAT(decode_frame_blocks(no_decoder, nullptr), HoldsError(FecError::NoDecoder));
    EXPECT_THAT(rebuild_fec_frame(std::move(no_decoder), nullptr), HoldsError(RebuildRefusal::NotRebuilt));

    receiver.clear();
    auto cut = record_of(frame, lossy);
    cut.frame_buffer.bytes().resize(100);
    EXPECT_THAT(decode_frame_blocks(cut, coder.get()), HoldsError(FecError::OutsideBuffer));

    receiver.clear();
    auto odd = record_of(frame, lossy);
    odd.shard_len -= 1;
    EXPECT_THAT(decode_frame_blocks(odd, coder.get()), HoldsError(FecError::BadBlock));
}

TEST_F(FecRebuild, BuffersGoBackToTheirPoolsWithTheLastView) {
    const auto frame = testing::encode_frame(*coder, pool, 5'000, 4);
    auto record = record_of(frame, [](const proto::VideoShard& s) { return s.header.index < s.header.k; });
    auto view = rebuild_fec_frame(std::move(record), nullptr);
    ASSERT_THAT(view, HoldsValue());
    const auto frames_pool = receiver.reassembly().frame_pool();
    const std::size_t before = frames_pool->spares();
    // The slice shares the buffer with the view, so the buffer can return to the pool only after
    // both are dropped.
    SharedBuffer payload = view->slice(92, view->size() - 92);
    *view = {};
    EXPECT_EQ(frames_pool->spares(), before);
    EXPECT_EQ(payload.to_vec(), std::vector<std::uint8_t>(frame.bytes.begin() + 92, frame.bytes.end()));
    payload = {};
    EXPECT_EQ(frames_pool->spares(), before + 1);
    // A pool keeps at most 16 spares; the rest are freed.
    for (int i = 0; i < 20; ++i) frames_pool->give_back(std::vector<std::uint8_t>(8));
    EXPECT_EQ(frames_pool->spares(), kShardPoolSpares);
}

}  // namespace
}  // namespace qm::transport::fec
