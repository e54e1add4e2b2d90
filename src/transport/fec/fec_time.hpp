#pragma once
// Instants of the error-correction state machines: the runtime clock's monotonic time points (the same type
// as rt::Instant), passed in by the caller so that every rule can be driven by a virtual clock.

#include <chrono>

namespace qm::transport::fec {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// now + d, or now when the sum cannot be represented.
inline Instant later_or_now(Instant now, Duration d) noexcept {
    if (now > Instant::max() - d) return now;
    return now + d;
}

// now + d, stopping at the largest instant.
inline Instant saturating_add(Instant now, Duration d) noexcept {
    if (now > Instant::max() - d) return Instant::max();
    return now + d;
}

}  // namespace qm::transport::fec
