/*
 * Reorders frames by number and hands them to the tile once their playout wait is over. An
 * arriving frame is measured against its neighbours, stored in a slot, and followed by a release
 * pass that walks up from `expected_` until a frame is missing or not yet due. While frames are
 * held behind a missing one, a gap clock runs; `expire_step` either extends it or moves
 * `expected_` forward, and a later release pass then sends what has become reachable. Both paths
 * share `expected_`, the gap fields and the last release reference, so they must change together.
 */
#include "node/viewer/slot_table.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qm::node::viewer {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kFirstGapWait = 100ms;
constexpr rt::Duration kExtensionStep = 25ms;
constexpr rt::Duration kBurstPause = 4ms;
constexpr rt::Duration kLongestWait = 300ms;
constexpr std::int64_t kSlowExcessUs = 50'000;
constexpr int kReleasesPerCall = 8;

void saturating_increment(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// last − first in µs, held to the signed 64-bit range.
std::int64_t spread_between(std::uint64_t first, std::uint64_t last) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Saturates at both ends and keeps the sign when the times are reversed: first 500 and last
    // 200 give −300.
    if (last >= first) return static_cast<std::int64_t>(std::min(last - first, limit));
    const std::uint64_t behind = first - last;
    return behind > limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(behind);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Subtracting a negative number can only overflow upwards and a positive one only downwards,
    // so the sign of `b` picks the limit.
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

}  // namespace

FrameSlotTable::Slot* FrameSlotTable::find(std::uint32_t number) {
    for (auto& slot : slots_) {
        // `arrival` is what marks a slot as occupied; without that test an empty slot, whose
        // number is 0, would pass for frame 0.
        if (slot.arrival && slot.number == number) return &slot;
    }
    return nullptr;
}

FrameSlotTable::Slot* FrameSlotTable::free_slot() {
    for (auto& slot : slots_) {
        if (!slot.arrival) return &slot;
    }
    return nullptr;
}

std::size_t FrameSlotTable::held_frames() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.arrival.has_value(); }));
}

void FrameSlotTable::free(Slot& slot) {
    // The size must be subtracted before the slot is overwritten, or `held_bytes_` would keep
    // counting bytes that are gone.
    held_bytes_ -= slot.bytes.size();
    slot = Slot{};
}

void FrameSlotTable::drop(Slot& slot) {
    free(slot);
    saturating_increment(counters_.frames_dropped);
}

void FrameSlotTable::clear_gap() {
    gap_start_.reset();
    gap_progress_.reset();
    extension_at_.reset();
}

std::optional<std::int64_t> FrameSlotTable::spread_minimum() const {
    if (spread_min_current_ && spread_min_previous_)
        return std::min(*spread_min_current_, *spread_min_previous_);
    if (spread_min_current_) return spread_min_current_;
    return spread_min_previous_;
}

// Keeps the smallest spread over the current window and the one before, so an old minimum ages
// out. Windows roll over only when a frame arrives, at least 2 s after the start. The new sample
// is already included, so the result exists and is never above `spread_us`.
std::int64_t FrameSlotTable::note_spread(std::int64_t spread_us, rt::Instant now) {
    if (!spread_window_start_) spread_window_start_ = now;
    if (now - *spread_window_start_ >= 2s) {
        spread_min_previous_ = spread_min_current_;
        spread_window_start_ = now;
        spread_min_current_ = spread_us;
    } else {
        spread_min_current_ = spread_min_current_ ? std::min(*spread_min_current_, spread_us) : spread_us;
    }
    return *spread_minimum();
}

void FrameSlotTable::accept_frame(HeldFrameInput frame, rt::Instant now, AccessUnitSink* tile) {
    if (expected_ && frame.number < *expected_) {
        saturating_increment(counters_.frames_late);
        // The late frame's bytes are let go before the release pass, which still runs because held
        // frames may have become due meanwhile.
        frame.bytes = {};
        release_due_frames(now, tile);
        return;
    }
    const bool key = (frame.flags & kKeyFrameFlag) != 0;
    // The first key frame fixes where decoding starts and drops the frames held before it. Until
    // then other frames are stored without an expected number and cannot be released.
    if (!expected_ && key) expire_frames_before(frame.number);

    const std::int64_t spread = spread_between(frame.first_arrival_us, frame.last_arrival_us);
    const std::int64_t minimum = note_spread(spread, now);

    std::optional<std::int64_t> later;
    for (const auto& slot : slots_) {
        if (slot.arrival && slot.number > frame.number)
            later = later ? std::min(*later, slot.spread_us) : slot.spread_us;
    }
    std::int64_t lateness_us = 0;
    // Lateness is how much longer this frame took than the quickest held frame after it: a spread
    // of 30,000 against 12,000 gives 18,000 µs. Key frames get 0.
    if (!key && later) lateness_us = std::max<std::int64_t>(saturating_sub(spread, *later), 0);
    const std::int64_t quickest = later ? std::min(spread, *later) : spread;
    // A frame is slow only if the quickest later one is slow as well. With a minimum of 5,000,
    // spreads of 60,000 and 58,000 leave 53,000 µs and count; 60,000 and 20,000 leave 15,000 and
    // do not.
    const bool slow = saturating_sub(quickest, minimum) >= kSlowExcessUs;

    const std::uint64_t size = frame.bytes.size();
    bool placed = true;
    // Each pass evicts one older frame or gives up on the new one, so the loop ends. Held frames
    // with higher numbers are never sacrificed for a lower one.
    while (held_bytes_ + size > kHeldBytesLimit || free_slot() == nullptr) {
        Slot* victim = nullptr;
        for (auto& slot : slots_) {
            if (!slot.arrival || slot.number >= frame.number) continue;
            if (expected_ && slot.number == *expected_) continue;
            if (!victim || slot.number < victim->number) victim = &slot;
        }
        if (!victim) {
            saturating_increment(counters_.frames_dropped);
            placed = false;
            break;
        }
        drop(*victim);
    }
    if (placed) {
        Slot& slot = *free_slot();
        slot.arrival = now;
        slot.lateness = std::chrono::microseconds(lateness_us);
        slot.bytes = std::move(frame.bytes);
        slot.capture_time_us = frame.capture_time_us;
        slot.first_arrival_us = frame.first_arrival_us;
        slot.last_arrival_us = frame.last_arrival_us;
        slot.number = frame.number;
        slot.flags = frame.flags;
        slot.spread_us = spread;
        slot.slow = slow;
        slot.over_datagrams = frame.over_datagrams;
        slot.no_sample = frame.sample_kind == 2 ? 0 : frame.over_datagrams;
        held_bytes_ += size;
    }
    // Every accepted frame starts the gap clock if it is not running; the release pass then clears
    // it when nothing is really missing.
    if (!gap_start_) {
        gap_start_ = now;
        gap_progress_.reset();
        extension_at_.reset();
    }
    release_due_frames(now, tile);
}

void FrameSlotTable::release_due_frames(rt::Instant now, AccessUnitSink* tile) {
    // Without a tile even the deadline and the gap clock stay as they are.
    if (tile == nullptr) return;
    second_deadline_.reset();
    int released = 0;
    bool expected_held = false;
    while (expected_) {
        Slot* slot = find(*expected_);
        if (slot == nullptr) break;
        expected_held = true;
        if (released == kReleasesPerCall) {
            second_deadline_ = now + kBurstPause;
            break;
        }
        // The move from frame streams to shards changes the arrival pattern: measure it afresh.
        if (slot->over_datagrams == 1 && last_datagram_flag_ == 0) {
            playout_.reset_statistics();
            saturating_increment(counters_.statistics_resets);
        }

        rt::Instant due = *slot->arrival;
        const rt::Duration delay = playout_.target();
        if (delay != rt::Duration::zero()) {
            const auto delay_us = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
            // Time a frame already lost while arriving is taken off its wait: with a target of 40
            // ms, a spread of 25,000 and a minimum of 10,000, it waits 25 ms after arrival.
            const std::int64_t excess =
                saturating_sub(slot->spread_us, spread_minimum().value_or(slot->spread_us));
            const std::int64_t wait_us = std::max<std::int64_t>(saturating_sub(delay_us, excess), 0);
            due += std::min<rt::Duration>(std::chrono::microseconds(wait_us), kLongestWait);
        }
        if (due > now) {
            second_deadline_ = due;
            break;
        }

        const rt::Instant reference =
            last_release_reference_ ? std::max(*slot->arrival, *last_release_reference_) : *slot->arrival;
        playout_.on_released(
            now, ReleasedTiming{*slot->arrival, reference, slot->lateness, slot->slow, slot->no_sample != 0});
        last_release_reference_ = reference;
        last_datagram_flag_ = slot->over_datagrams;
        if (slot->over_datagrams == 1) saturating_increment(counters_.released_from_shards);
        last_released_ = slot->number;
        // After the highest 32-bit number there is no successor, so the expected number is cleared
        // rather than wrapped to 0.
        expected_ = slot->number == std::numeric_limits<std::uint32_t>::max()
                        ? std::nullopt
                        : std::optional(slot->number + 1);
        // The unit takes its own copy of the owner before the slot is freed, and a frame shorter
        // than the header yields an empty payload. The slot is given up whatever the sink answers.
        ReleasedAccessUnit unit{
            transport::FrameView{slot->bytes.owner,
                                 slot->bytes.bytes.subspan(std::min(kFrameHeaderSize, slot->bytes.size()))},
            slot->capture_time_us,
            slot->first_arrival_us,
            slot->last_arrival_us,
            slot->number,
            slot->flags};
        free(*slot);
        expected_held = false;
        if (tile->submit(std::move(unit)) == SubmitAnswer::QueueFull)
            saturating_increment(counters_.stage_refusals);
        ++released;
    }

    // An expected frame that merely waits for its time is no gap. Otherwise a running clock
    // continues if nothing was released, but restarts after a release because a different frame is
    // now missing: once 4 and 5 have gone out, a held 7 starts a new wait for 6.
    if (held_frames() == 0 || (expected_ && expected_held)) {
        clear_gap();
    } else if (!(released == 0 && gap_start_)) {
        gap_start_ = now;
        gap_progress_.reset();
        extension_at_.reset();
    }
}

std::optional<rt::Instant> FrameSlotTable::next_frame_deadline() const {
    if (!gap_start_) return std::nullopt;
    if (!extension_at_) return *gap_start_ + kFirstGapWait;
    // Guards the addition below: a completion limit beyond the clock's range yields no deadline.
    if (completion_limit_ > rt::Instant::max() - *gap_start_) return std::nullopt;
    return std::min(*gap_start_ + completion_limit_, *extension_at_ + kExtensionStep);
}

std::optional<std::uint32_t> FrameSlotTable::oldest_pending_frame() const {
    std::optional<std::uint32_t> oldest;
    for (const auto& slot : slots_) {
        // Only key frames count, since they are where decoding can resume after a loss.
        if (slot.arrival && (slot.flags & kKeyFrameFlag) != 0)
            oldest = oldest ? std::min(*oldest, slot.number) : slot.number;
    }
    return oldest;
}

void FrameSlotTable::expire_frames_before(std::uint32_t number) {
    for (auto& slot : slots_) {
        if (slot.arrival && slot.number < number) drop(slot);
    }
    expected_ = number;
}

// `last_datagram_flag_` survives too, so the first shard frame afterwards is still compared with
// the last frame released before the reset.
void FrameSlotTable::reset_frame_slots() {
    for (auto& slot : slots_) {
        if (slot.arrival) free(slot);
    }
    expected_.reset();
    last_released_.reset();
    clear_gap();
    extension_progress_ = 0;
    last_release_reference_.reset();
    second_deadline_.reset();
}

void FrameSlotTable::expire_step(rt::Instant now, std::uint64_t progress) {
    const auto deadline = next_frame_deadline();
    if (!gap_start_ || !deadline || *deadline > now) return;
    // With no expected number there is nothing to resume from: the held frames are dropped and
    // counted, and the next key frame sets a new start.
    if (!expected_) {
        clear_gap();
        for (auto& slot : slots_) {
            if (slot.arrival) drop(slot);
        }
    } else {
        // The baseline is chosen at the first extension and carried unchanged through later ones;
        // if none was noted, the current count serves as its own.
        const std::uint64_t base = extension_at_ ? extension_progress_ : gap_progress_.value_or(progress);
        const rt::Duration elapsed = std::max(now - *gap_start_, rt::Duration::zero());
        const bool over = elapsed >= completion_limit_;
        const bool room = free_slot() != nullptr;
        // With the default limits, a held key frame ends the gap at the first check, 100 ms in;
        // without one it can last up to 300 ms. A full table ends it too, because the missing
        // frame would find no older one to evict.
        if (!over && room && progress <= base && (elapsed < wait_limit_ || !oldest_pending_frame())) {
            extension_progress_ = base;
            extension_at_ = now;
            return;
        }
        clear_gap();
        // If 7 is missing and 9, key frame 10 and 11 are held, 9 is dropped and 10 is expected.
        // With no key frame among them, 9 becomes expected and nothing is dropped.
        if (const auto key = oldest_pending_frame()) {
            expire_frames_before(*key);
        } else {
            std::optional<std::uint32_t> smallest;
            for (const auto& slot : slots_) {
                if (slot.arrival) smallest = smallest ? std::min(*smallest, slot.number) : slot.number;
            }
            expected_ = smallest;
        }
    }
    // Reports the skipped position as if released: expecting 10 gives 9, while 0 has no
    // predecessor. Setting the reference to now keeps the next frame's reference from falling
    // before this decision.
    if (expected_ && *expected_ != 0) last_released_ = *expected_ - 1;
    last_release_reference_ = now;
}

}  // namespace qm::node::viewer
