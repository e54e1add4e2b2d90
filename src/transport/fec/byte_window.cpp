/*
 * Keeps a sliding byte total in a ring of buckets, where newest_ is the running bucket number and
 * its remainder picks the slot.
 */
#include "transport/fec/byte_window.hpp"

#include <algorithm>
#include <limits>

namespace qm::transport::fec {

void ByteWindow::advance(Instant now) {
    const auto elapsed = now > start_ ? now - start_ : Duration::zero();
    // 250 ms after the start falls in bucket 2.
    const auto bucket = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 100;
    // A late instant moves nothing back; its bytes count in the newest bucket.
    if (bucket <= newest_) return;
    const std::uint64_t skipped = std::min<std::uint64_t>(bucket - newest_, buckets_.size());
    // Going from bucket 8 to 11 clears slots 9, 0 and 1.
    for (std::uint64_t i = 1; i <= skipped; ++i) buckets_[(newest_ + i) % buckets_.size()] = 0;
    newest_ = bucket;
}

void ByteWindow::add(Instant now, std::uint64_t bytes) {
    advance(now);
    std::uint64_t& b = buckets_[newest_ % buckets_.size()];
    // Sticks at the maximum instead of wrapping to a small value.
    b = b > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max() : b + bytes;
}

std::uint64_t ByteWindow::sum() const noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t b : buckets_) {
        total = total > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : total + b;
    }
    return total;
}

}  // namespace qm::transport::fec
