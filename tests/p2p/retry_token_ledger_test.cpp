#include "p2p/retry_token_ledger.hpp"

#include <gtest/gtest.h>

namespace qm::p2p {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(RetryTokenLedger, ATokenCountsOnceWhileItIsValid) {
    RetryTokenLedger ledger(10 * kSecond, 16);
    struct Step {
        const char* key;
        std::uint64_t at_s;
        bool first;
    };
    const Step steps[] = {
        {"a", 0, true},
        {"a", 0, false},   // the same Initial again
        {"b", 1, true},    // another token
        {"a", 9, false},   // still within its lifetime
        {"a", 10, true},   // forgotten with its expired token
        {"b", 10, false},  // b is a second younger
    };
    for (const auto& step : steps)
        EXPECT_EQ(ledger.first_use(step.key, step.at_s * kSecond), step.first) << step.key << " at " << step.at_s;
}

TEST(RetryTokenLedger, StaysWithinItsCapacityForgettingTheOldestFirst) {
    RetryTokenLedger ledger(10 * kSecond, 3);
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_TRUE(ledger.first_use(key, 0));
    EXPECT_EQ(ledger.size(), 3u);
    EXPECT_TRUE(ledger.first_use("a", 0));   // pushed out by d
    EXPECT_FALSE(ledger.first_use("d", 0));  // still remembered
}

}  // namespace
}  // namespace qm::p2p
