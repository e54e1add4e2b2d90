/*
 * Charges work against a one-second window and marks the window's first refusal; refused work is
 * not counted.
 */
#include "transport/fec/budget.hpp"

#include <limits>

namespace qm::transport::fec {

BudgetVerdict Budget::use(Instant now, std::uint32_t amount) {
    // An instant before the window's start leaves the window running.
    if (now >= window_start_ && now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        count_ = 0;
        reported_ = false;
    }
    bool refused = false;
    if (rule_ == Rule::Amount) {
        // The first test keeps count_ + amount from wrapping around.
        refused = amount > std::numeric_limits<std::uint32_t>::max() - count_ || count_ + amount > limit_;
    } else {
        // The amount is ignored here: with limit 10 and count 9, an amount of 5 passes.
        refused = count_ >= limit_;
    }
    if (refused) {
        const bool first = !reported_;
        reported_ = true;
        return {false, first};
    }
    count_ += amount;
    return {true, false};
}

}  // namespace qm::transport::fec
