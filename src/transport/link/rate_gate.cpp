/*
 * Holds a peer to a configured rate with one atomic time that each admitted item pushes forward.
 */
#include "transport/link/rate_gate.hpp"

#include <algorithm>

namespace qm::transport {

bool RateGate::admit(rt::Instant now) noexcept {
    const std::uint64_t t = gate_time(now);
    std::uint64_t tat = tat_us_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t m = std::max(tat, t);
        // m is never below t, so the subtraction cannot wrap. For kControlGate at t = 0, the 40th
        // item sees 1'950'000 and passes; the 41st sees 2'000'000 and is refused.
        if (m - t > tolerance_us_) return false;
        const std::uint64_t next = m > UINT64_MAX - interval_us_ ? UINT64_MAX : m + interval_us_;
        // A lost race re-tests against the value that won.
        if (tat_us_.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return true;
    }
}

bool RateGate::report_due(rt::Instant now) noexcept {
    const std::uint64_t t = gate_time(now);
    std::uint64_t last = last_report_us_.load(std::memory_order_relaxed);
    const bool due = last == kNever || (t > last ? t - last : 0) >= 1'000'000;
    if (!due) return false;
    // Tried once without a loop, so a weak exchange's spurious failure would lose a due report.
    return last_report_us_.compare_exchange_strong(last, t, std::memory_order_relaxed);
}

}  // namespace qm::transport
