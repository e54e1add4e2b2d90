#pragma once
// The last two stages of every render step, run in place on the device's interleaved stereo float buffer:
// the master volume, which ramps to each new setting over 480 frames (10 ms at 48 kHz), and a peak limiter
// with a ceiling of -1 dBFS that catches the sum of the tiles at once and lets go with a 100 ms time
// constant. Pure and allocation-free: the state is two small values the audio thread keeps.
//
// Guarantees:
// - A change of the master volume reaches its new value exactly on the 480th frame after it, and stays
//   there; at 100 % with no ramp the buffer is left untouched.
// - No sample leaves the limiter above the ceiling in magnitude, and NaN or infinite samples come out as 0.
// - The limiter does nothing while its gain is 1 and every sample is finite and within the ceiling.

#include <cstdint>
#include <span>

namespace qm::media {

inline constexpr std::uint32_t kMasterRampFrames = 480;
// -1 dBFS.
inline constexpr float kLimiterCeiling = 0.8912509F;

class MasterGain {
  public:
    // Applies `master_percent` (above 100 counts as 100) to `interleaved` (left, right, left, ...).
    void apply(std::span<float> interleaved, std::uint8_t master_percent);

    [[nodiscard]] float current() const { return current_; }
    [[nodiscard]] float target() const { return target_; }
    [[nodiscard]] std::uint32_t remaining_frames() const { return remaining_; }

  private:
    float current_{1.0F};
    float target_{1.0F};
    float step_{0.0F};
    std::uint32_t remaining_{0};
};

// 1 - e^(-1/4800) in single precision: a 100 ms release at 48 kHz.
[[nodiscard]] float limiter_release_coefficient();

class PeakLimiter {
  public:
    void apply(std::span<float> interleaved);

    [[nodiscard]] float gain() const { return gain_; }

  private:
    float gain_{1.0F};
    float release_{limiter_release_coefficient()};
};

}  // namespace qm::media
