#include "p2p/relay/token_bucket.hpp"

#include <algorithm>

namespace qm::p2p::relay {

void TokenBucket::refill(Time now) noexcept {
    if (now <= last_) return;
    // Elapsed time beyond what fills the bucket from empty counts no further; this also keeps the product
    // below 2^64 for any rate a relay would be given.
    constexpr std::uint64_t kNs = 1'000'000'000;
    std::uint64_t elapsed = static_cast<std::uint64_t>((now - last_).count());
    if (rate_ == 0) {
        last_ = now;
        return;
    }
    unsigned __int128 fill_ns = static_cast<unsigned __int128>(burst_) * kNs / rate_ + 1;
    if (elapsed > fill_ns) elapsed = static_cast<std::uint64_t>(fill_ns);
    last_ = now;
    unsigned __int128 earned = static_cast<unsigned __int128>(elapsed) * rate_ + remainder_ns_bytes_;
    std::uint64_t whole = static_cast<std::uint64_t>(earned / kNs);
    remainder_ns_bytes_ = static_cast<std::uint64_t>(earned % kNs);
    tokens_ += std::min(whole, burst_ - tokens_);
    if (tokens_ == burst_) remainder_ns_bytes_ = 0;
}

bool TokenBucket::try_take(std::uint64_t bytes, Time now) noexcept {
    refill(now);
    if (bytes > tokens_) return false;
    tokens_ -= bytes;
    return true;
}

}  // namespace qm::p2p::relay
