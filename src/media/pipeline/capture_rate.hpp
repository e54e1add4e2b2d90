#pragma once
// The capture-rate rule: when to ask the capture for frames at twice the stream's frame rate, and when to
// go back.
//
// The pacer serves F slots a second in both modes; only how often the capture may deliver changes. Judged
// over windows of at least 2 s, with A = frames captured, S = new frames sent, T = slots served minus slots
// lost to a busy encoder, and W the window's length in microseconds:
// - normal mode switches to doubled after 3 windows in a row in which frames arrived at no more than 90 %
//   of F (A * 10^8 <= F * W * 90), or A * I(2F) * 100 >= W * 95, with I(x) = 900000 / min(x, 120);
// - doubled mode switches back after 2 windows in a row with T > 0, frames at about 94 % of F or more
//   (A * I(F) * 100 >= W * 85) and fewer than 96 % of the slots carrying a new frame (S * 100 < T * 96).
// Any other window resets the count. The first complete window after the start and after every switch is
// not judged (warm-up), and neither is a window in which a count went backwards.
//
// A plain value: the caller passes the time and the running totals into every step.

#include <cstdint>
#include <optional>

namespace qm::media {

// 90 % of the frame interval of `rate` (at most 120) in microseconds.
constexpr std::uint64_t capture_interval_us(std::uint64_t rate) noexcept {
    const std::uint64_t r = rate == 0 ? 1 : (rate < 120 ? rate : 120);
    return 900'000 / r;
}

class CaptureRateRule {
  public:
    enum class Mode : std::uint8_t { Normal, Doubled };
    static constexpr std::uint64_t kWindowUs = 2'000'000;

    explicit CaptureRateRule(std::uint16_t fps) noexcept : fps_(fps) {}

    // One statistics step. Returns the capture rate to switch to, when the mode switches.
    std::optional<std::uint64_t> step(std::uint64_t now_us, std::uint64_t captured, std::uint64_t new_sent,
                                      std::uint64_t served) noexcept;

    Mode mode() const noexcept { return mode_; }
    std::uint8_t count() const noexcept { return count_; }

  private:
    std::uint16_t fps_;
    Mode mode_{Mode::Normal};
    std::optional<std::uint64_t> window_start_;
    std::uint64_t base_captured_{0}, base_sent_{0}, base_served_{0};
    bool warm_{false};
    std::uint8_t count_{0};
};

}  // namespace qm::media
