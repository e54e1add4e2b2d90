/*
 * Scales interleaved stereo by a ramped master volume and holds its peaks under a ceiling. Both
 * stages walk the buffer in left and right pairs with one gain for the pair, which keeps the
 * stereo balance. Their gains carry over between calls, so a ramp or a release may span several
 * buffers.
 */
#include "media/playback/mix_gain.hpp"

#include <algorithm>
#include <cmath>

namespace qm::media {

void MasterGain::apply(std::span<float> interleaved, std::uint8_t master_percent) {
    const float target = static_cast<float>(std::min<std::uint8_t>(master_percent, 100)) / 100.0F;
    if (target != target_) {
        target_ = target;
        // A change during a ramp starts from the gain reached so far, so the sound does not jump.
        // From 1.0 to 0.5 the step is -0.5 / 480, about -0.00104 a frame.
        step_ = (target_ - current_) / static_cast<float>(kMasterRampFrames);
        remaining_ = kMasterRampFrames;
    }
    if (remaining_ == 0 && current_ == 1.0F) return;
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        // Past the ramp the gain holds: stepping on would carry it beyond its target.
        if (remaining_ > 0) {
            --remaining_;
            // The last frame assigns the target itself, which discards the rounding error of the
            // added steps.
            current_ = remaining_ == 0 ? target_ : current_ + step_;
        }
        interleaved[i] *= current_;
        interleaved[i + 1] *= current_;
    }
}

float limiter_release_coefficient() {
    const float decay = std::exp(-1.0F / 4800.0F);
    return 1.0F - decay;
}

void PeakLimiter::apply(std::span<float> interleaved) {
    if (gain_ >= 1.0F && std::ranges::all_of(interleaved, [](float s) {
            return std::isfinite(s) && std::fabs(s) <= kLimiterCeiling;
        })) {
        return;
    }
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        float& left = interleaved[i];
        float& right = interleaved[i + 1];
        if (!std::isfinite(left)) left = 0.0F;
        if (!std::isfinite(right)) right = 0.0F;
        const float peak = std::max(std::fabs(left), std::fabs(right));
        // The gain drops within the same frame: a peak of 2.0 at gain 1 gives about 0.446.
        if (gain_ * peak > kLimiterCeiling) gain_ = kLimiterCeiling / peak;
        left = std::clamp(left * gain_, -kLimiterCeiling, kLimiterCeiling);
        right = std::clamp(right * gain_, -kLimiterCeiling, kLimiterCeiling);
        gain_ += (1.0F - gain_) * release_;
        // Ends the slow approach to 1, so that the early return can apply again.
        if (1.0F - gain_ < 0.001F) gain_ = 1.0F;
    }
}

}  // namespace qm::media
