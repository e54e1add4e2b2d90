/*
 * Checks that a block of data and parity shards survives the loss of as many shards as it has
 * parity. Blocks are filled with seeded random bytes and encoded, some shards are withheld, and
 * the rebuilt data is compared with the original byte by byte. Small shapes go through every loss
 * pattern, large ones through random losses. The remaining tests cover refused input and the reuse
 * of coding tables, for which the coder must be kept across calls.
 */
#include "transport/fec/erasure_coder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "support/expected_matchers.hpp"
#include "transport/fec/parity_table.hpp"

namespace qm::transport::fec {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;

// One encoded block: k data shards then m parity shards, each shard_len bytes.
struct Block {
    BlockShape shape;
    std::vector<std::vector<std::uint8_t>> shards;
};

Block encoded_block(ErasureCoder& coder, BlockShape shape, std::mt19937& rng) {
    Block block{shape, {}};
    // All shards get their full size before any pointer is taken, so the pointers handed to the
    // coder stay valid.
    block.shards.assign(std::size_t{shape.k} + shape.m, std::vector<std::uint8_t>(shape.shard_len));
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint8_t*> parity;
    for (std::size_t j = 0; j < shape.k; ++j) {
        for (auto& byte : block.shards[j]) byte = static_cast<std::uint8_t>(rng());
        data.push_back(block.shards[j].data());
    }
    for (std::size_t r = 0; r < shape.m; ++r) parity.push_back(block.shards[shape.k + r].data());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_THAT(coder.encode(shape, data, parity), HoldsValue());
    return block;
}

// Loses the shards in `lost` (indices over the whole block), rebuilds from the rest, and tells whether the
// data came back exactly.
bool rebuilds_exactly(ErasureCoder& coder, const Block& block, const std::vector<std::uint32_t>& lost) {
    const std::uint32_t k = block.shape.k;
    // Works on a copy, so that the block stays whole for the comparison and for the next loss
    // pattern.
    std::vector<std::vector<std::uint8_t>> data(block.shards.begin(), block.shards.begin() + k);
    std::vector<std::uint8_t*> slots;
    // A plain array, since std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool. Only the first k entries are set and passed on.
    bool present[kMaxBlockShards];
    std::fill(present, present + k, true);
    for (auto& shard : data) slots.push_back(shard.data());
    std::vector<ParityShard> parity;
    for (std::uint32_t r = 0; r < block.shape.m; ++r) {
        // Parity shards are numbered from 0 within the parity, but `lost` counts over the whole
        // block. With k = 5, a lost index of 6 leaves out parity shard 1.
        if (std::find(lost.begin(), lost.end(), k + r) == lost.end()) {
            parity.push_back({static_cast<std::uint8_t>(r), block.shards[k + r].data()});
        }
    }
    for (std::uint32_t i : lost) {
        if (i < k) {
            present[i] = false;
            // Overwrites the lost shard, so that a rebuild which writes nothing cannot pass on the
            // old bytes.
            std::fill(data[i].begin(), data[i].end(), 0xEE);
        }
    }
    auto result = coder.rebuild(block.shape, slots, std::span<const bool>(present, k), parity);
    if (!result) return false;
    for (std::uint32_t j = 0; j < k; ++j) {
        if (data[j] != block.shards[j]) return false;
    }
    return true;
}

// Every pattern of up to m erasures, over all k + m shards, for small shapes.
void for_each_erasure(std::uint32_t n, std::uint32_t most, std::vector<std::uint32_t>& chosen, std::uint32_t from,
                      const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
    // Visiting before the size check includes the empty pattern and every shorter one, not just
    // those of full size.
    visit(chosen);
    if (chosen.size() == most) return;
    for (std::uint32_t i = from; i < n; ++i) {
        chosen.push_back(i);
        // Going on from i + 1 keeps the indices rising, so each set comes up once. For n = 2 and
        // most = 1 the visits are {}, {0} and {1}.
        for_each_erasure(n, most, chosen, i + 1, visit);
        chosen.pop_back();
    }
}

TEST(ErasureCoder, EveryErasurePatternUpToTheParityCountRebuildsExactly) {
    ErasureCoder coder;
    std::mt19937 rng(7);
    // The number of patterns grows fast, which keeps these shapes small: {2, 3} has 1 + 5 + 10 +
    // 10 = 26, and {10, 7} already has 41226.
    const BlockShape shapes[] = {{1, 1, 2}, {1, 6, 94}, {2, 3, 16}, {5, 4, 10}, {7, 5, 64}, {10, 7, 30}};
    for (const BlockShape shape : shapes) {
        const Block block = encoded_block(coder, shape, rng);
        std::vector<std::uint32_t> chosen;
        std::size_t patterns = 0;
        for_each_erasure(shape.k + shape.m, shape.m, chosen, 0, [&](const std::vector<std::uint32_t>& lost) {
            ++patterns;
            // A failed ASSERT leaves only this lambda, so the remaining patterns are still tried
            // and reported.
            ASSERT_TRUE(rebuilds_exactly(coder, block, lost))
                << "k=" << int(shape.k) << " m=" << int(shape.m) << " lost " << ::testing::PrintToString(lost);
        });
        EXPECT_GT(patterns, 1u);
    }
}

TEST(ErasureCoder, RandomShapesAndLossesRebuildExactly) {
    ErasureCoder coder;
    std::mt19937 rng(2024);
    for (int round = 0; round < 60; ++round) {
        const auto k = static_cast<std::uint8_t>(1 + rng() % kMaxBlockData);
        // The limit on parity depends on k, so k has to be drawn first.
        const auto m = static_cast<std::uint8_t>(1 + rng() % max_parity_for(k));
        // Yields even lengths only: with a limit of 1084 the remainder runs from 0 to 541, giving
        // 2 to 1084.
        const auto len = static_cast<std::uint16_t>(2 * (1 + rng() % (kMaxShardLen / 2)));
        const Block block = encoded_block(coder, {k, m, len}, rng);
        // Lose exactly m shards, chosen at random over the whole block.
        std::vector<std::uint32_t> all(std::size_t{k} + m);
        std::iota(all.begin(), all.end(), 0u);
        std::shuffle(all.begin(), all.end(), rng);
        // This leaves exactly k shards, the fewest from which the data can be rebuilt.
        std::vector<std::uint32_t> lost(all.begin(), all.begin() + m);
        ASSERT_TRUE(rebuilds_exactly(coder, block, lost)) << "k=" << int(k) << " m=" << int(m) << " len=" << len;
    }
}

TEST(ErasureCoder, RefusesShapesOutsideTheGeometry) {
    struct Case {
        const char* what;
        BlockShape shape;
    };
    // Each case breaks a single rule. For k = 10 seven parity shards are allowed, so eight is the
    // first count refused.
    const Case cases[] = {
        {"no data shards", {0, 1, 2}},           {"k above 218", {219, 1, 2}},
        {"no parity", {10, 0, 2}},               {"m above max_parity_for", {10, 8, 2}},
        {"odd shard length", {10, 2, 1083}},     {"shard length 0", {10, 2, 0}},
        {"shard length above 1084", {10, 2, 1086}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(check_block_shape(c.shape), HoldsError(FecError::BadShape)) << c.what;
    }
    // Both shapes sit on the upper edge with 255 shards in total: 218 + 37 and 170 + 85.
    EXPECT_THAT(check_block_shape({218, 37, 1084}), HoldsValue());
    EXPECT_THAT(check_block_shape({170, 85, 2}), HoldsValue());
}

TEST(ErasureCoder, RebuildRefusesBadParityAndTooFewShards) {
    ErasureCoder coder;
    std::mt19937 rng(3);
    const BlockShape shape{4, 2, 8};
    const Block block = encoded_block(coder, shape, rng);
    std::vector<std::vector<std::uint8_t>> data(block.shards.begin(), block.shards.begin() + 4);
    std::vector<std::uint8_t*> slots;
    for (auto& d : data) slots.push_back(d.data());
    // Data shards 1 and 2 count as missing, so a rebuild needs two different parity shards.
    const bool two_missing[4] = {true, false, false, true};
    const ParityShard p0{0, block.shards[4].data()};
    const ParityShard p1{1, block.shards[5].data()};
    const ParityShard beyond{2, block.shards[5].data()};

    const std::vector<ParityShard> only_one{p0};
    EXPECT_THAT(coder.rebuild(shape, slots, two_missing, only_one), HoldsError(FecError::TooFewShards));
    // Two entries satisfy a bare count, so the repeat has to be noticed by its index.
    const std::vector<ParityShard> twice{p0, p0};
    EXPECT_THAT(coder.rebuild(shape, slots, two_missing, twice), HoldsError(FecError::DuplicateShard));
    // With m = 2 the valid parity indices are 0 and 1.
    const std::vector<ParityShard> outside{p0, beyond};
    EXPECT_THAT(coder.rebuild(shape, slots, two_missing, outside), HoldsError(FecError::BadIndex));
    // Parity given in another order than its indices still rebuilds.
    const std::vector<ParityShard> reversed{p1, p0};
    EXPECT_THAT(coder.rebuild(shape, slots, two_missing, reversed), HoldsValue());
    EXPECT_EQ(data[1], block.shards[1]);
    EXPECT_EQ(data[2], block.shards[2]);
}

TEST(ErasureCoder, RepeatedShapesBuildTheirTablesOnce) {
    ErasureCoder coder;
    std::mt19937 rng(5);
    encoded_block(coder, {218, 37, 1084}, rng);
    encoded_block(coder, {218, 10, 1084}, rng);  // a prefix of the rows already built
    encoded_block(coder, {95, 20, 1084}, rng);
    encoded_block(coder, {218, 37, 64}, rng);    // the shard length is not part of the tables
    // One build for k = 218 and one for k = 95; the other two calls find what they need.
    EXPECT_EQ(coder.tables_built(), 2u);
    // More values of k than the cache holds push out the least recently used one.
    for (std::uint8_t k = 1; k <= ErasureCoder::kCachedShapes; ++k) encoded_block(coder, {k, 1, 2}, rng);
    // The loop used as many newer values of k as the cache holds, so the tables for 218 are gone
    // and the next call must build them again.
    const auto before = coder.tables_built();
    encoded_block(coder, {218, 37, 2}, rng);
    EXPECT_EQ(coder.tables_built(), before + 1);
}

}  // namespace
}  // namespace qm::transport::fec
