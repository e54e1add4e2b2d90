/*
 * Checks the mixer's number rules at their edges: setting limits, packet sizes, underrun
 * differences, stream periods and the count of played frames. The tests share no state, and each
 * passes plain values to a function and compares the result. Where a time is turned into frames
 * the rate is 48 kHz, and results that would overflow or go below zero end at a limit or at 0
 * instead of wrapping.
 */
#include "media/playback/mixer_rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qm::media {
namespace {

TEST(MixerRulesTest, SettingsAreClamped) {
    EXPECT_EQ(clamp_volume_percent(255), 100);
    EXPECT_EQ(clamp_volume_percent(101), 100);
    EXPECT_EQ(clamp_volume_percent(100), 100);
    EXPECT_EQ(clamp_volume_percent(0), 0);
    EXPECT_EQ(clamp_min_delay_us(600'000), 500'000U);
    EXPECT_EQ(clamp_min_delay_us(500'000), 500'000U);
    EXPECT_EQ(clamp_min_delay_us(123), 123U);
}

TEST(MixerRulesTest, PacketSizes) {
    struct Row {
        std::size_t current, previous;
        bool ok;
    };
    // The second size may be 0, which means no redundant copy, while an empty current payload is
    // refused. 500 is the largest size allowed for either.
    const std::vector<Row> rows{
        {500, 0, true}, {1, 500, true}, {501, 0, false}, {0, 0, false}, {100, 501, false}};
    for (const auto& r : rows)
        EXPECT_EQ(audio_packet_sizes_ok(r.current, r.previous), r.ok) << r.current << ' ' << r.previous;
}

TEST(MixerRulesTest, UnderrunsSinceTheTileWasAdded) {
    EXPECT_EQ(underruns_since(5, 3), 2U);
    EXPECT_EQ(underruns_since(3, 3), 0U);
    // A reading below the starting value gives 0; plain unsigned subtraction would wrap to a huge
    // count.
    EXPECT_EQ(underruns_since(2, 3), 0U);
}

TEST(MixerRulesTest, SharedStreamPeriod) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    struct Row {
        std::uint32_t fundamental, minimum, maximum, period;
    };
    // The result is the smallest multiple of the fundamental that reaches 240 frames (5 ms), then
    // held between the minimum and the maximum. A fundamental of 100 gives 300, and 0 acts like 1.
    // The limits win over the multiple: 256 cut to 200 is no longer a multiple of 128.
    const std::vector<Row> rows{
        {128, 128, 4096, 256},  // the first multiple of 128 that reaches 240
        {480, 480, 4800, 480},         {240, 240, 4800, 240}, {100, 100, 4800, 300}, {0, 0, 4800, 240},
        {128, 512, 4096, 512},  // below the minimum
        {128, 128, 200, 200},   // above the maximum
        {128, 300, 200, 300},   // a maximum under the minimum counts as the minimum
        {kMax, 0, kMax, kMax},  // one multiple, no overflow
        {kMax - 1, 0, kMax, kMax - 1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shared_stream_period(r.fundamental, r.minimum, r.maximum), r.period)
            << r.fundamental << ' ' << r.minimum << ' ' << r.maximum;
    }
}

TEST(MixerRulesTest, PeriodFrom100Nanoseconds) {
    EXPECT_EQ(period_frames_from_100ns(200'000), 960U);  // 20 ms
    EXPECT_EQ(period_frames_from_100ns(100'000), 480U);
    EXPECT_EQ(period_frames_from_100ns(1), 0U);  // truncated
    EXPECT_EQ(period_frames_from_100ns(-5), 0U);
    EXPECT_EQ(period_frames_from_100ns(std::numeric_limits<std::int64_t>::max()), 0U);  // does not fit
}

TEST(MixerRulesTest, PlayedFramesContinueAcrossReopens) {
    EXPECT_EQ(played_frames(0, 1'000'000, 1'000'000), 48'000U);  // one second of a microsecond clock
    // Frames before the reopen plus ticks * 48,000 / frequency: 48,000 + 24,000.
    EXPECT_EQ(played_frames(48'000, 500'000, 1'000'000), 72'000U);
    EXPECT_EQ(played_frames(0, 10, 0), 480'000U);  // a frequency of 0 counts as 1
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(played_frames(kMax - 1, 1'000'000, 1'000'000), kMax);
    // Here the product of ticks and rate is already beyond 64 bits, not just the final sum.
    EXPECT_EQ(played_frames(0, kMax, 1), kMax);
}

}  // namespace
}  // namespace qm::media
