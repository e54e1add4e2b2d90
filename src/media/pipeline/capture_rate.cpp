/*
 * Judges growth in the running totals one window at a time. A step inside an open window changes
 * nothing; one that closes it makes the current totals the next base, then count_ follows the run
 * of qualifying windows until the mode flips.
 */
#include "media/pipeline/capture_rate.hpp"

#include <algorithm>

namespace qm::media {

std::optional<std::uint64_t> CaptureRateRule::step(std::uint64_t now_us, std::uint64_t captured,
                                                   std::uint64_t new_sent, std::uint64_t served) noexcept {
    auto restart = [&] {
        window_start_ = now_us;
        base_captured_ = captured;
        base_sent_ = new_sent;
        base_served_ = served;
    };
    if (!window_start_) {
        restart();
        return std::nullopt;
    }
    // A clock that steps back gives length 0, so the window stays open.
    const std::uint64_t w = now_us - std::min(now_us, *window_start_);
    if (w < kWindowUs) return std::nullopt;
    const bool backwards = captured < base_captured_ || new_sent < base_sent_ || served < base_served_;
    // Products in 128 bits: counts and times are unbounded u64s.
    using u128 = unsigned __int128;
    const u128 a = captured - std::min(captured, base_captured_);
    const u128 s = new_sent - std::min(new_sent, base_sent_);
    const u128 t = served - std::min(served, base_served_);
    // Restarting before the early returns lets unjudged windows also set a fresh base.
    restart();
    if (!warm_) {
        warm_ = true;
        return std::nullopt;
    }
    if (backwards) return std::nullopt;

    const u128 f = fps_;
    bool counts = false;
    std::uint8_t threshold = 3;
    if (mode_ == Mode::Normal) {
        // At 60 fps over exactly 2 s this holds for at most 108 captured frames, or for at least
        // 254 (interval 7500).
        counts = a * 100'000'000 <= f * w * 90 || a * capture_interval_us(2 * f) * 100 >= u128{w} * 95;
    } else {
        threshold = 2;
        counts = t > 0 && a * capture_interval_us(fps_) * 100 >= u128{w} * 85 && s * 100 < t * 96;
    }
    if (!counts) {
        count_ = 0;
        return std::nullopt;
    }
    if (count_ < 255) ++count_;
    if (count_ < threshold) return std::nullopt;
    count_ = 0;
    // The next complete window spans the rate change, so it goes unjudged.
    warm_ = false;
    if (mode_ == Mode::Normal) {
        mode_ = Mode::Doubled;
        return std::min<std::uint64_t>(2 * std::uint64_t{fps_}, 120);
    }
    mode_ = Mode::Normal;
    return fps_;
}

}  // namespace qm::media
