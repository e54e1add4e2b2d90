#pragma once
// Retry tokens this endpoint has already taken as proof of an address, for as long as a token is valid: a
// token is accepted once, so that an Initial replayed by anyone on the path, or repeated after the attempt
// was answered, does not validate a second attempt.
//
// Guarantees:
// - `first_use` is true exactly once per key within `lifetime` of its first use; entries older than that
//   are forgotten, since the token itself has expired by then.
// - Bounded: past `capacity` live entries the oldest is forgotten first (its token can then be used once
//   more; a flood that large needs as many round trips from real addresses).
// - Pure: times are nanoseconds on any monotonic scale, passed in.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace qm::p2p {

class RetryTokenLedger {
  public:
    RetryTokenLedger(std::uint64_t lifetime_ns, std::size_t capacity)
        : lifetime_ns_(lifetime_ns), capacity_(capacity) {}

    // `key` names the token: the connection id it was issued for and the address it was issued to.
    bool first_use(const std::string& key, std::uint64_t now_ns);
    std::size_t size() const { return seen_.size(); }

  private:
    void forget_older_than(std::uint64_t now_ns);

    struct Entry {
        std::uint64_t at_ns;
        std::string key;
    };
    std::uint64_t lifetime_ns_;
    std::size_t capacity_;
    std::deque<Entry> order_;  // oldest first
    std::unordered_set<std::string> seen_;
};

}  // namespace qm::p2p
