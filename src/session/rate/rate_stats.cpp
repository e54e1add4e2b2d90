/*
 * Keeps per-second counters in a ring of buckets and derives loss and parity figures from sums
 * over the latest seconds. Old buckets are not cleared as time passes; each carries its second,
 * and window_sum filters on it, so the penalties and the alarm all go through that one function.
 * They only read the statistics and take the time in microseconds, while adding takes whole
 * seconds. The remaining functions are independent of the ring and reduce sample queues to the
 * sums needed for rates and a line fit.
 */
#include "session/rate/rate_stats.hpp"

#include <algorithm>

#include "session/rate/saturating.hpp"

namespace qm::session::rate {

namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

// min(c0, c1) × 1,000,000 / c0 in parts per million, 0 without packets.
std::uint64_t loss_ppm(const WindowSums& w) noexcept {
    // Losses above the sent count are cut to it, so the result stays within 1,000,000. For
    // example, 200 sent and 5 lost give 25,000.
    const std::uint64_t sent = w.c[0];
    if (sent == 0) return 0;
    return sat_mul(std::min(sent, w.c[1]), kMicrosPerSecond) / sent;
}

}  // namespace

void RateStats::add(std::uint64_t second, const Counters& values) noexcept {
    // Seconds 5 and 37 share slot 5, so the stored second decides between adding to the slot and
    // replacing it.
    StatsBucket& bucket = buckets[second % kStatsBuckets];
    if (bucket.valid && bucket.second == second) {
        for (std::size_t i = 0; i < kStatsCounters; ++i) bucket.c[i] = sat_add(bucket.c[i], values[i]);
        return;
    }
    bucket.valid = true;
    bucket.second = second;
    bucket.c = values;
}

WindowSums window_sum(const RateStats& stats, std::uint64_t now_s, std::uint64_t window_s,
                      std::uint64_t first_s) noexcept {
    WindowSums out;
    // Without this return, window_s - 1 would wrap.
    if (window_s == 0) return out;
    // The current, still filling second counts as part of the window: at second 100 a window of 10
    // starts at 91. At second 3 it starts at 0 instead of wrapping.
    const std::uint64_t span_low = window_s - 1 > now_s ? 0 : now_s - (window_s - 1);
    const std::uint64_t low = std::max(first_s, span_low);
    for (const StatsBucket& bucket : stats.buckets) {
        if (!bucket.valid || bucket.second < low || bucket.second > now_s) continue;
        for (std::size_t i = 0; i < kStatsCounters; ++i) out.c[i] = sat_add(out.c[i], bucket.c[i]);
    }
    return out;
}

std::uint16_t loss_penalty(const RateStats& stats, std::uint64_t now_us) noexcept {
    const std::uint64_t s = now_us / kMicrosPerSecond;
    // The short window reacts to a fresh burst at once; the long one keeps the penalty up for some
    // seconds after it.
    const std::uint64_t r = std::max(loss_ppm(window_sum(stats, s, 2, 0)), loss_ppm(window_sum(stats, s, 10, 0)));
    const std::uint64_t five_r = sat_mul(r, std::uint64_t{5});
    if (five_r == UINT64_MAX) return 1000;
    // Converts parts per million to per mille, rounding up: a loss of 25,000 gives 125,000 / 4 =
    // 31,250, and so a penalty of 32.
    const std::uint64_t penalty = (five_r / 4 + 999) / 1000;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(penalty, 1000));
}

OverusePenalties overuse_penalties(const RateStats& stats, std::uint64_t now_us) noexcept {
    if (stats.mode != FecMode::On) return {};
    const std::uint64_t s = now_us / kMicrosPerSecond;
    // Starts no earlier than the second in which the mode began, so that older traffic does not
    // distort the parity ratio.
    const WindowSums w = window_sum(stats, s, 2, stats.mode_since_us / kMicrosPerSecond);
    OverusePenalties out;
    const std::uint64_t frame_bytes = w.c[6];
    // With this few frame bytes no ratio is computed and the maximum overhead is assumed.
    if (frame_bytes < 36'000) {
        out.parity_overhead = 320;
    } else {
        // Shard bytes less repairs and frame data leave the proactive parity; counters that do not
        // add up give 0.
        const std::uint64_t parity = sat_sub(sat_sub(w.c[5], w.c[7]), frame_bytes);
        const unsigned __int128 scaled = static_cast<unsigned __int128>(parity) * 1000u;
        // Rounds up: 12,345 parity bytes on 100,000 frame bytes give 124. The 128-bit type keeps
        // the multiplication by 1000 from overflowing.
        const unsigned __int128 ceil = (scaled + frame_bytes - 1) / frame_bytes;
        out.parity_overhead = static_cast<std::uint16_t>(ceil > 320 ? 320 : static_cast<std::uint64_t>(ceil));
    }
    // A single refused repair request in the short window leaves covered_loss at 0.
    if (w.c[4] == 0) {
        const std::uint64_t per_mille = loss_ppm(window_sum(stats, s, 10, 0)) / 1000;
        out.covered_loss = static_cast<std::uint16_t>(std::min<std::uint64_t>(per_mille, 150));
    }
    return out;
}

bool loss_alarm(const RateStats& stats, std::uint64_t now_us, const AlarmInputs& inputs) noexcept {
    if (stats.mode == FecMode::On) return false;
    const WindowSums w = window_sum(stats, now_us / kMicrosPerSecond, 2, 0);
    if (w.c[1] < 20) return false;
    if (!inputs.fec_rx || !inputs.datagrams_ok || inputs.path_rtt_us < 40'000) return false;
    // Compares lost / sent with 3 / 1000 without dividing: 20 lost packets pass with 6,666 sent,
    // but not with 6,667.
    if (sat_mul(w.c[1], std::uint64_t{1000}) < sat_mul(w.c[0], std::uint64_t{3})) return false;
    // On has already returned above, so the low bit singles out BackingOff, whose mode_since_us is
    // an end time.
    const bool held = (static_cast<std::uint8_t>(stats.mode) & 1u) != 0 && now_us < stats.mode_since_us;
    if (held) return false;
    if (inputs.last_switch_us) {
        const std::uint64_t t = *inputs.last_switch_us;
        // Testing the order first keeps the subtraction from wrapping; a switch stamped in the
        // future does not hold the alarm back.
        if (now_us >= t && now_us - t < 10 * kMicrosPerSecond) return false;
    }
    return true;
}

std::pair<std::uint64_t, std::uint64_t> sum_words_1_2(const std::deque<RateSample>& samples) noexcept {
    std::pair<std::uint64_t, std::uint64_t> out{0, 0};
    for (const RateSample& s : samples) {
        out.first = sat_add(out.first, s.bytes_received);
        out.second = sat_add(out.second, s.duration_us);
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> sum_words_3_4(const std::deque<RateSample>& samples) noexcept {
    std::pair<std::uint64_t, std::uint64_t> out{0, 0};
    for (const RateSample& s : samples) {
        out.first = sat_add(out.first, s.received);
        out.second = sat_add(out.second, s.lost);
    }
    return out;
}

std::pair<double, double> sum_pairs(const std::deque<DelayPoint>& points) noexcept {
    std::pair<double, double> out{0.0, 0.0};
    for (const DelayPoint& p : points) {
        out.first += p.x;
        out.second += p.y;
    }
    return out;
}

// The first sum divided by the second is the least-squares slope: points (0,0) and (2,4) with
// means 1 and 2 give 4 and 2, a slope of 2. The second is 0 for an empty queue or equal x values,
// so test it before dividing.
std::pair<double, double> centred_products(const std::deque<DelayPoint>& points, double mean_x,
                                           double mean_y) noexcept {
    std::pair<double, double> out{0.0, 0.0};
    for (const DelayPoint& p : points) {
        const double dx = p.x - mean_x;
        out.first += dx * (p.y - mean_y);
        out.second += dx * dx;
    }
    return out;
}

double residual_squares(const std::deque<DelayPoint>& points, double a, double b, double c) noexcept {
    double out = 0.0;
    for (const DelayPoint& p : points) {
        // Here a is the line's height at x = c, not at x = 0, and b is its slope.
        const double r = p.y - ((p.x - c) * b + a);
        out += r * r;
    }
    return out;
}

}  // namespace qm::session::rate
