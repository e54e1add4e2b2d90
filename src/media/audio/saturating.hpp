#pragma once
// Unsigned microsecond arithmetic of the audio timeline: sums stop at the largest value, differences at 0.

#include <cstdint>
#include <limits>

namespace qm::media {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Microseconds taken by `frames` frames at 48 kHz, truncated.
constexpr std::uint64_t frames_to_us_48k(std::uint64_t frames) noexcept { return frames * 1'000'000 / 48'000; }

}  // namespace qm::media
