/*
 * Keeps the newest log entries in a fixed circle of slots and hands out copies of them. Entries
 * and interned targets have separate locks, and no method takes both.
 */
#include "portable/diagnostics/ring.hpp"

namespace qm::portable::diagnostics {

DiagnosticsRing::DiagnosticsRing() : slots_(kRingCapacity) {}

void DiagnosticsRing::push(RingEntry entry) noexcept {
    // The dropped entry's text is released after the lock, outside the critical section.
    std::string released;
    {
        std::lock_guard lock(mutex_);
        std::size_t slot;
        if (count_ == kRingCapacity) {
            slot = first_;
            first_ = (first_ + 1) % kRingCapacity;
            released.swap(slots_[slot].text);
        } else {
            // first_ stays 0 until the ring is full, so the slots fill from 0 to 1999.
            slot = (first_ + count_) % kRingCapacity;
            ++count_;
        }
        slots_[slot] = std::move(entry);
    }
}

std::vector<RingEntry> DiagnosticsRing::snapshot() const {
    std::vector<RingEntry> out;
    std::lock_guard lock(mutex_);
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(first_ + i) % kRingCapacity]);
    return out;
}

std::string_view DiagnosticsRing::intern_target(std::string_view target) {
    std::lock_guard lock(targets_mutex_);
    // Set nodes never move and none is erased, which keeps earlier views valid.
    auto found = targets_.find(target);
    if (found == targets_.end()) found = targets_.emplace(target).first;
    return *found;
}

}  // namespace qm::portable::diagnostics
