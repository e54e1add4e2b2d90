/*
 * Integer rules that bound settings, packet sizes, counters and device periods, where out-of-range
 * input is clamped, saturated or turned into 0 instead of wrapping round.
 */
#include "media/playback/mixer_rules.hpp"

#include <algorithm>
#include <limits>

namespace qm::media {

std::uint8_t clamp_volume_percent(std::uint8_t percent) {
    return std::min<std::uint8_t>(percent, 100);
}

std::uint32_t clamp_min_delay_us(std::uint32_t us) {
    return std::min(us, kMaxTileMinDelayUs);
}

bool audio_packet_sizes_ok(std::size_t current_bytes, std::size_t previous_bytes) {
    return current_bytes >= 1 && current_bytes <= kMaxAudioPacketBytes &&
           previous_bytes <= kMaxAudioPacketBytes;
}

std::uint64_t underruns_since(std::uint64_t now_total, std::uint64_t at_add) {
    return now_total > at_add ? now_total - at_add : 0;
}

std::uint32_t shared_stream_period(std::uint32_t fundamental, std::uint32_t minimum, std::uint32_t maximum) {
    std::uint32_t period = kTargetPeriodFrames;
    if (fundamental != 0) {
        // Rounds up: a fundamental of 128 gives 367 / 128 = 2 multiples, 256 frames. Near 2^32 the
        // sum wraps and the quotient is 0, hence the floor of one multiple below.
        const std::uint64_t multiples = (kTargetPeriodFrames + fundamental - 1) / fundamental;
        const std::uint64_t product = std::max<std::uint64_t>(multiples, 1) * fundamental;
        period = product > std::numeric_limits<std::uint32_t>::max()
                     ? std::numeric_limits<std::uint32_t>::max()
                     : static_cast<std::uint32_t>(product);
    }
    // With the bounds reversed, minimum wins.
    const std::uint32_t upper = std::max(minimum, maximum);
    if (period > upper) period = upper;
    if (period < minimum) period = minimum;
    return period;
}

std::uint32_t period_frames_from_100ns(std::int64_t period_100ns) {
    if (period_100ns <= 0) return 0;
    // The product can pass 64 bits, so it is formed in 128. For example 100,000 units, 10 ms, give
    // 480 frames.
    const auto product = static_cast<unsigned __int128>(period_100ns) * 48'000U;
    const auto frames = product / 10'000'000U;
    return frames > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(frames);
}

std::uint64_t played_frames(std::uint64_t base_frames, std::uint64_t position, std::uint64_t frequency) {
    // A frequency of 0 counts as 1, which avoids a division by zero; 441,000 ticks at 44,100 give
    // 480,000 frames.
    const auto frames =
        static_cast<unsigned __int128>(position) * 48'000U / std::max<std::uint64_t>(frequency, 1);
    const unsigned __int128 total = frames + base_frames;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

}  // namespace qm::media
