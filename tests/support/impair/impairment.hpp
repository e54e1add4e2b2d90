#pragma once
// What an impaired link does to the datagrams of one direction. A default-constructed Impairment passes
// everything at once, in order.
//
// The stages, in the order a datagram meets them:
//   1. random loss: each datagram is lost with probability `loss`, independently of the others;
//   2. burst loss: a two-state (Gilbert-Elliott) chain, good and bad, each state losing with its own
//      probability, so that losses come in runs;
//   3. rate limit: a token bucket of `bucket_bytes` filled at `bits_per_second`; a datagram that finds too
//      few tokens waits in a first-in first-out queue of at most `queue_bytes`, and one that does not fit
//      in it is dropped (tail drop), as at a bottleneck's buffer;
//   4. delay and jitter: `delay` plus a draw from [-jitter, +jitter] (never below zero). Jitter never
//      reorders: a datagram is released no earlier than the one before it;
//   5. reordering: with probability `reorder` a datagram is held `reorder_gap` longer, and the datagrams
//      after it no longer wait for it, so they overtake it;
//   6. duplication: with probability `duplicate` a second copy is released right after the first (past the
//      rate limit, as a duplicating hop behind the bottleneck would).
// Datagrams held at once are bounded by `hold_limit_bytes`; a datagram beyond it is dropped and counted.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::testing::impair {

using Duration = std::chrono::nanoseconds;

// Burst loss. With the default (no transitions, no loss in either state) it never loses.
struct GilbertElliott {
    double good_to_bad{0};  // p: chance per datagram of moving from good to bad
    double bad_to_good{0};  // r: chance per datagram of moving from bad to good
    double loss_in_good{0};
    double loss_in_bad{1};

    // The classic two-state form (no loss in good, every datagram lost in bad) with a long-run loss rate of
    // `loss_rate` in runs of `mean_burst` datagrams on average. `mean_burst` is at least 1.
    static GilbertElliott bursts(double loss_rate, double mean_burst);
};

struct RateLimit {
    std::uint64_t bits_per_second{0};  // 0: unlimited
    std::size_t bucket_bytes{4 * 1500};
    std::size_t queue_bytes{64 * 1024};
};

struct Impairment {
    double loss{0};
    GilbertElliott burst{};
    RateLimit rate{};
    Duration delay{0};
    Duration jitter{0};
    double reorder{0};
    Duration reorder_gap{std::chrono::milliseconds(10)};
    double duplicate{0};
    std::size_t hold_limit_bytes{64 * 1024 * 1024};
};

}  // namespace qm::testing::impair
