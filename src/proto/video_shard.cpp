/*
 * Works out how a frame splits into blocks of data shards, and encodes, checks and decodes the
 * header in front of each shard. video_shard_geometry derives the shard size and the permitted
 * block counts from the frame length, and block_geometry places one block within that split.
 * Encoder and decoder both pass through check_header, which recomputes the geometry and refuses a
 * header that disagrees with it. The decoder then uses the result to demand the exact payload
 * length. No state is kept between calls.
 */
#include "proto/video_shard.hpp"

#include "proto/reader.hpp"

namespace qm::proto {

namespace {

// Rounds up. b must not be zero and a + b - 1 must fit in 32 bits.
constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) noexcept {
    return (a + b - 1) / b;
}

// A Reed–Solomon block over GF(2^8) holds at most 255 shards; one is kept spare.
constexpr std::uint32_t kMaxBlockShards = 251;

struct BlockCount {
    std::uint8_t blocks;
    bool feasible;
};

// The fewest blocks (up to 4) in which every block of data shards plus `percent` parity fits.
BlockCount blocks_for_parity(std::uint32_t data_shards, std::uint32_t percent) noexcept {
    // Counts are tried from one upward, judged by the largest block. For 200 data shards, 15
    // percent gives 200 + 30 = 230 and one block is enough; 30 percent gives 260, above 251, so
    // two blocks of 100 + 30 are chosen.
    for (std::uint32_t b = 1; b <= kMaxFrameBlocks; ++b) {
        const std::uint32_t k = ceil_div(data_shards, b);
        if (k + ceil_div(k * percent, 100) <= kMaxBlockShards) return {static_cast<std::uint8_t>(b), true};
    }
    return {static_cast<std::uint8_t>(kMaxFrameBlocks), false};
}

}  // namespace

ProtoResult<ShardGeometry> video_shard_geometry(std::uint32_t frame_len) noexcept {
    if (frame_len < kMinShardedFrame || frame_len > kMaxShardedFrame) {
        return std::unexpected(ProtoError::invalid_value("VideoShard frame_len"));
    }
    const std::uint32_t shards_needed = ceil_div(frame_len, kMaxShardData);
    // Spreads the frame evenly instead of filling shards to the maximum. A 1085-byte frame needs 2
    // shards, so 543 bytes each, made even as 544. kMaxShardData is even itself, so the rounding
    // cannot pass it.
    std::uint32_t shard_len = ceil_div(frame_len, shards_needed);
    shard_len += shard_len & 1;
    const std::uint32_t data_shards = ceil_div(frame_len, shard_len);
    // The largest accepted frame gives 872 data shards, 218 in each of four blocks, and 218 + 33
    // parity shards just meet the limit of 251.
    const BlockCount low = blocks_for_parity(data_shards, 15);
    if (!low.feasible) return std::unexpected(ProtoError::invalid_value("VideoShard frame_len"));
    // Feasibility is not demanded at 30 percent: a frame too large for it gets blocks_high 4.
    const BlockCount high = blocks_for_parity(data_shards, 30);
    return ShardGeometry{frame_len, static_cast<std::uint16_t>(shard_len),
                         static_cast<std::uint16_t>(data_shards), low.blocks, high.blocks};
}

ProtoResult<BlockGeometry> block_geometry(const ShardGeometry& geometry, std::uint8_t blocks,
                                          std::uint8_t block) noexcept {
    // The zero test matters for a default-constructed geometry, whose bounds are both zero: it
    // keeps the division below from dividing by zero.
    if (blocks < geometry.blocks_low || blocks > geometry.blocks_high || blocks == 0) {
        return std::unexpected(ProtoError::invalid_value("VideoShard blocks not canonical"));
    }
    if (block >= blocks) return std::unexpected(ProtoError::invalid_value("VideoShard block"));
    // The first r blocks take one extra shard. With 500 data shards in 3 blocks, q is 166 and r is
    // 2, which gives blocks of 167, 167 and 166 shards starting at 0, 167 and 334.
    const std::uint32_t q = geometry.data_shards / blocks;
    const std::uint32_t r = geometry.data_shards % blocks;
    const std::uint32_t k = block < r ? q + 1 : q;
    const std::uint32_t first = block * q + std::min<std::uint32_t>(block, r);
    // Multiplied in 64 bits so that the range test below sees the true product before it is
    // narrowed.
    const std::uint64_t offset = std::uint64_t{first} * geometry.shard_len;
    if (k < 1 || k > kMaxBlockDataShards || offset > UINT32_MAX) {
        return std::unexpected(ProtoError::invalid_value("VideoShard geometry"));
    }
    // The frame's last data shard may be partly filled, so the final block ends at frame_len and
    // not at a multiple of shard_len.
    const std::uint64_t end =
        std::min<std::uint64_t>(geometry.frame_len, (std::uint64_t{first} + k) * geometry.shard_len);
    return BlockGeometry{first, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(end),
                         static_cast<std::uint8_t>(k)};
}

namespace {

struct CheckedHeader {
    ShardGeometry geometry;
    BlockGeometry block;
};

// shard_len and k already follow from frame_len, blocks and block, so they are compared with the
// derived values and not taken from the header.
ProtoResult<CheckedHeader> check_header(const VideoShardHeader& header) noexcept {
    if (header.blocks < 1 || header.blocks > kMaxFrameBlocks) {
        return std::unexpected(ProtoError::invalid_value("VideoShard blocks", header.blocks));
    }
    if (header.block >= header.blocks) {
        return std::unexpected(ProtoError::invalid_value("VideoShard block", header.block));
    }
    auto geometry = video_shard_geometry(header.frame_len);
    if (!geometry) return std::unexpected(geometry.error());
    if (header.shard_len != geometry->shard_len) {
        return std::unexpected(ProtoError::invalid_value("VideoShard shard_len", header.shard_len));
    }
    auto block = block_geometry(*geometry, header.blocks, header.block);
    if (!block) return std::unexpected(block.error());
    if (header.k != block->k) return std::unexpected(ProtoError::invalid_value("VideoShard k", header.k));
    // max_parity keeps k + m within 255, so a valid index fits its byte. For k = 218 the most
    // parity allowed is 255 - 218 = 37.
    if (header.m < 1 || header.m > max_parity(header.k)) {
        return std::unexpected(ProtoError::invalid_value("VideoShard m", header.m));
    }
    if (std::uint32_t{header.index} >= std::uint32_t{header.k} + header.m) {
        return std::unexpected(ProtoError::invalid_value("VideoShard index", header.index));
    }
    return CheckedHeader{*geometry, *block};
}

}  // namespace

ProtoResult<void> validate_video_shard_header(const VideoShardHeader& header) noexcept {
    auto checked = check_header(header);
    if (!checked) return std::unexpected(checked.error());
    return {};
}

ProtoResult<std::array<std::uint8_t, kVideoShardHeaderSize>> encode_video_shard_header(
    const VideoShardHeader& header) noexcept {
    if (auto checked = check_header(header); !checked) return std::unexpected(checked.error());
    std::array<std::uint8_t, kVideoShardHeaderSize> out;
    out[0] = kVideoShardTag;
    // Multi-byte fields go out most significant byte first; a frame_len of 1085 becomes 00 00 04
    // 3D.
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(header.frame_id >> (24 - 8 * i));
    out[5] = header.block;
    out[6] = header.blocks;
    out[7] = header.k;
    out[8] = header.m;
    out[9] = header.index;
    for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<std::uint8_t>(header.frame_len >> (24 - 8 * i));
    out[14] = static_cast<std::uint8_t>(header.shard_len >> 8);
    out[15] = static_cast<std::uint8_t>(header.shard_len);
    return out;
}

std::uint32_t video_shard_payload_len(const VideoShardHeader& header, const ShardGeometry& geometry,
                                      const BlockGeometry& block) noexcept {
    const bool data_shard = header.index < header.k;
    // The index is made frame-wide first, because the short shard is the last of the frame, not of
    // each block. A 1085-byte frame in shards of 544 leaves 1085 - 544 = 541 bytes for its second
    // shard, while a parity shard still carries 544.
    if (data_shard && block.first + header.index == std::uint32_t{geometry.data_shards} - 1) {
        return geometry.frame_len - (std::uint32_t{geometry.data_shards} - 1) * geometry.shard_len;
    }
    return geometry.shard_len;
}

ProtoResult<VideoShard> decode_video_shard(std::span<const std::uint8_t> datagram) noexcept {
    // At least one payload byte is required, and the size must be known before datagram[0] is
    // read.
    if (datagram.size() < kVideoShardHeaderSize + 1 || datagram.size() > kMaxDatagramSize) {
        return std::unexpected(ProtoError::length_out_of_range(datagram.size(), "VideoShard"));
    }
    if (datagram[0] != kVideoShardTag) return std::unexpected(ProtoError::unknown_datagram_tag(datagram[0]));
    // The length rules above guarantee the 16 header bytes.
    ByteReader reader(datagram.subspan(1));
    VideoShardHeader header;
    // The order must match encode_video_shard_header. These reads take the 15 bytes after the tag,
    // so the reader's rest is the payload.
    header.frame_id = *reader.read_u32();
    header.block = *reader.read_u8();
    header.blocks = *reader.read_u8();
    header.k = *reader.read_u8();
    header.m = *reader.read_u8();
    header.index = *reader.read_u8();
    header.frame_len = *reader.read_u32();
    header.shard_len = *reader.read_u16();
    auto checked = check_header(header);
    if (!checked) return std::unexpected(checked.error());
    const std::uint32_t payload_len = video_shard_payload_len(header, checked->geometry, checked->block);
    // The size must match exactly, so both a cut-off shard and one with extra bytes are refused.
    if (datagram.size() != kVideoShardHeaderSize + payload_len) {
        return std::unexpected(ProtoError::length_out_of_range(datagram.size(), "VideoShard"));
    }
    return VideoShard{header, reader.rest()};
}

}  // namespace qm::proto
