#pragma once
// A systematic Reed-Solomon erasure code over GF(2^8) for the blocks of an error-corrected frame: k data
// shards travel unchanged and m parity shards follow them; any k of the k + m shards rebuild the data.
//
// The code is ISA-L's Cauchy matrix (identity over k rows, then 1 / (i xor j) for parity row i), whose
// every square sub-matrix is invertible, so every erasure pattern of up to m shards can be rebuilt. The
// sending and the receiving side both use this class, so they speak the same code.
//
// Guarantees:
// - Shapes: k 1..218, m 1..max_parity_for(k), k + m <= 255, an even shard length of 2..1084. Anything
//   else is BadShape and nothing is written.
// - Encoding uses tables cached per k (the tables of m parity rows are a prefix of those of more rows), so
//   a repeated block shape builds nothing and allocates nothing. At most kCachedShapes values of k are kept;
//   the least recently used one makes room.
// - Rebuilding solves only for the data shards that are missing: with e of them lost it inverts an e x e
//   sub-matrix of the parity rows used and computes only those e shards, writing them in place. It never
//   allocates: its scratch space is sized for the largest shape at construction.
// - The coder holds scratch state: one instance serves one thread at a time.
//
// Errors of rebuild: BadShape; BadIndex (a parity index at or beyond m); DuplicateShard (a parity index
// given twice); TooFewShards (fewer parity shards than missing data shards).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/fec/fec_error.hpp"

namespace qm::transport::fec {

inline constexpr std::uint32_t kMaxBlockData = 218;
inline constexpr std::uint32_t kMaxBlockShards = 255;
inline constexpr std::uint16_t kMaxShardLen = 1084;

struct BlockShape {
    std::uint8_t k{0};
    std::uint8_t m{0};
    std::uint16_t shard_len{0};
    friend bool operator==(const BlockShape&, const BlockShape&) = default;
};

FecResult<void> check_block_shape(BlockShape shape) noexcept;

// A received parity shard: its index among the block's parity shards (0 = shard index k) and its bytes.
struct ParityShard {
    std::uint8_t index{0};
    const std::uint8_t* bytes{nullptr};
};

class ErasureCoder {
  public:
    static constexpr std::size_t kCachedShapes = 8;

    ErasureCoder();

    // data: k shards of shard_len bytes; parity: m outputs of shard_len bytes, in index order.
    FecResult<void> encode(BlockShape shape, std::span<const std::uint8_t* const> data,
                           std::span<std::uint8_t* const> parity);

    // data: where each of the k data shards lives; present: which of them arrived (the others are written);
    // parity: the parity shards that arrived, in any order (the first ones needed are used).
    FecResult<void> rebuild(BlockShape shape, std::span<std::uint8_t* const> data, std::span<const bool> present,
                            std::span<const ParityShard> parity);

    // Encoding tables built so far (a cache miss each): lets tests and benchmarks see a warm coder build none.
    std::uint64_t tables_built() const noexcept { return tables_built_; }

  private:
    struct CachedTables {
        std::uint8_t k{0};
        std::uint8_t rows{0};  // parity rows the tables hold
        std::uint64_t used{0};
        std::vector<std::uint8_t> tables;
    };
    const std::uint8_t* encode_tables(BlockShape shape);

    std::array<CachedTables, kCachedShapes> cache_{};
    std::uint64_t use_clock_{0};
    std::uint64_t tables_built_{0};
    std::vector<std::uint8_t> matrix_;      // rows x k coefficients being prepared
    std::vector<std::uint8_t> used_rows_;   // the parity rows a rebuild uses
    std::vector<std::uint8_t> square_;      // the e x e system and its inverse
    std::vector<std::uint8_t> inverse_;
    std::vector<std::uint8_t> decode_tables_;
    std::array<std::uint8_t*, kMaxBlockShards> sources_{};
    std::array<std::uint8_t*, kMaxBlockShards> outputs_{};
};

}  // namespace qm::transport::fec
