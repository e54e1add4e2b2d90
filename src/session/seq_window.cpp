/*
 * Remembers which sequence numbers have arrived in a sliding bitmap, where bit i stands for the
 * number highest - i, and judges a new number against it. The stamped variant also stores a time
 * for each number and requires times not to fall as numbers rise. The check functions change
 * nothing and the record functions do not repeat the checks, so a caller should check first and
 * record only a number found Fresh.
 */
#include "session/seq_window.hpp"

#include <bit>
#include <cstddef>

namespace qm::session {

namespace {

template <std::size_t Words>
bool bit_at(const std::array<std::uint64_t, Words>& bits, std::uint32_t index) noexcept {
    // The index is not checked here; callers compare it with the window's span first.
    return (bits[index / 64] >> (index % 64)) & 1u;
}

template <std::size_t Words>
void set_bit(std::array<std::uint64_t, Words>& bits, std::uint32_t index) noexcept {
    bits[index / 64] |= std::uint64_t{1} << (index % 64);
}

// Moves every bit d places towards higher indices; bits pushed past the top are lost, vacated bits are 0.
template <std::size_t Words>
void shift_up(std::array<std::uint64_t, Words>& bits, std::uint32_t d) noexcept {
    const std::size_t word_shift = d / 64;
    const unsigned bit_shift = d % 64;
    // Runs from the top word down, because each word is built from lower words that must still
    // hold their old values.
    for (std::size_t w = Words; w-- > 0;) {
        std::uint64_t value = 0;
        if (w >= word_shift) {
            value = bits[w - word_shift] << bit_shift;
            // Brings in the bits that cross a word boundary. Shifting by 64 would be undefined,
            // hence the test for a zero bit_shift. With d = 70, bit 0 lands in word 1 at bit 6,
            // which is index 70.
            if (bit_shift != 0 && w >= word_shift + 1) value |= bits[w - word_shift - 1] >> (64 - bit_shift);
        }
        bits[w] = value;
    }
}

// The common recording rule of both windows, on a set of `Span` bits.
template <std::uint32_t Span, std::size_t Words>
void record_bits(bool& has_highest, std::uint32_t& highest, std::array<std::uint64_t, Words>& bits,
                 std::uint32_t n) noexcept {
    // The first number defines the window whatever its value; the numbers just below it count as
    // not seen.
    if (!has_highest) {
        bits.fill(0);
        set_bit(bits, 0);
        highest = n;
        has_highest = true;
        return;
    }
    if (n <= highest) {
        // A late number only fills its own bit and never moves highest; one behind the span leaves
        // no trace.
        if (highest - n < Span) set_bit(bits, highest - n);
        return;
    }
    const std::uint32_t d = n - highest;
    // Going from highest 10 to 13 shifts by 3, so the bit for 10 moves from index 0 to 3. A jump
    // of the whole span or more leaves nothing worth keeping.
    if (d < Span) {
        shift_up(bits, d);
    } else {
        bits.fill(0);
    }
    set_bit(bits, 0);
    highest = n;
}

// The smallest set index at or above `from`, or nothing.
template <std::size_t Words>
std::optional<std::uint32_t> lowest_set_from(const std::array<std::uint64_t, Words>& bits,
                                             std::uint32_t from) noexcept {
    for (std::size_t w = from / 64; w < Words; ++w) {
        std::uint64_t word = bits[w];
        // Only the first word is masked: from = 70 starts in word 1 and drops its bits 0 to 5.
        if (w == from / 64) word &= ~std::uint64_t{0} << (from % 64);
        if (word != 0) return static_cast<std::uint32_t>(w * 64 + std::countr_zero(word));
    }
    return std::nullopt;
}

// Stamps are stored by number modulo kSpan, so they stay in place while the bits shift. A slot is
// meaningful only if the bit at this index is set; otherwise it may hold the stamp of a number
// long gone.
std::uint64_t stamp_of(const StampedSeqWindow& window, std::uint32_t index) noexcept {
    return window.stamps[(window.highest - index) % StampedSeqWindow::kSpan];
}

}  // namespace

const char* seq_verdict_text(SeqVerdict verdict) noexcept {
    switch (verdict) {
        case SeqVerdict::Fresh:
            return "fresh";
        case SeqVerdict::Duplicate:
            return "duplicate";
        case SeqVerdict::TooOld:
            return "too old";
        case SeqVerdict::TooFarAhead:
            return "too far ahead";
        case SeqVerdict::StampOutOfOrder:
            return "stamp out of order";
    }
    return "unknown";
}

SeqVerdict seq_window_check(const SeqWindow& window, std::uint32_t n) noexcept {
    if (!window.has_highest) return SeqVerdict::Fresh;
    // A jump of exactly kSeqMaxJump still passes. Recording a larger one would raise highest so
    // far that ordinary numbers after it could count as too old.
    if (n > window.highest)
        return n - window.highest > kSeqMaxJump ? SeqVerdict::TooFarAhead : SeqVerdict::Fresh;
    const std::uint32_t back = window.highest - n;
    if (back >= SeqWindow::kSpan) return SeqVerdict::TooOld;
    return bit_at(window.seen, back) ? SeqVerdict::Duplicate : SeqVerdict::Fresh;
}

void seq_window_record(SeqWindow& window, std::uint32_t n) noexcept {
    record_bits<SeqWindow::kSpan>(window.has_highest, window.highest, window.seen, n);
}

// Tells whether n - 1 has no record. Number 0 has no predecessor, while a predecessor ahead of the
// window or already behind it counts as missing, since no bit can vouch for it.
bool seq_window_previous_missing(const SeqWindow& window, std::uint32_t n) noexcept {
    if (n == 0) return false;
    if (!window.has_highest) return true;
    const std::uint32_t p = n - 1;
    if (p > window.highest) return true;
    const std::uint32_t back = window.highest - p;
    return back >= SeqWindow::kSpan || !bit_at(window.seen, back);
}

SeqVerdict stamped_window_check(const StampedSeqWindow& window, std::uint32_t n,
                                std::uint64_t stamp) noexcept {
    if (!window.has_highest) return SeqVerdict::Fresh;
    if (n > window.highest) {
        if (n - window.highest > kSeqMaxJump) return SeqVerdict::TooFarAhead;
        // No recorded number lies above n here, so only the neighbour below it can contradict the
        // stamp.
        const auto newest = lowest_set_from(window.seen, 0);
        if (newest && stamp < stamp_of(window, *newest)) return SeqVerdict::StampOutOfOrder;
        return SeqVerdict::Fresh;
    }
    const std::uint32_t back = window.highest - n;
    if (back >= StampedSeqWindow::kSpan) return SeqVerdict::TooOld;
    if (bit_at(window.seen, back)) return SeqVerdict::Duplicate;
    // Equal stamps are accepted on both sides: two frames may share a capture time.
    if (back + 1 < StampedSeqWindow::kSpan) {
        // Recorded stamps are already in order, so the nearest recorded neighbour on each side is
        // enough. With 5 stamped 100 and 8 stamped 200, number 6 needs a stamp from 100 to 200.
        // Older numbers have higher indices, so this search goes upwards.
        const auto older = lowest_set_from(window.seen, back + 1);
        if (older && stamp < stamp_of(window, *older)) return SeqVerdict::StampOutOfOrder;
    }
    // Keeps back - 1 from wrapping; the highest number has no newer neighbour.
    if (back > 0) {
        const auto newer = window_find_bit(window, back - 1, true);
        if (newer && stamp > stamp_of(window, *newer)) return SeqVerdict::StampOutOfOrder;
    }
    return SeqVerdict::Fresh;
}

void stamped_window_record(StampedSeqWindow& window, std::uint32_t n, std::uint64_t stamp) noexcept {
    // Has to come before the stamp is stored: afterwards highest is at least n, so the subtraction
    // below cannot wrap.
    record_bits<StampedSeqWindow::kSpan>(window.has_highest, window.highest, window.seen, n);
    // A number behind the window keeps its hands off the slot it shares with a number inside it.
    if (window.highest - n < StampedSeqWindow::kSpan) window.stamps[n % StampedSeqWindow::kSpan] = stamp;
}

// Returns the largest index at or below start whose bit equals value, that is, the closest match
// on the newer side. Searching for false finds gaps, which can include numbers from before the
// first one recorded.
std::optional<std::uint32_t> window_find_bit(const StampedSeqWindow& window, std::uint32_t start,
                                             bool value) noexcept {
    if (start > StampedSeqWindow::kSpan - 1) start = StampedSeqWindow::kSpan - 1;
    for (std::size_t w = start / 64 + 1; w-- > 0;) {
        // Inverting the word lets one search for set bits serve both values.
        std::uint64_t word = value ? window.seen[w] : ~window.seen[w];
        if (w == start / 64) {
            const unsigned top = start % 64;
            // Drops the indices above start. With top at 63 the whole word is wanted, and a shift
            // by 64 would be undefined.
            if (top < 63) word &= (std::uint64_t{1} << (top + 1)) - 1;
        }
        if (word != 0) return static_cast<std::uint32_t>(w * 64 + 63 - std::countl_zero(word));
    }
    return std::nullopt;
}

}  // namespace qm::session
