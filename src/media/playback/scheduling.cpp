/*
 * Turns the hand-over, receive and media times of a tile's pictures into due times, and picks what
 * to show at each present. Intake updates the delay and jitter estimates first, then the depth,
 * then computes the due time from both and queues the picture in a ring. A choice moves the newest
 * due picture into the current slot and sets a flag, which the following after_present clears, so
 * a picture is counted as presented at most once. Nothing here locks, so calls on one schedule
 * must not overlap.
 */
#include "media/playback/scheduling.hpp"

#include <algorithm>
#include <limits>

namespace qm::media {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Sums are made in 128 bits and clamped here, so extreme timestamps saturate instead of
// overflowing.
std::int64_t clamp_i64(__int128 v) {
    return v > kI64Max ? kI64Max : v < kI64Min ? kI64Min : static_cast<std::int64_t>(v);
}
std::int64_t signed_diff(std::uint64_t a, std::uint64_t b) {
    return clamp_i64(static_cast<__int128>(a) - static_cast<__int128>(b));
}
void bump(std::uint64_t& v) {
    if (v < std::numeric_limits<std::uint64_t>::max()) ++v;
}
// The clamp keeps the divisor above zero: a rate of 0 counts as 10 and gives 100000 us, 60 gives
// 16666 us, and 240 counts as 120 and gives 8333 us.
std::uint64_t period_for(std::uint16_t frame_rate) {
    return 1'000'000 / std::clamp<std::uint64_t>(frame_rate, 10, 120);
}

}  // namespace

TileSchedule::TileSchedule(std::uint16_t frame_rate, bool smooth)
    : frame_rate_(frame_rate), frame_period_(period_for(frame_rate)), smooth_(smooth) {}

// Needs a non-empty queue, since count_ is unsigned and would wrap. Overwriting the slot lets go
// of its picture now, not when the slot is next filled.
void TileSchedule::pop_front() {
    ring_[head_] = QueuedPicture{};
    head_ = (head_ + 1) % kPictureQueueCapacity;
    --count_;
}

void TileSchedule::drop_front_counted() {
    pop_front();
    bump(dropped_);
}

// Depth and the decrease timer survive this reset, unlike in release_pictures. The pictures still
// queued count as dropped, because their due times belong to the old timeline.
void TileSchedule::reset_timing() {
    while (count_ > 0) drop_front_counted();
    last_media_.reset();
    window_start_.reset();
    window_min_.reset();
    previous_min_.reset();
    last_transit_.reset();
    jitter16_ = 0;
    excess_ = 0;
    was_late_ = false;
}

void TileSchedule::intake(DecodedPicture picture, std::uint64_t current_generation, bool stopped) {
    if (stopped || picture.generation != current_generation) return;  // released uncounted

    // An equal media time also counts as not growing. Pictures turned away here raise no dropped
    // count, and one that grows ends the run.
    if (last_media_ && picture.media_time_us <= *last_media_) {
        if (out_of_order_run_ < std::numeric_limits<std::uint32_t>::max()) ++out_of_order_run_;
        if (out_of_order_run_ < 30) return;
        reset_timing();
    }
    out_of_order_run_ = 0;
    last_media_ = picture.media_time_us;

    const std::uint64_t handover = picture.handover_time_us;
    const std::int64_t delay = signed_diff(handover, picture.media_time_us);
    if (!window_start_) window_start_ = handover;
    // A hand-over before the window's start gives age 0, not a wrapped huge age, and so stays in
    // the current window.
    const std::uint64_t age = handover > *window_start_ ? handover - *window_start_ : 0;
    if (age < window_) {
        window_min_ = window_min_ ? std::min(*window_min_, delay) : delay;
    } else {
        // With a window begun at 10 s, a hand-over at 13 s closes it and keeps its minimum as the
        // previous one. At 15 s the age of 5 s is past two windows, so that minimum is too old to
        // keep.
        if (age < 2 * window_) {
            previous_min_ = window_min_;
        } else {
            previous_min_.reset();
        }
        window_start_ = handover;
        window_min_ = delay;
    }

    const std::int64_t transit = signed_diff(picture.receive_time_us, picture.media_time_us);
    if (last_transit_) {
        const std::int64_t change = clamp_i64(static_cast<__int128>(transit) - *last_transit_);
        // The lowest 64-bit value has no positive counterpart, so it is replaced before std::abs.
        // The cap of one second limits what a single jump can add.
        const std::int64_t d =
            std::min<std::int64_t>(change == kI64Min ? kI64Max : std::abs(change), 1'000'000);
        // Holds sixteen times the running average, which keeps fractions in integer arithmetic.
        // From 1600 (100 us), a change of 500 gives 1600 + 500 - 100 = 2000, or 125 us.
        jitter16_ = clamp_i64(static_cast<__int128>(jitter16_) + d - (jitter16_ >> 4));
    }
    last_transit_ = transit;

    const std::int64_t base = previous_min_ ? std::min(*window_min_, *previous_min_) : *window_min_;
    // Moves a sixteenth of the way towards the current delay above the base. It feeds only the
    // buffer figure published in immediate mode.
    excess_ = clamp_i64(static_cast<__int128>(excess_) +
                        (clamp_i64(static_cast<__int128>(delay) - base - excess_) >> 4));

    std::uint8_t wanted = 1;
    if (frame_period_ > 0) {
        const auto j = static_cast<std::uint64_t>(std::max<std::int64_t>(jitter16_ >> 4, 0));
        // Each full third of a frame period of jitter asks for one more period, up to four. At 60
        // frames per second, 6000 us gives 18000 / 16666 = 1, so depth 2.
        wanted = static_cast<std::uint8_t>(std::min<std::uint64_t>(3 * j / frame_period_, 3) + 1);
    }
    if (wanted > depth_) {
        depth_ = wanted;
        decrease_timer_.reset();
    } else if (wanted == depth_) {
        decrease_timer_.reset();
    } else {
        if (!decrease_timer_) decrease_timer_ = handover;
        if (handover >= *decrease_timer_ && handover - *decrease_timer_ >= 2'000'000) {
            depth_ = static_cast<std::uint8_t>(std::max(depth_ - 1, 1));
            // Restarting the timer makes each further step down wait another 2 s.
            decrease_timer_ = handover;
        }
    }

    // Media time 1000000, base 50000 and depth 2 at 16666 us give 1083332. The base can be
    // negative when the two clocks differ, hence the signed sum.
    const __int128 target_sum =
        static_cast<__int128>(picture.media_time_us) + base + static_cast<__int128>(frame_period_) * depth_;
    const std::uint64_t target = target_sum < 0 ? 0
                                 : target_sum > std::numeric_limits<std::uint64_t>::max()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(target_sum);
    std::uint64_t scheduled = target;
    const bool late = handover > target;
    if (late) {
        scheduled = handover;
        // The target is already fixed, so the extra depth helps only the pictures after this one.
        if (!was_late_) {
            depth_ = static_cast<std::uint8_t>(std::min(depth_ + 1, 4));
            decrease_timer_.reset();
        }
    }
    was_late_ = late;

    // Making room first matters: in a full ring the insertion index equals head_ and would
    // overwrite the front picture uncounted.
    if (count_ == kPictureQueueCapacity) drop_front_counted();
    ring_[(head_ + count_) % kPictureQueueCapacity] = QueuedPicture{std::move(picture), scheduled, handover};
    ++count_;
}

std::optional<std::uint64_t> TileSchedule::front_due_us() const {
    if (count_ == 0) return std::nullopt;
    const QueuedPicture& front = ring_[head_];
    return smooth_ ? front.scheduled_us : front.handover_us;
}

bool TileSchedule::choose(std::uint64_t now_us) {
    std::optional<DecodedPicture> kept;
    while (count_ > 0) {
        QueuedPicture& front = ring_[head_];
        if (smooth_ && front.scheduled_us > now_us) break;
        // A picture already kept is passed over for this newer one. With three due, two are
        // dropped and the third is shown.
        if (kept) bump(dropped_);
        kept = std::move(front.picture);
        pop_front();
    }
    if (!kept) return false;
    current_ = std::move(kept);
    new_picture_ = true;
    return true;
}

void TileSchedule::release_pictures() {
    current_.reset();
    new_picture_ = false;
    if (count_ == 0) return;
    // The published total is the sum of both counters, so it stays the same when dropped_ returns
    // to zero below: 5 carried and 3 dropped become 8 and 0.
    carried_dropped_ = dropped_ > std::numeric_limits<std::uint64_t>::max() - carried_dropped_
                           ? std::numeric_limits<std::uint64_t>::max()
                           : carried_dropped_ + dropped_;
    while (count_ > 0) pop_front();
    head_ = 0;
    frame_period_ = period_for(frame_rate_);
    window_ = 2'000'000;
    window_start_.reset();
    window_min_.reset();
    previous_min_.reset();
    last_transit_.reset();
    decrease_timer_.reset();
    last_media_.reset();
    jitter16_ = 0;
    excess_ = 0;
    dropped_ = 0;
    out_of_order_run_ = 0;
    was_late_ = false;
    depth_ = 1;
}

bool TileSchedule::after_present(PresentOutcome outcome, std::uint64_t last_present_us,
                                 TileVideoShared& shared) {
    bool first_picture = false;
    if (new_picture_) {
        // Cleared for a skipped present too, so that picture is neither counted nor sampled later.
        new_picture_ = false;
        if (outcome == PresentOutcome::Presented) {
            bump(presented_);
            if (current_) {
                const std::uint64_t latency =
                    last_present_us > current_->decoded_at_us ? last_present_us - current_->decoded_at_us : 0;
                latencies_.push(static_cast<std::uint32_t>(std::min<std::uint64_t>(latency, 0xFFFF'FFFF)));
                ++samples_since_publish_;
                // The first sample is published at once, then the percentile is worked out again
                // after every eighth.
                if (!first_picture_reported_ || samples_since_publish_ >= 8) {
                    samples_since_publish_ = 0;
                    shared.present_p95_us.store(latencies_.p95(), std::memory_order_relaxed);
                    if (!first_picture_reported_) {
                        first_picture_reported_ = true;
                        first_picture = true;
                    }
                }
            }
        }
    }
    shared.presented.store(presented_, std::memory_order_relaxed);
    const std::uint64_t all_dropped = dropped_ > std::numeric_limits<std::uint64_t>::max() - carried_dropped_
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : carried_dropped_ + dropped_;
    shared.present_dropped.store(all_dropped, std::memory_order_relaxed);
    const std::uint64_t buffer =
        smooth_ ? frame_period_ * depth_
                : std::min<std::uint64_t>(4 * frame_period_,
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(excess_, 0)));
    shared.buffer_us.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer, 0xFFFF'FFFF)),
                           std::memory_order_relaxed);
    return first_picture;
}

}  // namespace qm::media
