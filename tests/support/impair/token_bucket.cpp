/*
 * Works out when each datagram may leave a rate-limited link, without timers or a running clock.
 * The state is the last departure and the credit left at that instant, so credit is computed on
 * demand and the next datagram is scheduled from there.
 */
#include "support/impair/token_bucket.hpp"

#include <algorithm>

namespace qm::testing::impair {

namespace {

constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;

unsigned __int128 credit_of(std::size_t bytes) {
    return static_cast<unsigned __int128>(bytes) * 8 * kNanosPerSecond;
}

}  // namespace

TokenBucket::TokenBucket(const RateLimit& limit, Instant start)
    : limit_(limit), last_(start), tokens_(credit_of(limit.bucket_bytes)) {}

TokenBucket::Credit TokenBucket::tokens_at(Instant at, Credit cap) const {
    if (at <= last_ || tokens_ >= cap) return std::min(tokens_, cap);
    const auto elapsed = static_cast<Credit>((at - last_).count());
    const Credit rate = limit_.bits_per_second;
    // Compare before multiplying the whole span, so that a long idle time cannot overflow.
    const Credit missing = cap - tokens_;
    // Rounded up: with 7 missing at rate 3, 3 ns fill the bucket, while 2 ns earn 6 and fall
    // through.
    if (elapsed >= (missing + rate - 1) / rate) return cap;
    return tokens_ + elapsed * rate;
}

void TokenBucket::forget_departed(Instant now) {
    while (!waiting_.empty() && waiting_.front().first <= now) {
        waiting_bytes_ -= waiting_.front().second;
        waiting_.pop_front();
    }
}

std::optional<Instant> TokenBucket::admit(Instant now, std::size_t size) {
    if (limit_.bits_per_second == 0) return now;
    forget_departed(now);
    const Credit need = credit_of(size);
    const Credit cap = std::max(credit_of(limit_.bucket_bytes), need);
    // Starting no earlier than the last departure keeps the order of arrival.
    const Instant start = std::max(now, last_);
    Credit tokens = tokens_at(start, cap);
    Instant leaves = start;
    if (tokens < need) {
        const Credit rate = limit_.bits_per_second;
        // The wait rounds up to whole nanoseconds and the surplus stays as credit: at 3 Gbit/s one
        // byte needs 8 units (×10^9), waits 3 ns, earns 9 and leaves 1 for the next.
        const Credit wait = (need - tokens + rate - 1) / rate;
        leaves += Duration(static_cast<Duration::rep>(wait));
        tokens += wait * rate;
    }
    if (leaves > now && waiting_bytes_ + size > limit_.queue_bytes) return std::nullopt;
    last_ = leaves;
    tokens_ = tokens - need;
    if (leaves > now) {
        waiting_.emplace_back(leaves, size);
        waiting_bytes_ += size;
    }
    return leaves;
}

std::size_t TokenBucket::queued_bytes(Instant now) {
    forget_departed(now);
    return waiting_bytes_;
}

}  // namespace qm::testing::impair
