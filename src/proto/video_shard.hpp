#pragma once
// Video frames cut into forward-error-corrected shards: the geometry both sides derive from the frame
// length alone, and the 16-byte header of each shard datagram.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "proto/error.hpp"

namespace qm::proto {

inline constexpr std::uint8_t kVideoShardTag = 5;
inline constexpr std::size_t kVideoShardHeaderSize = 16;
inline constexpr std::size_t kMaxDatagramSize = 1100;
inline constexpr std::uint32_t kMaxShardData = kMaxDatagramSize - kVideoShardHeaderSize;  // 1084
inline constexpr std::uint32_t kMaxBlockDataShards = 218;
inline constexpr std::uint32_t kMaxFrameBlocks = 4;
inline constexpr std::uint32_t kMinShardedFrame = 93;  // a 92-byte frame header and one payload byte
inline constexpr std::uint32_t kMaxShardedFrame = kMaxFrameBlocks * kMaxBlockDataShards * kMaxShardData;

struct ShardGeometry {
    std::uint32_t frame_len{0};
    std::uint16_t shard_len{0};    // even, at most 1084
    std::uint16_t data_shards{0};  // over all blocks
    std::uint8_t blocks_low{0};    // the block count that 15 % parity needs
    std::uint8_t blocks_high{0};   // the block count that 30 % parity needs, or 4
    friend bool operator==(const ShardGeometry&, const ShardGeometry&) = default;
};

struct BlockGeometry {
    std::uint32_t first{0};   // frame-wide index of the block's first data shard
    std::uint32_t offset{0};  // first × shard_len
    std::uint32_t end{0};     // one past the block's last data byte in the frame
    std::uint8_t k{0};        // data shards in the block, 1..218
    friend bool operator==(const BlockGeometry&, const BlockGeometry&) = default;
};

// Kind 3 "VideoShard frame_len" outside 93..945,248 bytes.
ProtoResult<ShardGeometry> video_shard_geometry(std::uint32_t frame_len) noexcept;

// Kind 3 "VideoShard blocks not canonical", "VideoShard block" or "VideoShard geometry".
ProtoResult<BlockGeometry> block_geometry(const ShardGeometry& geometry, std::uint8_t blocks,
                                          std::uint8_t block) noexcept;

// The largest parity count of a block of k data shards.
constexpr std::uint32_t max_parity(std::uint32_t k) noexcept {
    const auto ceil_div = [](std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; };
    const std::uint32_t by_ratio = std::max(ceil_div(3 * k, 10), 2u) + 4;
    const std::uint32_t wanted = std::max(ceil_div(k, 2), by_ratio);
    const std::uint32_t room = k >= 255 ? 0 : 255 - k;
    return std::min(room, wanted);
}

struct VideoShardHeader {
    std::uint32_t frame_id{0};
    std::uint8_t block{0};
    std::uint8_t blocks{0};
    std::uint8_t k{0};
    std::uint8_t m{0};
    std::uint8_t index{0};  // below k a data shard, else a parity shard
    std::uint32_t frame_len{0};
    std::uint16_t shard_len{0};
    friend bool operator==(const VideoShardHeader&, const VideoShardHeader&) = default;
};

// A received shard: its header and a view of its bytes inside the datagram.
struct VideoShard {
    VideoShardHeader header;
    std::span<const std::uint8_t> payload;
};

ProtoResult<void> validate_video_shard_header(const VideoShardHeader& header) noexcept;

// Validates, then writes the 16 header bytes; the shard bytes follow them in the datagram.
ProtoResult<std::array<std::uint8_t, kVideoShardHeaderSize>> encode_video_shard_header(
    const VideoShardHeader& header) noexcept;

// The payload length a shard of this (valid) header carries: shard_len, except the frame's last data shard,
// which carries what is left of the frame.
std::uint32_t video_shard_payload_len(const VideoShardHeader& header, const ShardGeometry& geometry,
                                      const BlockGeometry& block) noexcept;

// Reads and validates a whole tag-5 datagram; the payload is a view into `datagram`.
ProtoResult<VideoShard> decode_video_shard(std::span<const std::uint8_t> datagram) noexcept;

}  // namespace qm::proto
