/*
 * Counts a peer's violations and judges whether enough of them fall close together; the total is
 * raised before the waiter is woken.
 */
#include "transport/link/strike_window.hpp"

#include <algorithm>

namespace qm::transport {

bool StrikeWindow::record(std::uint32_t count, rt::Instant now) {
    total_.fetch_add(count, std::memory_order_acq_rel);
    notify_.notify_one();
    if (stopped()) return false;
    std::lock_guard lock(mutex_);
    // One call's strikes share one instant, so any beyond kLimit would only push out equals: a
    // count of 1000 needs just eleven entries.
    const std::uint32_t kept = std::min<std::uint32_t>(count, kLimit);
    for (std::uint32_t i = 0; i < kept; ++i) {
        if (recent_.size() >= kLimit) recent_.pop_front();
        recent_.push_back(now);
    }
    while (!recent_.empty() && now > recent_.front() && now - recent_.front() > kSpan) recent_.pop_front();
    return recent_.size() >= kLimit;
}

}  // namespace qm::transport
