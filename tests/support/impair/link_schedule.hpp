#pragma once
// One direction of an impaired link, without sockets or a clock: datagrams are offered with the instant
// they arrived, and taken back out once their release instant has come. The proxy (udp_impair_proxy.hpp)
// drives one per direction from real sockets; tests drive it on virtual time.
//
// Guarantees:
// - Every decision follows the stages of impairment.hpp and the seed given, never the clock or the
//   machine: the same seed, configuration and offers (instants and sizes) give the same verdicts and the
//   same release instants, run after run.
// - Datagrams come out in release order; datagrams released at the same instant come out in the order they
//   were offered, a copy right after its original. A datagram is never released before the instant it was
//   offered at plus the delay less the jitter.
// - Reconfiguring applies to datagrams offered from then on; those held keep their release instants, and the
//   seeded streams continue where they were. The rate limit's bucket starts afresh when its rate changes.
// - Counters account for every datagram offered: offered == passed + lost_random + lost_burst + queue_full
//   + hold_full, where `passed` counts originals (copies are counted in `duplicated`), once they were
//   accepted for release.
// Not thread-safe: one owner drives it.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/impair/impairment.hpp"
#include "support/impair/seeded_draws.hpp"
#include "support/impair/token_bucket.hpp"

namespace qm::testing::impair {

using Bytes = std::vector<std::uint8_t>;

enum class Fate : std::uint8_t {
    Passed,      // held for release
    LostRandom,  // the random loss
    LostBurst,   // the burst loss
    QueueFull,   // the rate limit's queue had no room
    HoldFull,    // more bytes held than the hold limit allows
};

struct Verdict {
    Fate fate{Fate::Passed};
    Instant release{};  // for a datagram that passed: when it (and its copy, if any) comes out
    bool duplicated{false};
    bool reordered{false};
};

struct LinkCounters {
    std::uint64_t offered{0};
    std::uint64_t passed{0};
    std::uint64_t lost_random{0};
    std::uint64_t lost_burst{0};
    std::uint64_t queue_full{0};
    std::uint64_t hold_full{0};
    std::uint64_t duplicated{0};
    std::uint64_t reordered{0};
    std::uint64_t released{0};  // datagrams (copies included) taken out after their release instant
    std::uint64_t bytes_offered{0};
    std::uint64_t bytes_released{0};
    // Kept by the proxy's socket part: datagrams it could not send on, and datagrams that reached its
    // server-facing socket from anywhere but the server (dropped).
    std::uint64_t send_failed{0};
    std::uint64_t strangers{0};

    std::uint64_t lost() const { return lost_random + lost_burst + queue_full + hold_full; }
};

class LinkSchedule {
  public:
    // `stream` tells apart the links of one seed (the proxy's two directions).
    LinkSchedule(const Impairment& impairment, std::uint64_t seed, Instant start, std::uint64_t stream = 0);

    void configure(const Impairment& impairment, Instant now);
    const Impairment& impairment() const { return impairment_; }

    Verdict offer(Instant now, std::span<const std::uint8_t> datagram);
    // The earliest release instant of a held datagram.
    std::optional<Instant> next_release() const;
    // Every datagram due by `now`, in release order.
    std::vector<Bytes> take_due(Instant now);
    std::size_t held() const { return held_.size(); }

    const LinkCounters& counters() const { return counters_; }
    LinkCounters& counters() { return counters_; }

  private:
    void hold(Instant release, Bytes datagram);

    Impairment impairment_;
    SeededDraws loss_draws_;
    SeededDraws burst_draws_;
    SeededDraws jitter_draws_;
    SeededDraws reorder_draws_;
    SeededDraws duplicate_draws_;
    bool burst_bad_{false};
    TokenBucket bucket_;
    Instant in_order_floor_{};  // the latest release of a datagram that kept its place
    std::uint64_t next_order_{0};
    std::map<std::pair<Instant, std::uint64_t>, Bytes> held_;
    std::size_t held_bytes_{0};
    LinkCounters counters_;
};

}  // namespace qm::testing::impair
