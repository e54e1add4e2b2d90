#pragma once
// The event throttle: at most one event of each throttled kind (streamStatus, viewers, watching) per
// 250 ms reaches the page; a burst costs one pending event per kind, the newest winning.
//
// Guarantees:
// - `emit_now` always sends and records the send; it drops that slot's pending event.
// - `emit_throttled` sends at once when the slot was never used or its last send is at least 250 ms old;
//   otherwise it holds the event, replacing one already held.
// - `next_due` is the earliest (last send + 250 ms) among slots holding an event (a slot never used is due
//   at once); `flush` sends every due event and keeps the others.
// Pure: time comes in; sending is the caller's `send` function.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "node/event.hpp"
#include "rt/clock.hpp"

namespace qm::node::streamer {

enum class ThrottleSlot : std::uint8_t { StreamStatus = 0, Viewers = 1, Watching = 2 };

inline constexpr std::chrono::milliseconds kThrottleSpacing{250};

class EventThrottle {
  public:
    using Send = std::function<void(NodeEvent)>;
    explicit EventThrottle(Send send) : send_(std::move(send)) {}

    void emit_now(ThrottleSlot slot, NodeEvent event, rt::Instant now);
    void emit_throttled(ThrottleSlot slot, NodeEvent event, rt::Instant now);
    std::optional<rt::Instant> next_due() const noexcept;
    void flush(rt::Instant now);
    bool holds(ThrottleSlot slot) const noexcept { return slots_[index(slot)].pending.has_value(); }

  private:
    struct Slot {
        std::optional<NodeEvent> pending;
        std::optional<rt::Instant> last_send;
    };
    static std::size_t index(ThrottleSlot slot) noexcept { return static_cast<std::size_t>(slot); }
    static rt::Instant due(const Slot& slot) noexcept {
        return slot.last_send ? *slot.last_send + kThrottleSpacing : rt::Instant::min();
    }

    Send send_;
    std::array<Slot, 3> slots_{};
};

}  // namespace qm::node::streamer
