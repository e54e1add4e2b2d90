/*
 * Remembers used keys in a set, with a queue in order of use that tells which to drop by age or
 * capacity.
 */
#include "p2p/retry_token_ledger.hpp"

namespace qm::p2p {

void RetryTokenLedger::forget_older_than(std::uint64_t now_ns) {
    // The first comparison keeps the unsigned subtraction from wrapping when now_ns is behind the
    // entry.
    while (!order_.empty() && now_ns >= order_.front().at_ns && now_ns - order_.front().at_ns >= lifetime_ns_) {
        seen_.erase(order_.front().key);
        order_.pop_front();
    }
}

bool RetryTokenLedger::first_use(const std::string& key, std::uint64_t now_ns) {
    forget_older_than(now_ns);
    if (seen_.contains(key)) return false;
    if (capacity_ == 0) return true;
    while (seen_.size() >= capacity_) {
        seen_.erase(order_.front().key);
        order_.pop_front();
    }
    seen_.insert(key);
    order_.push_back({now_ns, key});
    return true;
}

}  // namespace qm::p2p
