// The receiving side's per-second work limits and the sent-bytes window the repair budget compares against.
#include "transport/fec/budget.hpp"

#include <gtest/gtest.h>

#include "transport/fec/byte_window.hpp"

namespace qm::transport::fec {
namespace budget_testing {

using namespace std::chrono_literals;

const Instant kBudgetStart = Instant{} + 1h;

TEST(FecBudget, AnAmountMayFillTheLimitExactlyAndTheWindowRestartsAtOneSecond) {
    Budget budget(10, Budget::Rule::Amount, kBudgetStart);
    EXPECT_TRUE(budget.use(kBudgetStart, 4).accepted);
    EXPECT_TRUE(budget.use(kBudgetStart + 1ms, 6).accepted);  // exactly the limit
    const BudgetVerdict over = budget.use(kBudgetStart + 2ms, 1);
    EXPECT_FALSE(over.accepted);
    EXPECT_TRUE(over.first_refusal);
    const BudgetVerdict again = budget.use(kBudgetStart + 999ms, 1);
    EXPECT_FALSE(again.accepted);
    EXPECT_FALSE(again.first_refusal);  // one strike per window
    const BudgetVerdict fresh = budget.use(kBudgetStart + 1s, 10);
    EXPECT_TRUE(fresh.accepted);
    EXPECT_EQ(budget.count(), 10u);
    EXPECT_TRUE(budget.use(kBudgetStart + 1s + 1ms, 1).first_refusal);
}

TEST(FecBudget, TheSentBytesWindowForgetsWhatIsOlderThanASecond) {
    ByteWindow window(kBudgetStart);
    window.add(kBudgetStart, 100);
    window.add(kBudgetStart + 950ms, 50);
    EXPECT_EQ(window.sum(), 150u);
    window.advance(kBudgetStart + 1s);  // the first 100 ms bucket leaves
    EXPECT_EQ(window.sum(), 50u);
    window.add(kBudgetStart + 1s, 70);
    EXPECT_EQ(window.sum(), 120u);
    window.advance(kBudgetStart + 5s);  // after a long pause every bucket is cleared
    EXPECT_EQ(window.sum(), 0u);
}

}  // namespace budget_testing
}  // namespace qm::transport::fec
