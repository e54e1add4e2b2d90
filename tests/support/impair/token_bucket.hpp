#pragma once
// The rate limit of an impaired link: a token bucket with a bounded first-in first-out queue in front.
//
// Guarantees:
// - Tokens fill at the configured rate up to the bucket's depth (or up to one datagram, when a datagram is
//   larger than the bucket). A datagram leaves as soon as the datagrams ahead of it have left and the bucket
//   holds its size in tokens; leaving spends them. Departures are never earlier than arrivals and keep the
//   order of arrival.
// - The queue holds the bytes of datagrams that arrived but have not left yet. A datagram that would have to
//   wait and does not fit beside them is refused, and a refusal changes nothing.
// - Time is exact to the nanosecond (integer arithmetic, no rounding drift over long runs); `admit` must be
//   called with instants that never go back.
// An unlimited bucket (0 bits per second) lets every datagram leave when it arrives.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "support/impair/impairment.hpp"

namespace qm::testing::impair {

using Instant = std::chrono::steady_clock::time_point;

class TokenBucket {
  public:
    // The bucket starts full at `start`.
    TokenBucket(const RateLimit& limit, Instant start);

    // When a datagram of `size` bytes arriving at `now` leaves, or nullopt when the queue cannot take it.
    std::optional<Instant> admit(Instant now, std::size_t size);
    // Bytes that arrived by `now` and have not left by then.
    std::size_t queued_bytes(Instant now);

  private:
    using Credit = unsigned __int128;  // bits × 10^9: a second at R bits per second earns R × 10^9
    Credit tokens_at(Instant at, Credit cap) const;
    void forget_departed(Instant now);

    RateLimit limit_;
    Instant last_;   // the last departure (or the start)
    Credit tokens_;  // tokens left at `last_`
    std::deque<std::pair<Instant, std::size_t>> waiting_;
    std::size_t waiting_bytes_{0};
};

}  // namespace qm::testing::impair
