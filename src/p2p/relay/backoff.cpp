/*
 * Doubles a stored retry delay and resets it after a long-lived attempt.
 */
#include "p2p/relay/backoff.hpp"

#include <algorithm>

namespace qm::p2p::relay {

Backoff::Duration Backoff::next_delay(double jitter) noexcept {
    jitter = std::clamp(jitter, 0.0, 0.999999);
    auto base = next_;
    next_ = std::min(ceiling_, next_ * 2);
    // With base 1000 ms and jitter 0.5 this returns 1125 ms; next_ itself stays free of jitter.
    return base + Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * 0.25 * jitter));
}

void Backoff::attempt_ended(Duration held) noexcept {
    if (held >= healthy_) next_ = first_;
}

}  // namespace qm::p2p::relay
