#pragma once
// A byte-rate limiter: `rate` bytes a second refill up to `burst`. Time is passed in, so the limiter is
// tested without a clock; a time earlier than the last one seen refills nothing.

#include <chrono>
#include <cstdint>

namespace qm::p2p::relay {

class TokenBucket {
public:
    using Time = std::chrono::nanoseconds;  // any monotonic origin

    TokenBucket(std::uint64_t rate_bytes_per_second, std::uint64_t burst_bytes, Time now) noexcept
        : rate_(rate_bytes_per_second), burst_(burst_bytes), tokens_(burst_bytes), last_(now) {}

    // Takes `bytes` when that many are there; false (nothing taken) otherwise.
    bool try_take(std::uint64_t bytes, Time now) noexcept;

    std::uint64_t available(Time now) noexcept {
        refill(now);
        return tokens_;
    }

private:
    void refill(Time now) noexcept;

    std::uint64_t rate_;
    std::uint64_t burst_;
    std::uint64_t tokens_;
    Time last_;
    std::uint64_t remainder_ns_bytes_{0};  // the fraction of a byte earned but not yet whole, times 1e9
};

}  // namespace qm::p2p::relay
