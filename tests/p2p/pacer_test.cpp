// The application's limits on sending: the window cap on bytes in flight and pacing at the controller's rate.

#include "p2p/pacer.hpp"

#include <gtest/gtest.h>

namespace qm::p2p {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kMegabytePerSecond = 1'000'000;

TEST(Pacer, HoldsApplicationDataBackOnceBytesInFlightReachTheControllersWindow) {
    Pacer pacer;
    EXPECT_FALSE(pacer.holds_back(0, 19'999, 20'000));
    EXPECT_TRUE(pacer.holds_back(0, 20'000, 20'000));
    EXPECT_EQ(Pacer::in_flight_cap(50'000, 20'000), 20'000u);
    EXPECT_EQ(Pacer::in_flight_cap(10'000, 20'000), 10'000u);
}

TEST(Pacer, ARoundWaitsUntilThePreviousOneDrainedAtTheRateAndIdleTimeEarnsNothing) {
    Pacer pacer;
    pacer.on_round(0, 10'000, kMegabytePerSecond);  // 10 ms at 1 MB/s
    EXPECT_EQ(pacer.next_send(), 10 * kMs);
    EXPECT_TRUE(pacer.holds_back(10 * kMs - 1, 0, 1'000'000));
    EXPECT_FALSE(pacer.holds_back(10 * kMs, 0, 1'000'000));
    EXPECT_EQ(pacer.wake_at(5 * kMs), 10 * kMs);
    EXPECT_EQ(pacer.wake_at(10 * kMs), std::nullopt);

    pacer.on_round(10 * kMs, 2'000, kMegabytePerSecond);  // on time: 2 ms after the due time
    EXPECT_EQ(pacer.next_send(), 12 * kMs);
    pacer.on_round(11 * kMs, 1'000, kMegabytePerSecond);  // before it was due: adds to the wait
    EXPECT_EQ(pacer.next_send(), 13 * kMs);
    pacer.on_round(50 * kMs, 4'000, 2 * kMegabytePerSecond);  // after idling: from now, at the new rate
    EXPECT_EQ(pacer.next_send(), 52 * kMs);
}

TEST(Pacer, RoundsWithoutARateOrApplicationDataChangeNothing) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::optional<std::uint64_t> rate;
    };
    for (const auto& c : {Case{"no rate", 10'000, std::nullopt}, Case{"rate 0", 10'000, 0},
                          Case{"no application data", 0, kMegabytePerSecond}}) {
        Pacer pacer;
        pacer.on_round(5 * kMs, 1'000, kMegabytePerSecond);
        pacer.on_round(5 * kMs, c.bytes, c.rate);
        EXPECT_EQ(pacer.next_send(), 6 * kMs) << c.name;
    }
}

TEST(Pacer, APacedRoundWritesAFewPacketsOnly) {
    EXPECT_EQ(Pacer::round_packets(40, std::nullopt), 40u);
    EXPECT_EQ(Pacer::round_packets(40, kMegabytePerSecond), Pacer::kPacedBurst);
    EXPECT_EQ(Pacer::round_packets(3, kMegabytePerSecond), 3u);
}

TEST(Pacer, LargeRoundsAtLowRatesDoNotOverflow) {
    Pacer pacer;
    pacer.on_round(0, 100'000'000'000ull, 1'000'000'000ull);  // 100 GB at 1 GB/s: 100 s
    EXPECT_EQ(pacer.next_send(), 100'000 * kMs);
}

}  // namespace
}  // namespace qm::p2p
