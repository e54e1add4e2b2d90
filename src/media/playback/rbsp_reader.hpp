#pragma once
// A bit reader over one H.264 NAL unit's bytes after its header byte (the RBSP), skipping emulation
// prevention bytes as it goes.
//
// Guarantees:
// - Bits are taken most significant first; a 0x03 byte after two or more zero bytes is skipped.
// - The first failure sticks: it is kept in `error()`, and every later read returns 0 and changes nothing,
//   so a parser may read a run of fields and look at the error once (the first failure is the one kept).
// - Reads fail with Truncated "exp-golomb code" when the data ends; `read_ue` with BadValue "exp-golomb
//   code" for a code of 32 or more leading zeros; the range reads with BadValue and their field's text.
// - Never allocates, never reads outside the span.

#include <cstdint>
#include <optional>
#include <span>

#include "media/playback/check_reason.hpp"

namespace qm::media {

class RbspReader {
  public:
    explicit RbspReader(std::span<const std::uint8_t> rbsp) noexcept : data_(rbsp) {}

    std::uint32_t read_bits(unsigned count) noexcept;  // count at most 32
    bool read_flag() noexcept { return read_bits(1) != 0; }
    std::uint32_t read_ue() noexcept;
    // An unsigned code at most `limit`, else BadValue `field` (0 is returned after any failure).
    std::uint32_t read_ue_at_most(std::uint32_t limit, const char* field) noexcept;
    // A signed code within lo..hi, else BadValue `field`.
    std::int32_t read_se_in(std::int32_t lo, std::int32_t hi, const char* field) noexcept;
    void skip_bits(unsigned count) noexcept;
    // Consumes the stop bit: true when it is 1, the rest of its byte is 0 and no byte follows.
    bool at_rbsp_trailing_bits() noexcept;
    // The negation of at_rbsp_trailing_bits, read without consuming anything.
    bool more_rbsp_data() const noexcept;

    bool failed() const noexcept { return error_.has_value(); }
    const std::optional<CheckReason>& error() const noexcept { return error_; }
    void fail(CheckReason reason) noexcept {
        if (!error_) error_ = reason;
    }

  private:
    bool load_byte() noexcept;
    int take_bit() noexcept;  // -1 when the data ended

    std::span<const std::uint8_t> data_;
    std::size_t position_{0};
    std::uint8_t zero_run_{0};
    std::uint8_t current_{0};
    std::uint8_t bits_left_{0};
    std::optional<CheckReason> error_;
};

}  // namespace qm::media
