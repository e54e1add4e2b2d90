#pragma once
// What a watch's connection derives from the path's round-trip time every 100 ms: the frame slot table's
// completion and wait limits, the frame receive deadlines, and the playout candidate with its high-RTT flag.
//
// Guarantees: total and saturating for any RTT (negative counts as 0); the flag is set at 40 ms or more and
// cleared only below 30 ms, so an RTT between the two keeps the previous answer.

#include "rt/clock.hpp"

namespace qm::node::viewer {

struct ConnTiming {
    rt::Duration first_deadline{};   // U: base + 150 ms
    rt::Duration second_deadline{};  // W: base + 300 ms, also the completion limit
    rt::Duration wait_limit{};       // RTT × 9/8 + 40 ms, within 100 ms .. U
    bool high_rtt{false};
    rt::Duration playout_candidate{};  // min(U, 300 ms) while the RTT is high, else 0
    friend bool operator==(const ConnTiming&, const ConnTiming&) = default;
};

ConnTiming conn_timing(rt::Duration rtt, bool was_high_rtt) noexcept;

}  // namespace qm::node::viewer
