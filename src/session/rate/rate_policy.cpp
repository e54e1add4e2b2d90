/*
 * Turns the feedback reports of several children into one target bitrate. Each child has its own
 * controller, which derives queueing delay, receive rate and loss from a report, moves a
 * fine-grained estimate and publishes it only when the change is large enough. target_rate then
 * takes the lowest published rate, scaled by each child's loss penalty, together with the relay
 * cap, and applies the same band again. An empty result from the public steps means there is no
 * new target to apply.
 */
#include "session/rate/rate_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "session/rate/saturating.hpp"

namespace qm::session::rate {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxReportEntries = 32;

// a - b, held at the bounds of int64 instead of overflowing (a clock stamp from a peer can be anything).
std::int64_t sat_sub_signed(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // Subtracting a negative number can only overflow upwards and a positive one only downwards,
    // so the sign of b picks the bound.
    return b < 0 ? kI64Max : std::numeric_limits<std::int64_t>::min();
}

// A plain cast would make values above the int64 maximum negative; they are held at the maximum
// instead.
std::int64_t as_signed(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(kI64Max)));
}

// Takes the lower middle of an even count (index 1 of 4). The values must not be empty, since
// size() - 1 would wrap.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// An increase must clear the band; a decrease, or reaching a bound, is taken at once.
bool passes_band(std::uint64_t candidate, std::uint64_t last, std::uint64_t lo, std::uint64_t hi,
                 double hysteresis) noexcept {
    if (candidate < last) return true;
    // Without this case a rate just under the maximum could never reach it: from 980 with a bound
    // of 1000 and a hysteresis of 0.05, the band asks for 1029, which clamping rules out.
    if ((candidate == lo || candidate == hi) && candidate != last) return true;
    return static_cast<double>(candidate) >= (1.0 + hysteresis) * static_cast<double>(last);
}

}  // namespace

void RatePolicy::reset(const RatePolicyConfig& config) {
    config_ = config;
    children_.clear();
    cap_.reset();
    last_target_.reset();
}

ChildRateState* RatePolicy::find_child(std::uint64_t id) noexcept {
    for (ChildRateState& child : children_) {
        if (child.id == id) return &child;
    }
    return nullptr;
}

ChildRateState& RatePolicy::ensure_child(std::uint64_t id, std::uint64_t now_us) {
    if (ChildRateState* found = find_child(id)) return *found;
    // When the table is full, the child whose last update is oldest makes room for the new one.
    if (children_.size() >= kMaxChildren) {
        auto oldest = std::min_element(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
            return a.last_update < b.last_update;
        });
        children_.erase(oldest);
    }
    ChildRateState child;
    child.id = id;
    child.config = config_;
    // A late joiner starts from the rate in force, so a low start_bps does not drag down the
    // minimum that target_rate takes over the children.
    const std::uint64_t first = last_target_ ? *last_target_ : config_.start_bps;
    const std::uint64_t start = clamp_to(first, config_.min_bps, config_.max_bps);
    child.estimate = static_cast<double>(start);
    child.published = start;
    child.last_update = now_us;
    children_.push_back(std::move(child));
    return children_.back();
}

void RatePolicy::remove_child(std::uint64_t id) noexcept {
    std::erase_if(children_, [id](const ChildRateState& c) { return c.id == id; });
}

// Like remove_child, this does not recompute the target; the loss of the slowest child shows at
// the next target_rate call.
void RatePolicy::drop_stale_children(std::uint64_t now_us, std::uint64_t max_age_us) {
    std::erase_if(children_,
                  [&](const ChildRateState& c) { return elapsed_us(now_us, c.last_update) >= max_age_us; });
}

// An unknown id gets a fresh controller. The shared target depends on published rates, not
// estimates, so it is recomputed only when this child's published rate moved.
std::optional<std::uint32_t> RatePolicy::child_feedback(std::uint64_t id, const ChildReport& report,
                                                        std::uint64_t now_us) {
    ChildRateState* child = find_child(id);
    if (!child) child = &ensure_child(id, now_us);
    const std::uint64_t before = child->published;
    run_controller(*child, report, now_us);
    if (child->published == before) return std::nullopt;
    return target_rate();
}

// Steps 1 to 9 update the measurements, and steps 10 to 13 pick at most one reaction, with delay
// overuse ahead of loss and loss ahead of growth. The later steps read state the earlier ones have
// just written, so their order matters.
void RatePolicy::run_controller(ChildRateState& ch, const ChildReport& report, std::uint64_t now) {
    const RatePolicyConfig& cfg = ch.config;

    // 1. The loss figure after the allowance; the lost count enters the sample only when the streamer saw
    //    loss or the byte counts disagree by more than a twentieth.
    const std::uint64_t ppm = std::min<std::uint64_t>(report.loss_floor_ppm, 1'000'000);
    // The allowance is in thousandths: a report of 5,000 ppm with an allowance of 2 leaves 3,000
    // ppm, a fraction of 0.003.
    const std::uint64_t allowance = std::uint64_t{ch.loss_allowance} * 1000;
    const double loss_fraction = static_cast<double>(sat_sub(ppm, allowance)) / 1'000'000.0;
    const std::uint64_t diff = report.bytes_received > report.bytes_sent
                                   ? report.bytes_received - report.bytes_sent
                                   : report.bytes_sent - report.bytes_received;
    const bool lost_counts = loss_fraction != 0.0 || diff > report.bytes_sent / 20;
    const std::uint64_t sample_lost = lost_counts ? report.lost : 0;

    // 2.
    const std::uint64_t dt = std::min<std::uint64_t>(
        ch.last_feedback ? elapsed_us(now, *ch.last_feedback) : report.interval_us, kMaxFeedbackGapUs);

    // 3. One-way delays against their windowed minimum.
    const std::span<const proto::FeedbackEntry> raw =
        report.entries.first(std::min(report.entries.size(), kMaxReportEntries));
    std::vector<proto::FeedbackEntry> entries(raw.begin(), raw.end());
    // The delay window expires entries from its front, which works only if they are added in order
    // of first arrival.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first_arrival_us < b.first_arrival_us; });
    std::vector<double> collected;
    collected.reserve(entries.size());
    for (const proto::FeedbackEntry& e : entries) {
        const std::int64_t first = as_signed(e.first_arrival_us);
        // A constant offset between the two clocks is part of every delay and cancels when the
        // window minimum is subtracted. Larger or equal delays leave the back first, so the front
        // is always the minimum: after 12,000 and 10,000 only 10,000 remains, and a following
        // 15,000 gives a queue delay of 5 ms.
        const std::int64_t d = sat_sub_signed(first, as_signed(e.timestamp_us));
        while (!ch.delay_minimum.empty() && ch.delay_minimum.back().delay >= d) ch.delay_minimum.pop_back();
        ch.delay_minimum.push_back({e.first_arrival_us, d});
        // The entry just added is never removed, so front() stays valid below.
        while (ch.delay_minimum.size() > 1 &&
               (elapsed_us(e.first_arrival_us, ch.delay_minimum.front().first_arrival) > cfg.min_delay_window_us ||
                ch.delay_minimum.size() > kMaxDelayMinimum)) {
            ch.delay_minimum.pop_front();
        }
        // Integer division drops fractions of a millisecond, so 2,900 us counts as 2 ms.
        const std::int64_t q_ms = sat_sub_signed(d, ch.delay_minimum.front().delay) / 1000;
        const double q = static_cast<double>(q_ms);
        const double previous = ch.trend.empty() ? q : ch.trend.back().y;
        // Both axes are in milliseconds, which makes the slope a plain ratio. Each point averages
        // the new delay with the previous point: 2 followed by 6 gives 4.
        ch.trend.push_back({static_cast<double>(e.first_arrival_us) / 1000.0, 0.5 * q + 0.5 * previous});
        while (ch.trend.size() > cfg.trend_window) ch.trend.pop_front();
        collected.push_back(q * 1000.0);
    }

    // 4.
    if (!collected.empty()) {
        ch.queue_delay_max = *std::max_element(collected.begin(), collected.end());
        // The median keeps one late frame from moving the smoothed delay, while queue_delay_max
        // keeps the raw peak for the baseline and the drain term.
        ch.queue_delay = 0.5 * median_of(collected) + 0.5 * ch.queue_delay;
    }

    // 5. The trend's slope counts only when it stands clear of the residual noise.
    double slope = 0.0;
    const std::size_t n = ch.trend.size();
    // Five points leave at least three degrees of freedom for the n - 2 divisor below.
    if (n >= 5) {
        const auto [sx, sy] = sum_pairs(ch.trend);
        const double mean_x = sx / static_cast<double>(n);
        const double mean_y = sy / static_cast<double>(n);
        const auto [sxy, sxx] = centred_products(ch.trend, mean_x, mean_y);
        if (sxx > 0.0 && std::isfinite(sxx)) {
            const double b = sxy / sxx;
            const double rss = residual_squares(ch.trend, mean_y, b, mean_x);
            // This is four standard errors of the fitted slope. A NaN here fails the comparison
            // below and leaves the slope at zero.
            const double noise = 4.0 * std::sqrt(rss / static_cast<double>(n - 2) / sxx);
            if (std::isfinite(b) && std::abs(b) >= noise) slope = b;
        }
    }
    ch.last_slope = slope;

    // 6. The baseline learns only while the delay is flat.
    if (slope == 0.0 && !collected.empty()) {
        ch.baseline_count = sat_inc(ch.baseline_count);
        // The weight is 1/count but no less than dt over 2 s: a count of 1 takes the peak
        // outright, and with 100 ms between reports the weight settles at 0.05 from the 20th on.
        const double w = std::min(std::max(1.0 / ch.baseline_count, static_cast<double>(dt) / 2'000'000.0), 1.0);
        double next = ch.baseline + (ch.queue_delay_max - ch.baseline) * w;
        if (!std::isfinite(next)) next = 0.0;
        // The 30 ms ceiling keeps a lasting queue from being learned entirely as normal delay.
        ch.baseline = std::clamp(next, 0.0, 30'000.0);
    }

    // 7. Receive rate over the rate window.
    ch.rate_samples.push_back({now, report.bytes_received, report.interval_us, entries.size(), sample_lost,
                               loss_fraction, report.bytes_sent});
    while (!ch.rate_samples.empty() &&
           (elapsed_us(now, ch.rate_samples.front().time_us) > cfg.rate_window_us ||
            ch.rate_samples.size() > kMaxRateSamples)) {
        ch.rate_samples.pop_front();
    }
    const auto [sum_bytes, sum_duration] = sum_words_1_2(ch.rate_samples);
    // Bytes over microseconds become bits per second: 125,000 bytes in 1,000,000 us give
    // 1,000,000.
    const double recv =
        sum_duration == 0 ? 0.0 : static_cast<double>(sum_bytes) * 8'000'000.0 / static_cast<double>(sum_duration);

    // 8. Frame rates: a frame overtaken by a later one measured nothing useful.
    for (const proto::FeedbackEntry& e : entries) {
        // This ring outlives the report, so a frame can also be found overtaken by one from an
        // earlier report.
        ch.recent[ch.recent_head] = {e.frame_id, e.arrival_us};
        ch.recent_head = (ch.recent_head + 1) % kRecentFrames;
        ch.recent_count = std::min(ch.recent_count + 1, kRecentFrames);
    }
    // The signed difference survives wrap-around of frame ids: 1 counts as later than 0xFFFFFFFF
    // because the difference is 2.
    const auto later = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; };
    // Rates stored from earlier reports are withdrawn too when this report shows a later frame
    // that arrived sooner.
    std::erase_if(ch.frame_rates, [&](const ChildRateState::FrameRate& q) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& e) { return later(e.frame_id, q.frame) && e.arrival_us < q.arrival; });
    });
    for (const proto::FeedbackEntry& e : entries) {
        const std::uint64_t transfer = elapsed_us(e.arrival_us, e.first_arrival_us);
        // Small or very brief transfers are skipped; the time limit also keeps the division below
        // away from zero.
        if (e.size < 4000 || transfer < 500) continue;
        bool overtaken = false;
        for (std::size_t i = 0; i < ch.recent_count && !overtaken; ++i) {
            const auto& r = ch.recent[i];
            overtaken = later(r.frame, e.frame_id) && r.arrival < e.arrival_us;
        }
        if (overtaken) continue;
        if (ch.frame_rates.size() >= kMaxFrameRates) ch.frame_rates.pop_front();
        ch.frame_rates.push_back(
            {e.frame_id, e.arrival_us, static_cast<double>(e.size) * 8'000'000.0 / static_cast<double>(transfer)});
    }
    double capacity = recv;
    if (!ch.frame_rates.empty()) {
        std::vector<double> rates;
        for (const auto& f : ch.frame_rates) rates.push_back(f.rate);
        std::sort(rates.begin(), rates.end());
        // The median frame rate can only lower the capacity below the receive rate, never raise
        // it.
        capacity = std::min(recv, rates[rates.size() / 2]);
    }
    ch.last_recv_bps = recv;
    ch.last_capacity_bps = capacity;

    // 9. Loss: the newest samples covering more than 35,999 sent bytes, or the window's lost share.
    double loss_long = 0.0;
    {
        // Whole samples are taken, newest first: 20,000 bytes at 0.02 and 20,000 at 0 give 0.01.
        // If the window holds too few bytes, loss_long stays 0.
        std::uint64_t covered = 0;
        double weighted = 0.0;
        for (auto it = ch.rate_samples.rbegin(); it != ch.rate_samples.rend(); ++it) {
            covered = sat_add(covered, it->bytes_sent);
            weighted += it->loss_fraction * static_cast<double>(it->bytes_sent);
            if (covered > 35'999) {
                loss_long = weighted / static_cast<double>(covered);
                break;
            }
        }
    }
    const auto [sum_received, sum_lost] = sum_words_3_4(ch.rate_samples);
    const std::uint64_t denominator = sat_add(sum_received, sum_lost);
    const double loss_window =
        denominator == 0 ? 0.0 : static_cast<double>(sum_lost) / static_cast<double>(denominator);
    double loss = std::min(std::max(loss_long, loss_window), 1.0);
    // The negated comparison also catches NaN.
    if (!(loss >= 0.0)) loss = 0.0;
    ch.last_loss = loss;

    // 10. Delay overuse.
    const double excess = std::max(ch.queue_delay - ch.baseline, 0.0);
    const bool rising = slope > cfg.trend_threshold && excess > static_cast<double>(cfg.rising_queue_us);
    const bool not_falling = slope >= -cfg.trend_threshold;
    const double overuse_queue = static_cast<double>(cfg.overuse_queue_us);
    // While the delay climbs, an excess over 10 ms is enough even if overuse_queue_us is larger.
    // Otherwise a queue that is already draining does not trigger another cut.
    const bool overuse = slope > 0.005 ? (excess > overuse_queue || excess > 10'000.0 || rising)
                                       : (rising || (excess > overuse_queue && not_falling));
    // One hold covers both kinds of decrease, so an earlier cut can take effect before the next.
    const bool in_hold = ch.last_decrease && elapsed_us(now, *ch.last_decrease) < cfg.decrease_hold_us;

    if (overuse) {
        // 11.
        if (!in_hold && capacity > 0.0) {
            ch.recovering = true;
            ch.rate_at_decrease = capacity;
            // The drain term cuts deeper the longer the queue: with a factor of 0.85, a drain of
            // 0.1 and a capacity of 4 Mbit/s the candidate is 3 Mbit/s, and it never goes below
            // half the capacity.
            const double drain = std::max(excess, ch.queue_delay_max - ch.baseline) /
                                 static_cast<double>(cfg.drain_horizon_us);
            const double candidate =
                std::max(cfg.decrease_factor * capacity - drain * capacity, 0.5 * capacity);
            // The estimate is only ever lowered here, and the hold starts only with a real cut.
            if (ch.estimate > candidate) {
                ch.estimate = candidate;
                ch.last_decrease = now;
            }
        }
    } else if (loss > cfg.loss_high) {
        // 12.
        if (!in_hold) {
            // Half the loss is taken off: a loss of 0.1 multiplies the estimate by 0.95.
            ch.estimate *= 1.0 - 0.5 * loss;
            ch.last_decrease = now;
        }
    } else if (loss < cfg.loss_low && not_falling) {
        // 13.
        const double dt_s = static_cast<double>(dt) / 1'000'000.0;
        double grown;
        // After a delay cut, growth is linear until the estimate is 15% above the capacity
        // measured at that cut, then proportional again.
        if (ch.recovering && ch.estimate > 1.15 * ch.rate_at_decrease) {
            ch.recovering = false;
            grown = ch.estimate * (1.0 + dt_s * cfg.mult_increase_per_s);
        } else if (ch.recovering) {
            grown = ch.estimate + dt_s * static_cast<double>(cfg.recovery_increase_bps_per_s);
        } else {
            grown = ch.estimate * (1.0 + dt_s * cfg.mult_increase_per_s);
        }
        // Growth may not run far ahead of what arrives: receiving 2 Mbit/s limits it to 3.5
        // Mbit/s. The max on the next line keeps this limit from lowering the estimate.
        grown = std::min(grown, 1.5 * recv + 500'000.0);
        ch.estimate = std::max(ch.estimate, grown);
    }

    // 14.
    if (!std::isfinite(ch.estimate)) ch.estimate = static_cast<double>(ch.published);
    ch.estimate = clamp_to(ch.estimate, static_cast<double>(cfg.min_bps), static_cast<double>(cfg.max_bps));

    // 15.
    const std::uint64_t r = round_to_u64(ch.estimate);
    // Small gains held back by the band are not lost; they add up in the estimate until it clears
    // the band.
    if (passes_band(r, ch.published, cfg.min_bps, cfg.max_bps, cfg.hysteresis)) ch.published = r;

    // Only a report sets last_feedback, so a child's first report falls back on its own
    // interval_us for dt.
    ch.last_feedback = now;
    ch.last_update = now;
}

std::optional<std::uint32_t> RatePolicy::recompute_cap(std::optional<std::uint64_t> lowest_relay_capacity,
                                                       std::uint64_t parity_penalty) {
    std::optional<std::uint64_t> cap;
    if (lowest_relay_capacity) {
        // The penalty is a divisor in thousandths: 2,000,000 with 1,250 gives 1,600,000. The max
        // prevents division by zero.
        cap = sat_mul(*lowest_relay_capacity, std::uint64_t{1000}) / std::max<std::uint64_t>(parity_penalty, 1);
    }
    if (cap == cap_) return std::nullopt;
    cap_ = cap;
    return target_rate();
}

// Returning a value also records it as the last target, so the caller must apply it; an immediate
// second call returns nothing.
std::optional<std::uint32_t> RatePolicy::target_rate() {
    std::optional<std::uint64_t> t;
    for (const ChildRateState& child : children_) {
        const std::uint64_t scaled = sat_mul(child.published, std::uint64_t{1000}) / (1000u + child.loss_penalty);
        t = t ? std::min(*t, scaled) : scaled;
    }
    // The cap can set the target alone when there are no children.
    if (cap_) t = t ? std::min(*t, *cap_) : *cap_;
    if (!t) return std::nullopt;
    // Clamping comes last, so even a lower cap cannot push the target under min_bps.
    const std::uint32_t target = clamp_u32(clamp_to(*t, config_.min_bps, config_.max_bps));
    if (last_target_ &&
        !passes_band(target, *last_target_, config_.min_bps, config_.max_bps, config_.hysteresis)) {
        return std::nullopt;
    }
    // With zero hysteresis the band lets an unchanged target through, so equality is tested
    // separately.
    if (last_target_ == target) return std::nullopt;
    last_target_ = target;
    return target;
}

}  // namespace qm::session::rate
