/*
 * Scales a chunk in place by a volume factor, ramping between factors to avoid a sudden step, and
 * limits each product.
 */
#include "media/audio/gain.hpp"

#include <algorithm>
#include <cmath>

namespace qm::media {

namespace {
float limit(float product) noexcept {
    // Tested first because std::clamp would let NaN through.
    if (!std::isfinite(product)) return 0.0f;
    return std::clamp(product, -1.0f, 1.0f);
}
}  // namespace

float gain_factor(std::uint8_t gain_percent) noexcept {
    return static_cast<float>(std::min<unsigned>(gain_percent, 100)) / 100.0f;
}

void apply_gain(std::span<float, kChunkSamples> chunk, float previous, float target) noexcept {
    if (previous == target) {
        for (float& sample : chunk) sample = limit(sample * target);
        return;
    }
    // From 0.5 to 1.0, frame 240 gets 0.75. Both samples of a frame share one factor, and the last
    // frame takes target directly to avoid rounding error.
    const float step = (target - previous) / static_cast<float>(kChunkFrames);
    for (std::size_t frame = 1; frame <= kChunkFrames; ++frame) {
        const float factor = frame == kChunkFrames ? target : previous + step * static_cast<float>(frame);
        float* pair = chunk.data() + (frame - 1) * 2;
        pair[0] = limit(pair[0] * factor);
        pair[1] = limit(pair[1] * factor);
    }
}

}  // namespace qm::media
