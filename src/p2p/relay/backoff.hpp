#pragma once
// The delays between attempts to reach a relay: doubling from `first` up to `ceiling`, back to `first` once an
// attempt held for `healthy` (so that a relay that drops every connection at once is not hammered), with
// up to a quarter of each delay added at random so that many clients do not retry in step.

#include <chrono>
#include <cstdint>

namespace qm::p2p::relay {

class Backoff {
public:
    using Duration = std::chrono::milliseconds;

    Backoff(Duration first = std::chrono::seconds(1), Duration ceiling = std::chrono::seconds(30),
            Duration healthy = std::chrono::seconds(60)) noexcept
        : first_(first), ceiling_(ceiling), healthy_(healthy), next_(first) {}

    // The delay before the next attempt; `jitter` in [0, 1) picks the random part.
    Duration next_delay(double jitter) noexcept;

    // An attempt ended after holding for `held` (zero when it never connected).
    void attempt_ended(Duration held) noexcept;

private:
    Duration first_, ceiling_, healthy_, next_;
};

}  // namespace qm::p2p::relay
