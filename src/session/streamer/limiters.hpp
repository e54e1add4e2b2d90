#pragma once
// The small limiters the streamer session keeps per connection and per key: a token bucket for control
// messages, a per-second counter for datagram kinds, and a strike log with a sliding window.
//
// Guarantees: pure (time passed in; a stamp in the future counts as no time elapsed), saturating, bounded.

#include <cstdint>
#include <deque>

namespace qm::session::streamer {

enum class BucketAnswer : std::uint8_t {
    Granted,
    RefusedQuietly,   // refused, and a refusal was already reported within the last second
    RefusedReported,  // refused; the caller reports it (a strike)
};

// 10 messages a second sustained, bursts of 20: one message costs 1,000,000 units, the bucket refills 10
// units a microsecond and holds 20,000,000.
struct TokenBucket {
    static constexpr std::uint64_t kCost = 1'000'000;
    bool primed{false};
    std::uint64_t last_us{0};
    std::uint64_t rate{10};
    std::uint64_t capacity{20'000'000};
    std::uint64_t level{20'000'000};
    bool refusal_reported{false};
    std::uint64_t refusal_at_us{0};

    BucketAnswer take(std::uint64_t now_us) noexcept;
};

// Counts events in a one-second window that opens with the first event after the previous one closed.
struct SecondCounter {
    bool primed{false};
    std::uint64_t window_start_us{0};
    std::uint32_t count{0};

    // Counts one event at `now_us` and answers the count of the current window (1 for its first event).
    std::uint32_t count_one(std::uint64_t now_us) noexcept;
};

// Strike times within a sliding window; never holds more than `limit` entries.
struct StrikeLog {
    std::deque<std::uint64_t> times;

    // Adds `weight` strikes at `now_us` after forgetting those `window_us` or more old; true when the log
    // then holds `limit` strikes.
    bool add(std::uint64_t now_us, std::uint32_t weight, std::uint32_t limit, std::uint64_t window_us);
};

}  // namespace qm::session::streamer
