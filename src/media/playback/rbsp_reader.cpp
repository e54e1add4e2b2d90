/*
 * Reads bits, most significant first, from a byte span while dropping emulation prevention bytes,
 * and builds Exp-Golomb values on top. All reads draw on `take_bit`, which calls `load_byte` when
 * the current byte is used up. The value readers return 0 once an error is set, and since 0 is
 * also a valid value, callers must consult the error to tell them apart.
 */
#include "media/playback/rbsp_reader.hpp"

namespace qm::media {

namespace {
constexpr CheckReason kTruncatedRead = CheckReason::truncated("exp-golomb code");
}

bool RbspReader::load_byte() noexcept {
    if (position_ >= data_.size()) return false;
    std::uint8_t byte = data_[position_++];
    // The bytes 00 00 03 01 are delivered as 00 00 01. The run restarts at the dropped byte, so
    // zeros after it count afresh.
    if (byte == 0x03 && zero_run_ >= 2) {
        zero_run_ = 0;
        if (position_ >= data_.size()) return false;
        byte = data_[position_++];
    }
    if (byte == 0) {
        // The cap keeps the counter from wrapping to 0, which would hide a following 03.
        if (zero_run_ < 255) ++zero_run_;
    } else {
        zero_run_ = 0;
    }
    current_ = byte;
    bits_left_ = 8;
    return true;
}

int RbspReader::take_bit() noexcept {
    if (bits_left_ == 0 && !load_byte()) return -1;
    --bits_left_;
    return (current_ >> bits_left_) & 1;
}

std::uint32_t RbspReader::read_bits(unsigned count) noexcept {
    if (error_) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int bit = take_bit();
        if (bit < 0) {
            fail(kTruncatedRead);
            return 0;
        }
        value = (value << 1) | static_cast<unsigned>(bit);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t RbspReader::read_ue() noexcept {
    if (error_) return 0;
    unsigned zeros = 0;
    for (;;) {
        const int bit = take_bit();
        if (bit < 0) {
            fail(kTruncatedRead);
            return 0;
        }
        if (bit == 1) break;
        // At most 31 leading zeros pass, so the largest result, 2^32 - 2, fits the return type.
        if (++zeros == 32) {
            fail(CheckReason::bad_value("exp-golomb code"));
            return 0;
        }
    }
    const std::uint32_t suffix = read_bits(zeros);
    if (error_) return 0;
    // The code 00101 has two zeros and the suffix 01, giving 3 + 1 = 4.
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
}

std::uint32_t RbspReader::read_ue_at_most(std::uint32_t limit, const char* field) noexcept {
    const std::uint32_t value = read_ue();
    if (error_) return 0;
    if (value > limit) {
        fail(CheckReason::bad_value(field));
        return 0;
    }
    return value;
}

std::int32_t RbspReader::read_se_in(std::int32_t lo, std::int32_t hi, const char* field) noexcept {
    const std::uint32_t k = read_ue();
    if (error_) return 0;
    // Odd codes map to positive values and even ones to zero or negative: 3 gives 2, 4 gives -2.
    // The 64-bit value is checked against the range before it is narrowed.
    const std::int64_t value = (k & 1) ? (std::int64_t{k} + 1) / 2 : -(std::int64_t{k} / 2);
    if (value < lo || value > hi) {
        fail(CheckReason::bad_value(field));
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

void RbspReader::skip_bits(unsigned count) noexcept {
    while (count > 0 && !error_) {
        const unsigned step = count > 32 ? 32 : count;
        read_bits(step);
        count -= step;
    }
}

bool RbspReader::at_rbsp_trailing_bits() noexcept {
    if (error_) return false;
    const int stop = take_bit();
    if (stop != 1) return false;
    // The bits below the stop bit must all be zero: with three left the mask is 0b111.
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << bits_left_) - 1);
    if ((current_ & mask) != 0) return false;
    bits_left_ = 0;
    return position_ >= data_.size();
}

bool RbspReader::more_rbsp_data() const noexcept {
    // The check consumes bits, so it runs on a copy and the real position stays put. The answer is
    // also true after an error or when no stop bit is left, so it does not promise that the next
    // read succeeds.
    RbspReader copy = *this;
    return !copy.at_rbsp_trailing_bits();
}

}  // namespace qm::media
