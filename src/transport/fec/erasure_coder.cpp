#include "transport/fec/erasure_coder.hpp"

#include <algorithm>
#include <bitset>

#include <isa-l/erasure_code.h>

#include "transport/fec/parity_table.hpp"

namespace qm::transport::fec {
namespace {

// The coefficient of data shard j in parity row `row` (0-based among the parity rows) of a k-wide block.
std::uint8_t cauchy(std::uint32_t k, std::uint32_t row, std::uint32_t j) {
    return gf_inv(static_cast<unsigned char>((k + row) ^ j));
}

// The most k x rows any shape needs: encoding tables hold k x m, rebuild tables k x e with e <= min(k, m).
std::size_t largest_table_cells() {
    std::size_t most = 0;
    for (std::uint32_t k = 1; k <= kMaxBlockData; ++k) {
        most = std::max<std::size_t>(most, std::size_t{k} * max_parity_for(static_cast<std::uint8_t>(k)));
    }
    return most;
}

}  // namespace

FecResult<void> check_block_shape(BlockShape shape) noexcept {
    if (shape.k < 1 || shape.k > kMaxBlockData) return std::unexpected(FecError::BadShape);
    if (shape.m < 1 || shape.m > max_parity_for(shape.k)) return std::unexpected(FecError::BadShape);
    if (std::uint32_t{shape.k} + shape.m > kMaxBlockShards) return std::unexpected(FecError::BadShape);
    if (shape.shard_len < 2 || shape.shard_len > kMaxShardLen || shape.shard_len % 2 != 0) {
        return std::unexpected(FecError::BadShape);
    }
    return {};
}

ErasureCoder::ErasureCoder() {
    const std::size_t cells = largest_table_cells();
    matrix_.resize(cells);
    used_rows_.resize(cells);
    decode_tables_.resize(cells * 32);
    square_.resize(std::size_t{kMaxBlockShards} * kMaxBlockShards);
    inverse_.resize(square_.size());
}

const std::uint8_t* ErasureCoder::encode_tables(BlockShape shape) {
    ++use_clock_;
    CachedTables* slot = nullptr;
    for (auto& entry : cache_) {
        if (entry.k == shape.k && entry.rows >= shape.m) {
            entry.used = use_clock_;
            return entry.tables.data();
        }
    }
    // A slot of the same k with too few rows is rebuilt with more; otherwise the least recently used goes.
    for (auto& entry : cache_) {
        if (entry.k == shape.k) slot = &entry;
    }
    if (slot == nullptr) {
        slot = &*std::min_element(cache_.begin(), cache_.end(),
                                  [](const CachedTables& a, const CachedTables& b) { return a.used < b.used; });
    }
    // Build the tables of every parity row the shape may ever have, so that a larger m later is a hit too.
    const std::uint32_t k = shape.k;
    const std::uint32_t rows = max_parity_for(shape.k);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t j = 0; j < k; ++j) matrix_[r * k + j] = cauchy(k, r, j);
    }
    slot->tables.resize(std::size_t{32} * k * rows);
    ec_init_tables(static_cast<int>(k), static_cast<int>(rows), matrix_.data(), slot->tables.data());
    slot->k = shape.k;
    slot->rows = static_cast<std::uint8_t>(rows);
    slot->used = use_clock_;
    ++tables_built_;
    return slot->tables.data();
}

FecResult<void> ErasureCoder::encode(BlockShape shape, std::span<const std::uint8_t* const> data,
                                     std::span<std::uint8_t* const> parity) {
    if (auto ok = check_block_shape(shape); !ok) return ok;
    if (data.size() != shape.k || parity.size() != shape.m) return std::unexpected(FecError::BadShape);
    const std::uint8_t* tables = encode_tables(shape);
    for (std::size_t j = 0; j < data.size(); ++j) sources_[j] = const_cast<std::uint8_t*>(data[j]);
    for (std::size_t r = 0; r < parity.size(); ++r) outputs_[r] = parity[r];
    // The first m rows of a table built for more rows are the tables of m rows (rows are laid out in order).
    ec_encode_data(shape.shard_len, shape.k, shape.m, const_cast<std::uint8_t*>(tables), sources_.data(),
                   outputs_.data());
    return {};
}

FecResult<void> ErasureCoder::rebuild(BlockShape shape, std::span<std::uint8_t* const> data,
                                      std::span<const bool> present, std::span<const ParityShard> parity) {
    if (auto ok = check_block_shape(shape); !ok) return ok;
    if (data.size() != shape.k || present.size() != shape.k) return std::unexpected(FecError::BadShape);
    std::bitset<kMaxBlockShards> seen;
    for (const ParityShard& p : parity) {
        if (p.index >= shape.m) return std::unexpected(FecError::BadIndex);
        if (seen.test(p.index)) return std::unexpected(FecError::DuplicateShard);
        seen.set(p.index);
    }
    const std::uint32_t k = shape.k;
    std::array<std::uint8_t, kMaxBlockShards> missing{};
    std::uint32_t e = 0;
    for (std::uint32_t j = 0; j < k; ++j) {
        if (!present[j]) missing[e++] = static_cast<std::uint8_t>(j);
    }
    if (e == 0) return {};
    if (parity.size() < e) return std::unexpected(FecError::TooFewShards);

    // With data d and parity rows G: for each parity shard p_l used,
    //   sum over missing i of G[p_l][i] d_i = parity_l + sum over present j of G[p_l][j] d_j.
    // Solve the e x e system A = G[p][missing] once, then express each missing shard over the k sources.
    for (std::uint32_t l = 0; l < e; ++l) {
        for (std::uint32_t i = 0; i < e; ++i) square_[l * e + i] = cauchy(k, parity[l].index, missing[i]);
    }
    if (gf_invert_matrix(square_.data(), inverse_.data(), static_cast<int>(e)) != 0) {
        return std::unexpected(FecError::BadShape);  // cannot happen for a Cauchy matrix
    }
    // The parity rows used, restricted to the present data shards, in source order.
    for (std::uint32_t l = 0; l < e; ++l) {
        std::uint32_t col = 0;
        for (std::uint32_t j = 0; j < k; ++j) {
            if (present[j]) used_rows_[l * k + col++] = cauchy(k, parity[l].index, j);
        }
    }
    const std::uint32_t kept = k - e;
    // Row i of the rebuild matrix over the sources: inverse x (the used parity rows restricted to the present
    // data) for the present data, then the inverse itself for the parity shards. The product is itself an
    // erasure-code encoding (the inverse as coefficients, the rows as shards of `kept` bytes), so ISA-L's
    // vector code computes it.
    if (kept > 0) {
        ec_init_tables(static_cast<int>(e), static_cast<int>(e), inverse_.data(), decode_tables_.data());
        for (std::uint32_t l = 0; l < e; ++l) sources_[l] = &used_rows_[l * k];
        for (std::uint32_t i = 0; i < e; ++i) outputs_[i] = &matrix_[i * k];
        ec_encode_data(static_cast<int>(kept), static_cast<int>(e), static_cast<int>(e), decode_tables_.data(),
                       sources_.data(), outputs_.data());
    }
    for (std::uint32_t i = 0; i < e; ++i) {
        for (std::uint32_t l = 0; l < e; ++l) matrix_[i * k + kept + l] = inverse_[i * e + l];
    }
    // Sources: the present data shards in index order, then the e parity shards used.
    std::uint32_t s = 0;
    for (std::uint32_t j = 0; j < k; ++j) {
        if (present[j]) sources_[s++] = data[j];
    }
    for (std::uint32_t l = 0; l < e; ++l) sources_[s++] = const_cast<std::uint8_t*>(parity[l].bytes);
    for (std::uint32_t i = 0; i < e; ++i) outputs_[i] = data[missing[i]];
    ec_init_tables(static_cast<int>(k), static_cast<int>(e), matrix_.data(), decode_tables_.data());
    ec_encode_data(shape.shard_len, static_cast<int>(k), static_cast<int>(e), decode_tables_.data(), sources_.data(),
                   outputs_.data());
    return {};
}

}  // namespace qm::transport::fec
