#pragma once
// How many Reed-Solomon parity shards a block of k data shards needs at a measured loss of L per mille, so
// that it can still be rebuilt with probability at least 1 - 10^-4 when each shard is lost independently.
//
// Guarantees:
// - The table is built once per process, on the first lookup from any thread (concurrent first callers
//   wait for the one build), and is read without locks afterwards. It is never freed or rebuilt.
// - Every entry lies in [ceil(0.15k), max(2, ceil(0.3k))]; rows never decrease as the loss grows; column 0
//   of a row is ceil(0.15k).
// - parity_for clamps k to 1..218 and the loss to 0..300, so every argument has an answer.
// - max_parity_for needs no table: the most parity shards a block of k data shards may carry, so that a
//   block never holds more than 255 shards.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm::transport::fec {

inline constexpr std::uint32_t kParityRows = 218;     // k = 1..218
inline constexpr std::uint32_t kParityColumns = 301;  // loss 0..300 per mille
inline constexpr std::uint16_t kMaxLossPerMille = 300;

using ParityTable = std::array<std::uint8_t, std::size_t{kParityRows} * kParityColumns>;

// ceil(15k / 100) and max(2, ceil(30k / 100)).
constexpr std::uint32_t parity_low(std::uint32_t k) noexcept { return (15 * k + 99) / 100; }
constexpr std::uint32_t parity_high(std::uint32_t k) noexcept {
    const std::uint32_t hi = (30 * k + 99) / 100;
    return hi < 3 ? 2 : hi;
}

// Computes the whole table; the lookups below use one process-wide copy of it.
ParityTable build_parity_table();
const ParityTable& parity_table();

std::uint8_t parity_for(std::uint8_t k, std::uint16_t loss_per_mille);

constexpr std::uint8_t max_parity_for(std::uint8_t k) noexcept {
    const std::uint32_t half = (std::uint32_t{k} + 1) / 2;
    const std::uint32_t wanted = half > parity_high(k) + 4 ? half : parity_high(k) + 4;
    const std::uint32_t room = 255u - k;
    return static_cast<std::uint8_t>(wanted < room ? wanted : room);
}

}  // namespace qm::transport::fec
