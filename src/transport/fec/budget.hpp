#pragma once
// A per-second work limit of the receiving side: a fixed one-second window, restarted lazily on the first
// use at least a second after it began. The first refusal of a window is flagged, so that a peer over the
// limit is struck once per window, not once per item.

#include <cstdint>

#include "transport/fec/fec_time.hpp"

namespace qm::transport::fec {

struct BudgetVerdict {
    bool accepted{false};
    bool first_refusal{false};
};

class Budget {
  public:
    // Amount: refuses when count + amount would exceed the limit. Count: refuses once count reached it.
    enum class Rule : std::uint8_t { Amount, Count };

    Budget(std::uint32_t limit, Rule rule, Instant start) : window_start_(start), limit_(limit), rule_(rule) {}

    BudgetVerdict use(Instant now, std::uint32_t amount);
    std::uint32_t count() const noexcept { return count_; }

  private:
    Instant window_start_;
    std::uint32_t limit_;
    std::uint32_t count_{0};
    bool reported_{false};
    Rule rule_;
};

}  // namespace qm::transport::fec
