/*
 * Checks how a streamer picks its encode tier and bitrates, with rates in bits per second and
 * times in microseconds passed in by hand. A codec and rate give a tier through per-tier floors; a
 * preset gives the range to go live with, its start lowered by a remembered link rate if that is
 * still usable. While live, one status step refreshes that memory and another moves the tier up or
 * down after a delay.
 */
#include "node/streamer/tiers.hpp"

#include <gtest/gtest.h>

namespace qm::node::streamer {
namespace {

constexpr std::uint64_t kS = 1'000'000;

TEST(PickEncodeTier, GoesDownFromTheRequestToTheFirstFloorReached) {
    struct Row {
        std::uint8_t codec;
        std::uint32_t rate;
        std::uint8_t requested;
        std::uint8_t tier;
    };
    // The H.264 rows pin both edges of its floors: 15,000,000 keeps tier 2, 14,999,999 drops to 1,
    // 10,000,000 still holds 1 and 9,999,999 falls to 0. Tier 0 is the last resort, given even at
    // rate 0, and an out-of-range request such as 7 also gives 0 however high the rate.
    const Row rows[] = {
        {kCodecHevc, 7'000'000, 2, 1},  {kCodecH264, 9'999'999, 1, 0},  {kCodecAv1, 100'000'000, 0, 0},
        {kCodecH264, 15'000'000, 2, 2}, {kCodecH264, 14'999'999, 2, 1}, {kCodecH264, 10'000'000, 2, 1},
        {kCodecAv1, 8'000'000, 2, 2},   {kCodecAv1, 4'999'999, 2, 0},   {kCodecH264, 100'000'000, 7, 0},
        {kCodecH264, 0, 2, 0},          {0, 15'000'000, 2, 2},  // an unknown codec reads as H.264
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pick_encode_tier(r.codec, r.rate, r.requested), r.tier)
            << int(r.codec) << " " << r.rate << " " << int(r.requested);
    }
    EXPECT_EQ(tier_floor_bps(kCodecAv1, 0), 4'000'000u - 500'000u * 2);
}

TEST(EncoderBitrate, ClampedToHalfAndFiftyMegabits) {
    EXPECT_EQ(clamp_encoder_bitrate(100'000), 500'000u);
    EXPECT_EQ(clamp_encoder_bitrate(60'000'000), 50'000'000u);
    EXPECT_EQ(clamp_encoder_bitrate(7'000'000), 7'000'000u);
}

TEST(GoLiveRates, PresetRangeWithTheLinkMemoryLoweringOnlyTheStart) {
    struct Row {
        std::uint8_t preset;
        std::optional<std::uint32_t> remembered;
        std::uint64_t start;
        std::uint64_t max;
        std::uint8_t tier;
    };
    // A remembered rate can only pull the start down, and never under the 2,000,000 minimum:
    // 1,500,000 becomes 2,000,000, while 30,000,000 leaves preset 2 at 17,500,000. The tier
    // follows the resulting start, so preset 1 remembered at 8,000,000 begins at tier 0 instead of
    // 1; the maximum stays the preset's own.
    const Row rows[] = {
        {0, std::nullopt, 5'000'000, 6'000'000, 0},   {1, std::nullopt, 12'500'000, 15'000'000, 1},
        {2, std::nullopt, 17'500'000, 20'000'000, 2}, {0, 1'500'000, 2'000'000, 6'000'000, 0},
        {1, 8'000'000, 8'000'000, 15'000'000, 0},     {2, 30'000'000, 17'500'000, 20'000'000, 2},
        {2, 12'000'000, 12'000'000, 20'000'000, 1},
    };
    session::rate::RatePolicyConfig engine;
    engine.trend_window = 30;  // values after the rates come from the engine's template
    for (const Row& r : rows) {
        LinkMemory memory;
        // Taken at 100 s and read at 200 s, the memory is 100 s old, well inside its 600 s life.
        if (r.remembered) memory = LinkMemory{*r.remembered, 100 * kS, true};
        const auto out = go_live_rates(engine, r.preset, memory, 200 * kS);
        EXPECT_EQ(out.config.min_bps, 2'000'000u);
        EXPECT_EQ(out.config.start_bps, r.start) << int(r.preset);
        EXPECT_EQ(out.config.max_bps, r.max);
        EXPECT_EQ(out.tier, r.tier) << int(r.preset) << " " << r.remembered.value_or(0);
        EXPECT_EQ(out.config.trend_window, 30u);
        EXPECT_TRUE(session::rate::validate_rate_policy_config(out.config));
    }
}

TEST(LinkMemory, UsableForSixHundredSecondsThatSecondIncluded) {
    const LinkMemory memory{8'000'000, 1'000 * kS, true};
    EXPECT_EQ(memory.usable_rate(1'000 * kS + 599 * kS), 8'000'000u);
    EXPECT_EQ(memory.usable_rate(1'000 * kS + 600 * kS), 8'000'000u);
    EXPECT_EQ(memory.usable_rate(1'000 * kS + 601 * kS), std::nullopt);
    // The times are unsigned, so a plain subtraction here would wrap to a huge age and discard the
    // rate.
    EXPECT_EQ(memory.usable_rate(10 * kS), 8'000'000u);  // taken "later than now": age 0
    EXPECT_EQ((LinkMemory{8'000'000, 0, false}.usable_rate(1)), std::nullopt);
}

TEST(LinkMemory, StoredFromThirtySecondsLiveAndValidOnlyBelowThePresetsThreshold) {
    LinkMemory memory;
    memory.status_step(29 * kS + 999'999, 0, 13'000'000, 1, kCodecH264);
    EXPECT_FALSE(memory.valid);
    EXPECT_EQ(memory.taken_us, 0u);
    memory.status_step(30 * kS, 0, std::nullopt, 1, kCodecH264);  // no target: nothing stored
    EXPECT_EQ(memory.taken_us, 0u);
    // The threshold for preset 1 with H.264 is 13,500,000 and is exclusive: one bit per second
    // less is valid, the threshold itself is not.
    memory.status_step(30 * kS, 0, 13'499'999, 1, kCodecH264);
    EXPECT_TRUE(memory.valid);
    EXPECT_EQ(memory.rate_bps, 13'499'999u);
    memory.status_step(31 * kS, 0, 13'500'000, 1, kCodecH264);
    EXPECT_FALSE(memory.valid);
    // A rate at the threshold still overwrites the stored rate and time; only the valid flag says
    // that it must not be used.
    EXPECT_EQ(memory.rate_bps, 13'500'000u);
    EXPECT_EQ(memory.taken_us, 31 * kS);
    EXPECT_EQ(link_memory_threshold_bps(2, kCodecAv1), 10'800'000u);
}

TEST(AutoTier, AFallWaitsTwoSecondsARiseThreeAndChangesStandTenSecondsApart) {
    AutoTier tier;
    EXPECT_EQ(tier.status_step(1'000'000, 5 * kS), std::nullopt);  // not armed
    // The last argument is the time of the first frame. With 0 here, the fall at 20 s is already
    // clear of the ten-second guard.
    tier.arm(2, kCodecH264, 2, 0);
    // The estimate falls at 20 s: tier 1 is proposed, granted 2 s later.
    EXPECT_EQ(tier.status_step(12'000'000, 20 * kS), std::nullopt);
    EXPECT_EQ(tier.status_step(12'000'000, 21 * kS + 750'000), std::nullopt);
    EXPECT_EQ(tier.status_step(12'000'000, 22 * kS), 1);
    EXPECT_EQ(tier.current, 1);
    // A further fall at 23 s is held back to 10 s after the change.
    EXPECT_EQ(tier.status_step(5'000'000, 23 * kS), std::nullopt);
    // The lower estimate has lasted 8 s, but only 9 s have passed since the change at 22 s; both
    // waits must be over, which happens at 32 s.
    EXPECT_EQ(tier.status_step(5'000'000, 31 * kS), std::nullopt);
    EXPECT_EQ(tier.status_step(5'000'000, 32 * kS), 0);
    // A rise needs 3 s; a step back to the current tier clears the candidate.
    EXPECT_EQ(tier.status_step(20'000'000, 50 * kS), std::nullopt);
    EXPECT_EQ(tier.status_step(5'000'000, 51 * kS), std::nullopt);
    EXPECT_EQ(tier.candidate, kNoTier);
    // The three seconds count from here, not from the first rise at 50 s, so the grant comes at 55
    // s. It goes from tier 0 straight to 2, without stopping at 1.
    EXPECT_EQ(tier.status_step(20'000'000, 52 * kS), std::nullopt);
    EXPECT_EQ(tier.status_step(20'000'000, 54 * kS + 999'999), std::nullopt);
    EXPECT_EQ(tier.status_step(20'000'000, 55 * kS), 2);
}

TEST(AutoTier, NoChangeWithinTenSecondsOfTheFirstFrame) {
    AutoTier tier;
    tier.arm(2, kCodecH264, 2, 100 * kS);
    EXPECT_EQ(tier.status_step(4'000'000, 101 * kS), std::nullopt);
    // The fall seen at 101 s has outlasted its two seconds, yet this is only 9 s after the first
    // frame at 100 s.
    EXPECT_EQ(tier.status_step(4'000'000, 109 * kS), std::nullopt);
    EXPECT_EQ(tier.status_step(4'000'000, 110 * kS), 0);
}

}  // namespace
}  // namespace qm::node::streamer
