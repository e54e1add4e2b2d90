/*
 * Turns the timing of released frames into a playout delay target that rises at once and, unless
 * bound_by cuts it, falls in small steps. Each frame that yields a sample updates a jitter average
 * and two histograms, one short and one long. At most once a second such a frame also runs the
 * controller, which raises the target or sets up a ramp. The ramp moves one step per released
 * frame, so it stands still when no frames come.
 */
#include "node/viewer/playout_delay.hpp"

#include <algorithm>
#include <limits>

namespace qm::node::viewer {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kBucketWidth = 5ms;
constexpr rt::Duration kAbovePercentile = 300ms;
constexpr rt::Duration kSmallJitter = 50ms;
constexpr rt::Duration kControllerGap = 1s;
constexpr rt::Duration kDecreaseHold = 20s;
constexpr rt::Duration kRampToZeroStep = 400us;
constexpr rt::Duration kRampStep = 250us;
constexpr std::uint64_t kFastSamples = 60;
constexpr std::uint64_t kSlowSamples = 120;

rt::Duration saturating_add(rt::Duration a, rt::Duration b) {
    const auto limit = rt::Duration::max();
    if (b > rt::Duration::zero() && a > limit - b) return limit;
    return a + b;
}

}  // namespace

// Counts live in two windows. The first sample at least one period after the window's start moves
// current to previous and discards the older counts, so the statistics never drop to nothing at a
// change of window.
void DelayHistogram::record(std::size_t bucket, rt::Instant now) {
    if (!window_start) window_start = now;
    if (now - *window_start >= period) {
        previous = current;
        current.fill(0);
        window_start = now;
    }
    auto& counter = current[std::min(bucket, kDelayBuckets - 1)];
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint64_t DelayHistogram::total() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kDelayBuckets; ++i) sum += std::uint64_t{current[i]} + previous[i];
    return sum;
}

void DelayHistogram::clear_counts() {
    current.fill(0);
    previous.fill(0);
}

// Returns the upper edge of the bucket where the running count reaches the rounded-up share of n.
// For n = 60 and 950 per mille the threshold is 57; if it is reached in bucket 3, the result is 20
// ms.
rt::Duration DelayHistogram::percentile(std::uint64_t n, std::uint32_t per_mille) const {
    std::uint64_t product = 0;
    if (per_mille != 0 && n > std::numeric_limits<std::uint64_t>::max() / per_mille) {
        product = std::numeric_limits<std::uint64_t>::max();
    } else {
        product = n * per_mille;
    }
    const std::uint64_t threshold = product / 1000 + (product % 1000 != 0 ? 1 : 0);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kDelayBuckets; ++i) {
        sum += std::uint64_t{current[i]} + previous[i];
        if (sum >= threshold) return kBucketWidth * static_cast<std::int64_t>(i + 1);
    }
    return kAbovePercentile;
}

std::size_t delay_bucket(rt::Duration sample) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sample).count();
    if (us <= 0) return 0;
    return static_cast<std::size_t>(std::min<std::int64_t>(us / 5000, kDelayBuckets - 1));
}

PlayoutDelay::PlayoutDelay() : slow_(10s), fast_(2500ms) {}

// Lowers the target at once but never raises it; a larger candidate only gives the controller more
// room.
void PlayoutDelay::bound_by(rt::Duration candidate) {
    candidate_ = candidate;
    target_ = std::min(target_, candidate_);
}

// The candidate survives a reset, as do the histograms' window starts.
void PlayoutDelay::reset_statistics() {
    target_ = rt::Duration::zero();
    slow_.clear_counts();
    fast_.clear_counts();
    next_fast_check_.reset();
    decrease_since_.reset();
    ramp_.reset();
    jitter_.reset();
}

void PlayoutDelay::on_released(rt::Instant now, const ReleasedTiming& frame) {
    std::optional<rt::Duration> sample;
    if (frame.no_sample) {
        sample = rt::Duration::zero();
    } else if (!frame.slow) {
        const auto held = std::max(frame.release_reference - frame.arrival, rt::Duration::zero());
        sample = saturating_add(std::max(frame.lateness, rt::Duration::zero()), held);
    }
    if (sample) {
        // Moves the average a sixteenth of the way: from 16 ms, a sample of 32 ms gives 17 ms. The
        // first sample is taken whole.
        jitter_ = jitter_ ? *jitter_ + (*sample - *jitter_) / 16 : *sample;
        const auto bucket = delay_bucket(*sample);
        slow_.record(bucket, now);
        fast_.record(bucket, now);
        if (!next_fast_check_ || now >= *next_fast_check_) {
            next_fast_check_ = now + kControllerGap;
            run_controller(now);
        }
    }
    step_ramp();
}

void PlayoutDelay::run_controller(rt::Instant now) {
    const auto fast_n = fast_.total();
    if (fast_n >= kFastSamples && fast_.percentile(fast_n, 950) < kSmallJitter) {
        if (target_ == rt::Duration::zero()) return;
        // Old high samples would raise the target again as soon as the short window stopped being
        // calm, so the long one starts afresh and needs 120 new samples.
        slow_.clear_counts();
        decrease_since_.reset();
        ramp_ = DelayRamp{rt::Duration::zero(), kRampToZeroStep};
        return;
    }
    // The calm has ended, so the ramp to zero stops where it is. Its step tells it from a slow
    // ramp whose target is also zero.
    if (ramp_ && ramp_->target == rt::Duration::zero() && ramp_->step == kRampToZeroStep) ramp_.reset();
    const auto slow_n = slow_.total();
    if (slow_n < kSlowSamples) return;
    rt::Duration need{};
    if (slow_.percentile(slow_n, 950) >= kSmallJitter)
        need = std::min(slow_.percentile(slow_n, 995), candidate_);
    if (need >= target_) {
        target_ = need;
        decrease_since_.reset();
        ramp_.reset();
        return;
    }
    if (!decrease_since_) decrease_since_ = now;
    // A lower need must hold for 20 s without a raise between. Going from 120 ms to 100 ms then
    // takes 80 frames at 250 us each.
    if (now - *decrease_since_ >= kDecreaseHold) {
        ramp_ = DelayRamp{need, kRampStep};
        decrease_since_.reset();
    }
}

void PlayoutDelay::step_ramp() {
    if (!ramp_) return;
    // A ramp only lowers: when the tick's bound already took the target below the ramp's, it just ends.
    if (target_ > ramp_->target) {
        const auto lowered = target_ > ramp_->step ? target_ - ramp_->step : rt::Duration::zero();
        target_ = std::max(lowered, ramp_->target);
    }
    if (target_ <= ramp_->target) ramp_.reset();
}

}  // namespace qm::node::viewer
