/*
 * Implements three limiters that keep their state between calls and take time from the caller.
 * Each first applies the time passed, by refilling, reopening or forgetting, and then judges the
 * new event.
 */
#include "session/streamer/limiters.hpp"

#include <algorithm>

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

namespace {
constexpr std::uint64_t kSecondUs = 1'000'000;
}

BucketAnswer TokenBucket::take(std::uint64_t now_us) noexcept {
    if (!primed) {
        primed = true;
        last_us = now_us;
    }
    if (now_us > last_us) {
        // An empty bucket after 50,000 us gains 500,000 units, half a message. Saturation keeps a
        // huge gap from wrapping to a small level.
        level = std::min(capacity, sat_add(level, sat_mul(now_us - last_us, rate)));
        last_us = now_us;
    }
    if (level >= kCost) {
        level -= kCost;
        return BucketAnswer::Granted;
    }
    if (refusal_reported && elapsed_us(now_us, refusal_at_us) < kSecondUs) return BucketAnswer::RefusedQuietly;
    refusal_reported = true;
    refusal_at_us = now_us;
    return BucketAnswer::RefusedReported;
}

std::uint32_t SecondCounter::count_one(std::uint64_t now_us) noexcept {
    if (!primed || elapsed_us(now_us, window_start_us) >= kSecondUs) {
        primed = true;
        window_start_us = now_us;
        count = 1;
        return count;
    }
    count = sat_inc(count);
    return count;
}

bool StrikeLog::add(std::uint64_t now_us, std::uint32_t weight, std::uint32_t limit, std::uint64_t window_us) {
    while (!times.empty() && elapsed_us(now_us, times.front()) >= window_us) times.pop_front();
    // Capping at `limit` bounds the work: weight 5 with limit 3 adds three strikes, enough to
    // answer true.
    for (std::uint32_t i = 0; i < weight && i < limit; ++i) times.push_back(now_us);
    while (times.size() > limit) times.pop_front();
    return times.size() >= limit;
}

}  // namespace qm::session::streamer
