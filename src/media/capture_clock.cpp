/*
 * Maps capture stamps from the monotonic clock onto microseconds since the pipeline epoch. An
 * anchor pairs one clock reading with the pipeline time of the same instant, and each stamp is
 * then shifted by the difference between the two. Out-of-range results are clamped instead of
 * wrapping.
 */
#include "media/capture_clock.hpp"

#include <chrono>
#include <limits>

namespace qm::media {

std::uint64_t pipeline_time_at(rt::Instant epoch, rt::Instant now) noexcept { return rt::micros_since(epoch, now); }

std::uint64_t pipeline_time_now(rt::Instant epoch) noexcept {
    return pipeline_time_at(epoch, std::chrono::steady_clock::now());
}

CaptureClock capture_clock_from(std::int64_t counter, std::int64_t frequency, std::uint64_t epoch_us) noexcept {
    CaptureClock clock{0, epoch_us};
    if (frequency > 0) {
        // The product needs 128 bits: a nanosecond counter times 1'000'000 passes the signed
        // 64-bit range after about 2.6 hours.
        const __int128 us = static_cast<__int128>(counter) * 1'000'000 / frequency;
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        clock.qpc_us = us > kMax ? kMax : us < kMin ? kMin : static_cast<std::int64_t>(us);
    }
    return clock;
}

CaptureClock capture_clock_anchor(rt::Instant epoch, const rt::Clock& clock) noexcept {
    // steady_clock is CLOCK_MONOTONIC, the timeline of the frames' stamps.
    const auto now = clock.now();
    const auto counter = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // With the epoch at 3 s and the clock at 5 s, the anchor is qpc_us 5'000'000 and epoch_us
    // 2'000'000.
    return capture_clock_from(counter, 1'000'000'000, pipeline_time_at(epoch, now));
}

std::uint64_t capture_time_of(std::int64_t stamp_100ns, const CaptureClock& clock, std::uint64_t now_us) noexcept {
    const __int128 t_us = stamp_100ns / 10;  // truncated toward zero
    // With that anchor, a stamp of 49'000'000 gives 4'900'000 - 5'000'000 + 2'000'000 = 1'900'000
    // us. The sum is signed, so a frame from before the epoch goes negative and becomes 0 below.
    const __int128 us = t_us - clock.qpc_us + static_cast<__int128>(clock.epoch_us);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t capture_us = us < 0 ? 0 : us > kMax ? kMax : static_cast<std::uint64_t>(us);
    return capture_us < now_us ? capture_us : now_us;
}

std::int64_t monotonic_stamp_100ns() noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

}  // namespace qm::media
