#include <gtest/gtest.h>

#include "proto/reader.hpp"
#include "session/viewer/clock_estimate.hpp"

namespace qm::session::viewer {
namespace {

constexpr std::uint64_t kMax = proto::kMaxWireTimeUs;

TEST(ClockEstimate, SamplesWithImpossibleTimesChangeNothing) {
    struct Case {
        const char* what;
        std::uint64_t t1, t2, t3, now;
    };
    const Case cases[] = {
        {"negative round trip", 1000, 5000, 7000, 2000},  // the streamer held it longer than the trip took
        {"departure before arrival", 1000, 5000, 4999, 3000}, {"pong before the ping", 1000, 5000, 5000, 999},
        {"t2 above 2^53", 1000, kMax + 1, kMax + 1, 3000},    {"now above 2^53", 1000, 5000, 5000, kMax + 1},
    };
    for (const Case& c : cases) {
        ClockEstimate clock;
        clock.remember_ping(c.t1, 1);
        EXPECT_FALSE(clock.on_pong(c.t1, c.t2, c.t3, 1, c.now)) << c.what;
        EXPECT_FALSE(clock.estimate()) << c.what;
        // The ping was used up either way.
        EXPECT_FALSE(clock.on_pong(c.t1, 5000, 5000, 1, 9000)) << c.what;
    }
}

TEST(ClockEstimate, ABetterRoundTripWinsUntilTheEstimateIsTenSecondsOld) {
    ClockEstimate clock;
    clock.remember_ping(1000, 1);
    clock.remember_ping(2000, 2);
    clock.remember_ping(3000, 3);
    ASSERT_TRUE(clock.on_pong(1000, 500, 500, 1, 1100));  // rtt 100
    EXPECT_EQ(*clock.estimate(), (ClockSample{550, 100, 1100}));
    EXPECT_TRUE(clock.on_pong(2000, 1500, 1500, 2, 2300));  // rtt 300: kept the better one
    EXPECT_EQ(clock.estimate()->rtt_us, 100u);
    clock.remember_ping(10'001'100, 4);
    EXPECT_TRUE(clock.on_pong(10'001'100, 10'000'600, 10'000'600, 4, 10'001'400));  // 10 s later: replaced
    EXPECT_EQ(*clock.estimate(), (ClockSample{650, 300, 10'001'400}));
    // The streamer's clock by the estimate, and none where it would be negative.
    EXPECT_EQ(clock.streamer_now(10'000), 10'000u - 650);
    EXPECT_EQ(clock.streamer_now(100), std::nullopt);
}

TEST(ClockEstimate, OnlyFourPingsWaitForTheirPongs) {
    ClockEstimate clock;
    for (std::uint32_t id = 0; id < 5; ++id) clock.remember_ping(1000 + id, id);
    EXPECT_FALSE(clock.on_pong(1000, 1000, 1000, 0, 2000));  // the first was pushed out
    EXPECT_FALSE(clock.on_pong(1001, 1000, 1000, 2, 2000));  // id and time must both match
    EXPECT_TRUE(clock.on_pong(1004, 1000, 1000, 4, 2000));
    EXPECT_EQ(ClockEstimate{}.streamer_now(5), std::nullopt);
}

}  // namespace
}  // namespace qm::session::viewer
