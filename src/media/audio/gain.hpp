#pragma once
// The gain stage of one 10 ms chunk: a flat factor, or a linear ramp from the previous factor when it
// changed, then every product limited to [-1, 1] (NaN and infinities become 0).

#include <cstdint>
#include <span>

namespace qm::media {

inline constexpr std::size_t kChunkSamples = 960;  // 480 stereo frames at 48 kHz: 10 ms
inline constexpr std::size_t kChunkFrames = 480;

// The factor of a gain byte: values above 100 act as 100.
float gain_factor(std::uint8_t gain_percent) noexcept;

// Applies the gain in place; frame i (1-based) of a ramp uses previous + (target - previous) / 480 * i, and
// the last frame exactly `target`.
void apply_gain(std::span<float, kChunkSamples> chunk, float previous, float target) noexcept;

}  // namespace qm::media
