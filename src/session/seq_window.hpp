#pragma once
// Sliding windows over 32-bit sequence numbers: is a numbered item new, a repeat, too old to judge, or
// implausibly far ahead?
//
// Guarantees:
// - Plain fixed-size values: nothing is allocated, nothing fails, every call is O(window words).
// - Numbers are compared as unsigned 32-bit values without wrap-around: a number below `highest` is always
//   behind it. Senders count from 0, so a wrap takes years of streaming.
// - Check first, record only what the check called Fresh. Recording a number the check refused is allowed
//   and harmless (it sets its bit again, or moves the window), but the verdicts then mean what they say.
//
// SeqWindow (1024 numbers, presence only) judges audio packets. StampedSeqWindow (256 numbers, each with a
// 64-bit stamp) judges video frames and also demands that capture times rise with the frame number.

#include <array>
#include <cstdint>
#include <optional>

namespace qm::session {

enum class SeqVerdict : std::uint8_t {
    Fresh,            // accept the item
    Duplicate,        // inside the window and already recorded
    TooOld,           // further behind the highest number than the window reaches
    TooFarAhead,      // more than kSeqMaxJump ahead of the highest number
    StampOutOfOrder,  // stamped window only: the stamp contradicts a recorded neighbour's
};

const char* seq_verdict_text(SeqVerdict verdict) noexcept;

// How far ahead of the highest number an item may lie and still be believed.
inline constexpr std::uint32_t kSeqMaxJump = 0x100000;

struct SeqWindow {
    static constexpr std::uint32_t kSpan = 1024;
    bool has_highest{false};
    std::uint32_t highest{0};
    // Bit i (word i / 64, bit i % 64) stands for number highest - i; bit 0 is `highest` itself.
    std::array<std::uint64_t, kSpan / 64> seen{};

    void clear() noexcept { *this = SeqWindow{}; }
};

struct StampedSeqWindow {
    static constexpr std::uint32_t kSpan = 256;
    bool has_highest{false};
    std::uint32_t highest{0};
    std::array<std::uint64_t, kSpan / 64> seen{};
    // Indexed by number % 256. A slot is read only through a set bit, so slots of numbers that left the
    // window are never cleared.
    std::array<std::uint64_t, kSpan> stamps{};

    void clear() noexcept { *this = StampedSeqWindow{}; }
};

SeqVerdict seq_window_check(const SeqWindow& window, std::uint32_t n) noexcept;
void seq_window_record(SeqWindow& window, std::uint32_t n) noexcept;
// Whether the number just before n is not recorded; asked before n is recorded. False for n == 0 (there is
// no previous packet), true on an empty window.
bool seq_window_previous_missing(const SeqWindow& window, std::uint32_t n) noexcept;

SeqVerdict stamped_window_check(const StampedSeqWindow& window, std::uint32_t n,
                                std::uint64_t stamp) noexcept;
void stamped_window_record(StampedSeqWindow& window, std::uint32_t n, std::uint64_t stamp) noexcept;

// The largest bit index at or below min(start, 255) whose bit equals `value` (true = recorded, false =
// missing), or nothing. The number it stands for is highest - index.
std::optional<std::uint32_t> window_find_bit(const StampedSeqWindow& window, std::uint32_t start,
                                             bool value) noexcept;

}  // namespace qm::session
