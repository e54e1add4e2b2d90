#pragma once
// The one error of the error-correction code: the erasure coder's refusals and the rebuild's verdicts.
//
// - BadShape: a block shape the coder does not take (k 1..218, m 1..max_parity_for(k), k + m <= 255,
//   an even shard length of 2..1084).
// - BadIndex: a shard index outside the block, or a stored parity index below k or at or beyond k + m.
// - DuplicateShard: the same shard given twice.
// - TooFewShards: fewer than k shards of a block to rebuild from.
// - BadBlock: a record's block that breaks the geometry it announced.
// - NoDecoder: a block needs rebuilding and the link has no decoder.
// - OutsideBuffer: a block's data shards do not fit the frame buffer.

#include <cstdint>
#include <expected>
#include <string_view>

namespace qm::transport::fec {

enum class FecError : std::uint8_t {
    BadShape = 0,
    BadIndex = 1,
    DuplicateShard = 2,
    TooFewShards = 3,
    BadBlock = 4,
    NoDecoder = 5,
    OutsideBuffer = 6,
};

std::string_view fec_error_text(FecError error) noexcept;

template <typename T>
using FecResult = std::expected<T, FecError>;

}  // namespace qm::transport::fec
