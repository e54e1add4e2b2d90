/*
 * Nothing here sets a timer: a held event leaves only when flush is called at or after next_due,
 * or is dropped by a newer one. Both timed paths end in emit_now, so a slot's send time is stamped
 * in one place.
 */
#include "node/streamer/throttle.hpp"

namespace qm::node::streamer {

void EventThrottle::emit_now(ThrottleSlot slot, NodeEvent event, rt::Instant now) {
    Slot& s = slots_[index(slot)];
    s.pending.reset();
    s.last_send = now;
    send_(std::move(event));
}

void EventThrottle::emit_throttled(ThrottleSlot slot, NodeEvent event, rt::Instant now) {
    Slot& s = slots_[index(slot)];
    if (!s.last_send || now >= due(s)) {
        emit_now(slot, std::move(event), now);
        return;
    }
    s.pending = std::move(event);
}

std::optional<rt::Instant> EventThrottle::next_due() const noexcept {
    std::optional<rt::Instant> earliest;
    for (const Slot& s : slots_) {
        if (!s.pending) continue;
        const rt::Instant at = due(s);
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

void EventThrottle::flush(rt::Instant now) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!s.pending || due(s) > now) continue;
        // Taken out before the call, because emit_now clears this slot's pending event.
        NodeEvent event = std::move(*s.pending);
        emit_now(static_cast<ThrottleSlot>(i), std::move(event), now);
    }
}

}  // namespace qm::node::streamer
