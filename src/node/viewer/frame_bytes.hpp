#pragma once
// What a verified frame cost on the wire, as the watch's session counts it for its feedback.
//
// Guarantees: the 92-byte header plus the payload; a frame rebuilt from error-correction shards adds the
// 16-byte shard header of every started 1084 bytes of that sum; saturates at 4,294,967,295.

#include <cstdint>
#include <limits>

namespace qm::node::viewer {

inline constexpr std::uint64_t kWireFrameHeaderBytes = 92;
inline constexpr std::uint64_t kShardDataBytes = 1084;
inline constexpr std::uint64_t kShardHeaderBytes = 16;

constexpr std::uint32_t wire_bytes(std::uint32_t payload_len, bool over_datagrams) noexcept {
    std::uint64_t bytes = kWireFrameHeaderBytes + payload_len;
    if (over_datagrams) bytes += (bytes + kShardDataBytes - 1) / kShardDataBytes * kShardHeaderBytes;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(bytes > largest ? largest : bytes);
}

}  // namespace qm::node::viewer
