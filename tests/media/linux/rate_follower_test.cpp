// The follower steering a model encoder that delivers a fixed share of the rate it is given.
#include "media/linux/rate_follower.hpp"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

constexpr std::uint32_t kFps = 60;

// Frames from an encoder that delivers `share` of its commanded rate; returns the delivered rate (bit/s)
// over the last second of `seconds`.
double follow_share(RateFollower& follower, double share, int seconds) {
    double last_second = 0;
    for (int frame = 0; frame < seconds * static_cast<int>(kFps); ++frame) {
        const double bytes = follower.commanded() * share / kFps / 8;
        if (frame >= (seconds - 1) * static_cast<int>(kFps)) last_second += bytes * 8;
        (void)follower.on_frame(static_cast<std::size_t>(bytes));
    }
    return last_second;
}

TEST(RateFollower, AnEncoderThatFallsShortOrOvershootsIsBroughtToTheRequestedRate) {
    for (double share : {0.85, 0.94, 1.0, 1.1}) {
        RateFollower follower(kFps, 10'000'000);
        const double delivered = follow_share(follower, share, 12);
        EXPECT_NEAR(delivered, 10'000'000, 100'000) << share;
        EXPECT_NEAR(follower.correction(), 1 / share, 0.02) << share;
    }
}

TEST(RateFollower, TheCorrectionHoldsForHalfASecondAfterAChangeAndCarriesOver) {
    RateFollower follower(kFps, 10'000'000);
    (void)follow_share(follower, 0.9, 12);
    const double learned = follower.correction();
    follower.request(4'000'000);
    EXPECT_EQ(follower.commanded(), static_cast<std::uint32_t>(4'000'000 * learned + 0.5));
    // An encoder still ramping (delivering a fifth of what it is asked) moves nothing for 30 frames.
    for (int i = 0; i < 29; ++i) (void)follower.on_frame(1'000);
    EXPECT_DOUBLE_EQ(follower.correction(), learned);
    (void)follower.on_frame(1'000);
    EXPECT_GT(follower.correction(), learned);
    // The same rate again is no change.
    follower.request(4'000'000);
    const double moving = follower.correction();
    (void)follower.on_frame(1'000);
    EXPECT_GT(follower.correction(), moving);
}

TEST(RateFollower, TheCorrectionStaysWithinItsBounds) {
    RateFollower silent(kFps, 2'000'000);
    for (int i = 0; i < 6000; ++i) (void)silent.on_frame(0);
    EXPECT_DOUBLE_EQ(silent.correction(), RateFollower::kMaxCorrection);
    EXPECT_EQ(silent.commanded(), 2'500'000u);

    RateFollower flooding(kFps, 2'000'000);
    for (int i = 0; i < 6000; ++i) (void)flooding.on_frame(100'000);
    EXPECT_DOUBLE_EQ(flooding.correction(), RateFollower::kMinCorrection);

    RateFollower zero_fps(0, 1'000'000);  // counts as one frame a second; no division by zero
    EXPECT_EQ(zero_fps.on_frame(125'000),
              static_cast<std::uint32_t>(1'000'000 * RateFollower::kInitialCorrection));
}

}  // namespace
}  // namespace qm::media
