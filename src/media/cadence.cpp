/*
 * CadenceMeter buffers frame stamps while collection is on, and the first stamped frame after it
 * ends triggers the analysis and publishes its encoded result. The analysis first checks that the
 * stamps keep a steady phase against the refresh. It then turns the intervals into whole refresh
 * counts, takes the most frequent one as the normal cadence and measures how much time the longer
 * ones add. Any failed check along the way gives no result rather than a doubtful number.
 */
#include "media/cadence.hpp"

#include <cmath>
#include <limits>

namespace qm::media {

namespace {

constexpr int kPhaseBins = 64;
constexpr int kPhaseRun = 7;
constexpr int kClasses = 16;
constexpr int kMaxGap = 64;

// Integer nearest to x, halves away from zero.
double nearest(double x) noexcept { return std::round(x); }

// Overflow with a negative b means the true difference is too large, otherwise too small, so the
// sign of b picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Sorts each stamp's position within its refresh period into 64 bins and asks whether 7
// neighbouring bins, about 11% of the period, hold at least 90% of them. The run wraps round,
// since phases just below 1 and just above 0 are neighbours.
bool locked_to_refresh(std::span<const std::int64_t> s, double period) noexcept {
    std::array<std::uint64_t, kPhaseBins> bins{};
    for (const auto stamp : s) {
        const double x = static_cast<double>(saturating_sub(stamp, s[0])) / period;
        double phase = std::fmod(x, 1.0);
        if (phase < 0) phase += 1.0;
        if (!(phase < 1.0)) phase = 0.0;  // fmod of a negative value can round up to 1
        int bin = static_cast<int>(phase * kPhaseBins);
        if (bin > kPhaseBins - 1) bin = kPhaseBins - 1;
        ++bins[bin];
    }
    const std::uint64_t n = s.size();
    for (int first = 0; first < kPhaseBins; ++first) {
        std::uint64_t sum = 0;
        for (int i = 0; i < kPhaseRun; ++i) sum += bins[(first + i) % kPhaseBins];
        if (sum * 100 >= n * 90) return true;
    }
    return false;
}

}  // namespace

CadencePublication& cadence_publication() noexcept {
    static CadencePublication publication;
    return publication;
}

std::optional<float> analyse_cadence(std::span<const std::int64_t> s, double period,
                                     double compositor_period) noexcept {
    const double p = period;
    const double d = compositor_period;
    // The refresh period must be a whole multiple of the compositor's, within 1%: 166,667 against
    // 83,333 gives 2 and passes, while a ratio of 1.5 is refused. The limit on d also keeps q_near
    // at 1 or more.
    if (!std::isfinite(p) || !std::isfinite(d) || p <= 0 || d <= 0 || d > 1.01 * p) return std::nullopt;
    const double q = p / d;
    const double q_near = nearest(q);
    if (s.empty() || std::fabs(q - q_near) > 0.01 * q_near) return std::nullopt;
    if (!locked_to_refresh(s, p)) return std::nullopt;

    // Interval classes: each interval in whole refresh periods (1..15), 0 when it is none of them.
    const std::size_t intervals = s.size() - 1;
    std::array<std::uint8_t, kCadenceSamples> classes{};
    std::array<std::uint64_t, kClasses> h{};
    for (std::size_t i = 0; i < intervals; ++i) {
        std::uint8_t cls = 0;
        if (s[i + 1] > s[i]) {
            const double x = static_cast<double>(saturating_sub(s[i + 1], s[i])) / p;
            const double r = nearest(x);
            // An interval of 2.15 periods counts as 2; one of 2.4 is too far from a whole number
            // and stays in class 0.
            if (r >= 1 && r <= kClasses - 1 && std::fabs(x - r) <= 0.2) cls = static_cast<std::uint8_t>(r);
        }
        classes[i] = cls;
        ++h[cls];
    }
    const std::uint64_t invalid = h[0];
    const std::uint64_t valid = intervals - invalid;
    if (valid < 40 || invalid * 100 > intervals * 10) return std::nullopt;

    // The strict comparison lets the shortest of equally frequent intervals win.
    int k = 1;
    for (int c = 2; c < kClasses; ++c) {
        if (h[c] > h[k]) k = c;
    }
    std::uint64_t shorter = 0;
    for (int c = 1; c < k; ++c) shorter += h[c];
    // Shorter intervals would offset the long ones in the final sum, so more than 5% of them voids
    // the result.
    if (k > 1 && shorter * 100 > valid * 5) return std::nullopt;

    // Long intervals recurring at a fixed spacing are a steady pattern, not stutter.
    std::array<std::uint64_t, kMaxGap> gaps{};
    std::uint64_t long_count = 0;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < intervals; ++i) {
        if (classes[i] <= k) continue;
        if (long_count > 0) {
            const std::size_t g = i - previous;
            if (g < kMaxGap) ++gaps[g];
        }
        previous = i;
        ++long_count;
    }
    if (long_count >= 4) {
        for (int g = 3; g < kMaxGap; ++g) {
            // Two neighbouring spacings are added so that a pattern alternating between them still
            // counts. Long intervals at 4, 9, 14 and 19 give three gaps of 5, all of the three
            // possible, hence 0.
            if ((gaps[g - 1] + gaps[g]) * 100 >= (long_count - 1) * 90) return 0.0f;
        }
    }

    std::uint64_t total = 0;
    for (int c = 1; c < kClasses; ++c) total += static_cast<std::uint64_t>(c) * h[c];
    // With k = 2, 96 intervals of 2 and 4 of 4 last 208 periods where an even source needs 200, so
    // about 3.8% is lost. Remaining shorter intervals can make the value negative.
    return (1.0f - static_cast<float>(k * valid) / static_cast<float>(total)) * 100.0f;
}

std::uint32_t encode_cadence_result(std::optional<float> result) noexcept {
    if (!result || std::isnan(*result)) return kNoCadenceResult;
    float v = *result;
    if (v < -50000.0f) v = -50000.0f;
    if (v > 100.0f) v = 100.0f;
    // The offset keeps negative percentages representable as unsigned: 25% becomes 10,002,500 and
    // -50000 becomes 5,000,000.
    const float value = std::round((v + 100000.0f) * 100.0f);
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return kNoCadenceResult;
    return static_cast<std::uint32_t>(value);
}

std::optional<double> decode_cadence_result(std::uint32_t value) noexcept {
    if (value == kNoCadenceResult) return std::nullopt;
    return static_cast<double>(value) / 100.0 - 100000.0;
}

void CadenceMeter::start(double period, double compositor_period) noexcept {
    period_.store(period);
    compositor_period_.store(compositor_period);
    generation_.fetch_add(1);
    collect_.store(true);
}

void CadenceMeter::record(std::optional<std::int64_t> stamp) noexcept {
    const bool collect = collect_.load();
    if (!collect && !sampling_) return;
    if (!stamp) return;
    if (collect) {
        const auto generation = generation_.load();
        // Once the buffer is full, later stamps of the same measurement are dropped. If a new
        // measurement starts before the old one was analysed, the old samples are discarded
        // unpublished.
        if (sampling_ && sample_generation_ == generation) {
            if (count_ < kCadenceSamples) samples_[count_++] = *stamp;
        } else {
            sample_generation_ = generation;
            sampling_ = true;
            samples_[0] = *stamp;
            count_ = 1;
        }
        return;
    }
    // The stamp that triggers the analysis isn't part of it, because it arrived after collection
    // ended.
    const auto result = analyse_cadence(std::span(samples_.data(), count_), period_.load(),
                                        compositor_period_.load());
    out_->result.store(encode_cadence_result(result));
    out_->count.fetch_add(1);
    sampling_ = false;
    count_ = 0;
}

}  // namespace qm::media
