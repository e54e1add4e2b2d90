#include "support/impair/token_bucket.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qm::testing::impair {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1h;

struct Arrival {
    Duration at;                      // after the start
    std::size_t size;
    std::optional<Duration> leaves;  // after the start; nullopt: refused
};

struct BucketCase {
    const char* name;
    RateLimit limit;
    std::vector<Arrival> arrivals;
};

// At 8 Mbit/s a byte takes a microsecond.
constexpr std::uint64_t kByteAMicro = 8'000'000;

class TokenBucketCases : public ::testing::TestWithParam<BucketCase> {};

TEST_P(TokenBucketCases, DeparturesFollowTheTokens) {
    const auto& c = GetParam();
    TokenBucket bucket(c.limit, kStart);
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        const auto& a = c.arrivals[i];
        const auto leaves = bucket.admit(kStart + a.at, a.size);
        if (a.leaves) {
            ASSERT_TRUE(leaves.has_value()) << "arrival " << i;
            EXPECT_EQ((*leaves - kStart).count(), a.leaves->count()) << "arrival " << i;
        } else {
            EXPECT_FALSE(leaves.has_value()) << "arrival " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenBucketCases,
    ::testing::Values(
        BucketCase{"unlimited", {.bits_per_second = 0}, {{0us, 100000, 0us}, {0us, 100000, 0us}}},
        // A full bucket lets a burst of its depth through at once; the rest wait their turn.
        BucketCase{"burst_then_paced",
                   {kByteAMicro, 3000, 10000},
                   {{0us, 1000, 0us}, {0us, 1000, 0us}, {0us, 1000, 0us}, {0us, 1000, 1000us}, {0us, 1000, 2000us}}},
        // A refused datagram spends nothing: the next one leaves as if it had never come.
        BucketCase{"tail_drop_changes_nothing",
                   {kByteAMicro, 1000, 1500},
                   {{0us, 1000, 0us}, {0us, 1000, 1000us}, {0us, 1000, std::nullopt}, {0us, 500, 1500us}}},
        // The queue empties as datagrams leave, so a later arrival fits again.
        BucketCase{"queue_frees_as_they_leave",
                   {kByteAMicro, 1000, 1000},
                   {{0us, 1000, 0us}, {0us, 1000, 1000us}, {0us, 1000, std::nullopt}, {1000us, 1000, 2000us}}},
        // Idle time fills the bucket to its depth, never beyond.
        BucketCase{"idle_fills_only_to_depth",
                   {kByteAMicro, 2000, 10},
                   {{0us, 2000, 0us}, {10s, 2000, 10s}, {10s, 1, 10s + 1us}}},
        // A datagram larger than the bucket waits until its own size has been earned.
        BucketCase{"larger_than_the_bucket",
                   {kByteAMicro, 1000, 10000},
                   {{0us, 1000, 0us}, {0us, 3000, 3000us}}},
        // Fractions of a nanosecond are kept, not rounded away: at 3 Gbit/s a byte takes 8/3 ns.
        BucketCase{"sub_nanosecond_credit_kept",
                   {3'000'000'000, 1, 100},
                   {{0ns, 1, 0ns}, {0ns, 1, 3ns}, {0ns, 1, 6ns}, {0ns, 1, 8ns}}},
        // A fast link after an hour idle does not overflow its arithmetic.
        BucketCase{"long_idle_fast_link",
                   {100'000'000'000, 65536, 65536},
                   {{0us, 65536, 0us}, {3600s, 65536, 3600s}, {3600s, 1, 3600s + 1ns}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenBucket, QueuedBytesAreThoseNotLeftYet) {
    TokenBucket bucket({kByteAMicro, 1000, 10000}, kStart);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bucket.admit(kStart, 1000));
    EXPECT_EQ(bucket.queued_bytes(kStart), 2000u);
    EXPECT_EQ(bucket.queued_bytes(kStart + 1000us), 1000u);
    EXPECT_EQ(bucket.queued_bytes(kStart + 2000us), 0u);
}

}  // namespace
}  // namespace qm::testing::impair
