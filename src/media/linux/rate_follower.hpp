#pragma once
// Keeps libx264's delivered bitrate on the requested one.
//
// With constant bitrate (maximum rate = mean) and a buffer of only two frame periods, libx264's rate control
// plans every frame conservatively and delivers a steady 3 to 15 % less than it is asked for, more at low
// rates. The follower measures what came out over the last half second of frames, as a share of what was
// requested for them, and scales the rate it gives the encoder until the two agree: an integrating
// correction, learned once and kept across rate changes (the shortfall is a property of the encoder and the
// picture more than of the rate).
//
// Guarantees:
// - `commanded()` is the requested rate times the correction, which stays within [kMinCorrection,
//   kMaxCorrection]; it starts at kInitialCorrection.
// - For half a second after a change of the requested rate the correction holds still: libx264 takes about
//   that long to reach a new rate, and learning from its ramp would overshoot afterwards.
// - Frames are measured against the rate requested when they were encoded, so a change does not disturb the
//   window.
//
// Not thread-safe: the encoder's own thread is its only user.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::media {

class RateFollower {
  public:
    static constexpr double kInitialCorrection = 1.05;
    static constexpr double kMinCorrection = 0.8;
    static constexpr double kMaxCorrection = 1.25;

    // fps: the encoder's frame rate (0 counts as 1); requested: the mean bitrate in bit/s.
    RateFollower(std::uint32_t fps, std::uint32_t requested);

    // A new requested rate; an unchanged one changes nothing.
    void request(std::uint32_t requested);
    // One encoded frame of `bytes`; returns the rate to give the encoder from now on.
    std::uint32_t on_frame(std::size_t bytes);

    std::uint32_t requested() const noexcept { return requested_; }
    std::uint32_t commanded() const noexcept;
    double correction() const noexcept { return correction_; }

  private:
    std::uint32_t fps_;
    std::uint32_t requested_;
    double correction_{kInitialCorrection};
    std::vector<double> ratios_;  // ring: each frame's size over its requested size
    std::size_t next_{0};
    std::size_t filled_{0};
    std::uint32_t frames_since_change_{0};
};

}  // namespace qm::media
