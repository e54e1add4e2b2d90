// Video shard datagrams: the header checks, the geometry behind them and the exact payload length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/video_shard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::span<const std::uint8_t> bytes(data, size);
    auto shard = decode_video_shard(bytes);
    if (!shard) return 0;
    // A header that decoded writes back to the same 16 bytes, and its payload lies within its block.
    auto header = encode_video_shard_header(shard->header);
    if (!header || !std::ranges::equal(*header, bytes.first(kVideoShardHeaderSize))) __builtin_trap();
    const auto geometry = video_shard_geometry(shard->header.frame_len);
    if (!geometry) __builtin_trap();
    const auto block = block_geometry(*geometry, shard->header.blocks, shard->header.block);
    if (!block) __builtin_trap();
    if (shard->header.index < shard->header.k) {
        const std::uint64_t start =
            std::uint64_t{block->offset} + std::uint64_t{shard->header.index} * geometry->shard_len;
        if (start + shard->payload.size() > block->end) __builtin_trap();
    } else if (shard->payload.size() != geometry->shard_len) {
        __builtin_trap();
    }
    return 0;
}
