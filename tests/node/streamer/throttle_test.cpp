/*
 * Drives an event throttle with hand-made instants, so the 250 ms spacing is checked without
 * waiting on a clock. Each slot keeps its own timing and at most one held event: a later event in
 * the same slot replaces it, flush sends it once due, and emit_now discards it.
 */
#include "node/streamer/throttle.hpp"

#include <gtest/gtest.h>

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;

StreamStatusEvent status_with(std::uint32_t viewers) {
    StreamStatusEvent e;
    e.state = "live";
    e.viewers = viewers;
    return e;
}

std::uint32_t viewers_of(const NodeEvent& e) {
    return std::get<StreamStatusEvent>(e).viewers;
}

struct ThrottleRig {
    std::vector<NodeEvent> sent;
    // The callback captures this, so a rig must stay where it was built; sent comes first because
    // the callback writes to it.
    EventThrottle throttle{[this](NodeEvent e) { sent.push_back(std::move(e)); }};
    rt::Instant t0 = rt::Instant{} + 1000s;
};

TEST(EventThrottle, ASecondStatusIsHeldTo250MillisecondsAndAThirdReplacesIt) {
    ThrottleRig rig;
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(1), rig.t0);
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(2), rig.t0 + 100ms);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.throttle.next_due(), rig.t0 + 250ms);
    // Replacing the held event does not move its due time: it stays 250 ms after the send at t0,
    // not after this call.
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(3), rig.t0 + 200ms);
    rig.throttle.flush(rig.t0 + 249ms);
    EXPECT_EQ(rig.sent.size(), 1u);
    rig.throttle.flush(rig.t0 + 250ms);
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(viewers_of(rig.sent[1]), 3u);
    EXPECT_EQ(rig.throttle.next_due(), std::nullopt);
    // The flushed send counts as the last: the next one 250 ms after it goes at once.
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(4), rig.t0 + 500ms);
    EXPECT_EQ(rig.sent.size(), 3u);
}

TEST(EventThrottle, SlotsAreApartAndEmitNowDropsTheHeldEvent) {
    ThrottleRig rig;
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(1), rig.t0);
    rig.throttle.emit_throttled(ThrottleSlot::Viewers, ViewersEvent{},
                                rig.t0 + 10ms);  // its own slot: at once
    EXPECT_EQ(rig.sent.size(), 2u);
    rig.throttle.emit_throttled(ThrottleSlot::StreamStatus, status_with(2), rig.t0 + 20ms);
    rig.throttle.emit_throttled(ThrottleSlot::Viewers, ViewersEvent{}, rig.t0 + 30ms);
    // The earlier of two due times: status at 0 + 250 ms, viewers at 10 + 250 ms.
    EXPECT_EQ(rig.throttle.next_due(), rig.t0 + 250ms);
    // A state change goes out at once and takes the held status's place.
    rig.throttle.emit_now(ThrottleSlot::StreamStatus, status_with(9), rig.t0 + 40ms);
    EXPECT_FALSE(rig.throttle.holds(ThrottleSlot::StreamStatus));
    EXPECT_EQ(rig.throttle.next_due(), rig.t0 + 260ms);  // only viewers is held
    rig.throttle.flush(rig.t0 + 260ms);
    // Order sent: status 1, viewers, status 9, viewers. Status 2 never goes out.
    ASSERT_EQ(rig.sent.size(), 4u);
    EXPECT_EQ(viewers_of(rig.sent[2]), 9u);
    EXPECT_TRUE(std::holds_alternative<ViewersEvent>(rig.sent[3]));
}

}  // namespace
}  // namespace qm::node::streamer
