/*
 * Serves the slot grid with integer arithmetic alone. A tick returns early until the next slot is
 * due, works out the newest due slot, advances next_slot_ past it, then moves the pending frame
 * into last_ for later ticks to repeat. Nothing here locks, so calls on one pacer must not
 * overlap.
 */
#include "media/pacer_slots.hpp"

#include <limits>
#include <utility>

namespace qm::media {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned __int128 kMicrosPerSecond = 1'000'000;

std::uint64_t clamp_to_u64(unsigned __int128 value) noexcept {
    return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

}  // namespace

void FramePacer::reset(std::uint64_t start_us, std::uint16_t fps) noexcept {
    pending_.reset();
    last_.reset();
    start_us_ = start_us;
    fps_ = fps == 0 ? 1 : fps;
    next_slot_ = 0;
}

std::uint64_t FramePacer::slot_time(std::uint64_t slot) const noexcept {
    const auto offset = static_cast<unsigned __int128>(slot) * kMicrosPerSecond / fps_;
    return saturating_add(start_us_, clamp_to_u64(offset));
}

std::optional<PacerTick> FramePacer::tick(std::uint64_t now_us) noexcept {
    // Slot times never precede start_us_, so passing this check also keeps the subtraction below
    // from wrapping.
    if (now_us < next_due()) return std::nullopt;

    // The largest k with slot_time(k) <= now: ceil((elapsed + 1) * fps / 1e6) - 1.
    const auto elapsed = static_cast<unsigned __int128>(now_us - start_us_) + 1;
    // At 60 fps from start 0, now 33333 gives 33334 * 60 = 2000040, rounded up to 3, so slot 2,
    // due at 33333. Without the added 1 it would give slot 1.
    const auto scaled = elapsed * fps_;
    const auto rounded_up = (scaled + kMicrosPerSecond - 1) / kMicrosPerSecond;
    const std::uint64_t latest = rounded_up == 0 ? 0 : clamp_to_u64(rounded_up - 1);

    PacerTick tick;
    tick.slot = latest > next_slot_ ? latest : next_slot_;
    tick.skipped = tick.slot - next_slot_;
    next_slot_ = tick.slot == kMax ? kMax : tick.slot + 1;
    tick.due_us = slot_time(tick.slot);
    tick.lateness_us = now_us > tick.due_us ? now_us - tick.due_us : 0;

    if (pending_) {
        // Emptying pending_ makes the next tick a repeat unless another frame is offered.
        last_ = std::exchange(pending_, std::nullopt);
        tick.kind = TickKind::New;
        tick.frame = *last_;
    } else if (last_) {
        tick.kind = TickKind::Repeat;
        tick.frame = *last_;
    } else {
        tick.kind = TickKind::NoFrame;
    }
    return tick;
}

}  // namespace qm::media
