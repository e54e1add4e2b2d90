// ISA-L's own encoding of a frame's block shapes, laid out for a baseline: each block's Cauchy tables built
// once and its shards contiguous, so a loop over ec_encode_data measures the erasure code and nothing else.
#pragma once

#include <isa-l/erasure_code.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::bench {

struct RawErasureBlock {
    int k{0}, m{0};
    std::vector<std::uint8_t> tables;
    std::vector<std::uint8_t*> data, parity;
    std::vector<std::vector<std::uint8_t>> storage;
};

// One block for each of the plan's first `block_count` blocks (each with `k` and `m`), shards of
// `shard_len` bytes.
template <class Plan>
std::vector<RawErasureBlock> raw_erasure_blocks(const Plan& plan) {
    std::vector<RawErasureBlock> blocks(plan.block_count);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        RawErasureBlock& block = blocks[b];
        block.k = plan.blocks[b].k;
        block.m = plan.blocks[b].m;
        std::vector<std::uint8_t> matrix(std::size_t(block.k + block.m) * block.k);
        gf_gen_cauchy1_matrix(matrix.data(), block.k + block.m, block.k);
        block.tables.resize(std::size_t(32) * block.k * block.m);
        ec_init_tables(block.k, block.m, matrix.data() + std::size_t(block.k) * block.k, block.tables.data());
        block.storage.assign(std::size_t(block.k + block.m), std::vector<std::uint8_t>(plan.shard_len, 7));
        for (int i = 0; i < block.k; ++i) block.data.push_back(block.storage[i].data());
        for (int i = 0; i < block.m; ++i) block.parity.push_back(block.storage[block.k + i].data());
    }
    return blocks;
}

// Encodes every block's parity once.
inline void encode_raw_erasure_blocks(std::vector<RawErasureBlock>& blocks, std::size_t shard_len) {
    for (RawErasureBlock& block : blocks) {
        ec_encode_data(static_cast<int>(shard_len), block.k, block.m, block.tables.data(), block.data.data(),
                       block.parity.data());
    }
}

}  // namespace qm::bench
