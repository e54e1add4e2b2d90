/*
 * Runs the master volume ramp and the peak limiter over interleaved stereo float buffers and
 * checks the samples they leave. Both objects carry their gain from one apply call to the next, so
 * within a test a buffer goes on where the previous one stopped. The order of the calls is
 * therefore part of what is checked, and the limiter table builds a new limiter for each row.
 */
#include "media/playback/mix_gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm::media {
namespace {

std::vector<float> constant_stereo(std::size_t frames, float value) {
    return std::vector<float>(frames * 2, value);
}

TEST(MixGainTest, FullVolumeLeavesTheBufferAlone) {
    MasterGain gain;
    auto buffer = constant_stereo(480, 0.25F);
    buffer[7] = 3.0F;
    gain.apply(buffer, 100);
    gain.apply(buffer, 200);  // above 100 counts as 100: no ramp
    EXPECT_EQ(gain.remaining_frames(), 0U);
    EXPECT_EQ(buffer[7], 3.0F);
    EXPECT_EQ(buffer[0], 0.25F);
}

TEST(MixGainTest, FadeToSilenceTakesExactly480Frames) {
    MasterGain gain;
    // Split over two steps of a size that does not divide 480.
    auto first = constant_stereo(300, 1.0F);
    auto second = constant_stereo(300, 1.0F);
    gain.apply(first, 0);
    gain.apply(second, 0);
    std::vector<float> frames;
    for (std::size_t i = 0; i < first.size(); i += 2) frames.push_back(first[i]);
    for (std::size_t i = 0; i < second.size(); i += 2) frames.push_back(second[i]);
    for (std::size_t i = 0; i + 1 < first.size(); i += 2) EXPECT_EQ(first[i], first[i + 1]);
    // Frame f has the gain 1 - (f + 1) / 480: frame 0 is already one step down and frame 479 is
    // exactly 0. The strict fall also holds across frame 300, where the second buffer begins, so
    // the ramp's position must survive between calls.
    for (std::size_t f = 1; f < 479; ++f) EXPECT_LT(frames[f], frames[f - 1]) << f;
    EXPECT_GT(frames[478], 0.0F);
    EXPECT_NEAR(frames[0], 1.0F - 1.0F / 480.0F, 1e-6);
    EXPECT_EQ(frames[479], 0.0F);
    for (std::size_t f = 479; f < frames.size(); ++f) EXPECT_EQ(frames[f], 0.0F) << f;
    EXPECT_EQ(gain.current(), 0.0F);
    EXPECT_EQ(gain.remaining_frames(), 0U);
}

TEST(MixGainTest, HeldBelowFullAndRampedBack) {
    MasterGain gain;
    auto fade = constant_stereo(480, 1.0F);
    gain.apply(fade, 50);
    EXPECT_EQ(fade[2 * 479], 0.5F);
    // Held at the target after the ramp, never stepping beyond it.
    auto held = constant_stereo(1000, 1.0F);
    gain.apply(held, 50);
    for (float s : held) ASSERT_EQ(s, 0.5F);
    // A new setting in mid-ramp restarts the 480 frames from where the gain stands.
    auto partial = constant_stereo(100, 1.0F);
    gain.apply(partial, 100);
    // 100 of the 480 frames are done, so the gain stands near 0.5 + 0.5 * 100 / 480 = 0.604, and
    // the next ramp sets out from there.
    EXPECT_EQ(gain.remaining_frames(), 380U);
    auto rest = constant_stereo(480, 1.0F);
    gain.apply(rest, 20);
    EXPECT_EQ(rest[2 * 479], 0.2F);
    EXPECT_EQ(gain.current(), 0.2F);
}

TEST(MixGainTest, LimiterReleaseCoefficient) {
    // One frame's share of a 4800-frame time constant, 1 - exp(-1 / 4800). In double precision
    // that is about 2.08312e-4; the expected value carries the rounding of a float just below 1,
    // so another precision would fail the exact comparison.
    EXPECT_EQ(limiter_release_coefficient(), 2.0831823e-4F);
}

TEST(MixGainTest, LimiterCatchesAPeakAtOnceAndRecovers) {
    PeakLimiter limiter;
    std::vector<float> buffer{2.0F, -0.5F, 0.5F, 0.5F};
    limiter.apply(buffer);
    EXPECT_EQ(buffer[0], kLimiterCeiling);
    // One gain serves both channels of a frame: the left peak of 2 pulls the right sample down
    // too.
    EXPECT_FLOAT_EQ(buffer[1], -0.5F * kLimiterCeiling / 2.0F);
    const float after_peak = kLimiterCeiling / 2.0F;
    // The second frame uses the gain after one release step.
    const float released = after_peak + (1.0F - after_peak) * limiter_release_coefficient();
    EXPECT_FLOAT_EQ(buffer[2], 0.5F * released);

    // With a 100 ms time constant, 4800 frames take back about 63 % of the gain lost.
    auto quiet = constant_stereo(4799, 0.1F);
    limiter.apply(quiet);
    const float recovered = (limiter.gain() - after_peak) / (1.0F - after_peak);
    EXPECT_NEAR(recovered, 1.0F - std::exp(-1.0F), 0.01F);
    // Back to 1 within a second: then a quiet buffer is left alone.
    auto more = constant_stereo(48'000, 0.1F);
    // 48,000 more frames are ten time constants, and the exponential alone would still leave a
    // small gap. The exact 1 below needs that last gap closed in one go.
    limiter.apply(more);
    EXPECT_EQ(limiter.gain(), 1.0F);
    auto untouched = constant_stereo(10, 0.3F);
    limiter.apply(untouched);
    EXPECT_EQ(untouched[0], 0.3F);
}

TEST(MixGainTest, LimiterSamplesTable) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Row {
        float left, right;
        float out_left, out_right;
    };
    // The louder channel sets the gain: for -4 and 2 it is the ceiling / 4, which leaves the right
    // channel at half the ceiling. Samples that are not finite become 0 and do not count as peaks,
    // so 0.25 beside a NaN passes unchanged.
    const std::vector<Row> rows{
        {0.5F, -0.5F, 0.5F, -0.5F},
        {kLimiterCeiling, -kLimiterCeiling, kLimiterCeiling, -kLimiterCeiling},
        {2.0F, 0.0F, kLimiterCeiling, 0.0F},
        {-4.0F, 2.0F, -kLimiterCeiling, kLimiterCeiling / 2.0F},
        {kNan, 0.25F, 0.0F, 0.25F},
        {kInf, -kInf, 0.0F, 0.0F},
    };
    for (const auto& row : rows) {
        PeakLimiter limiter;
        std::vector<float> frame{row.left, row.right};
        limiter.apply(frame);
        EXPECT_FLOAT_EQ(frame[0], row.out_left) << row.left << ' ' << row.right;
        EXPECT_FLOAT_EQ(frame[1], row.out_right) << row.left << ' ' << row.right;
    }
}

TEST(MixGainTest, TwoFullScaleTilesNeverPassTheCeiling) {
    PeakLimiter limiter;
    std::vector<float> sum(2 * 4800);
    for (std::size_t f = 0; f < 4800; ++f) {
        // The sum peaks at 2.0 and has a period of 48 frames. The gain creeps up between peaks and
        // must be pulled down again in time, with no tolerance in the check.
        const float s = 2.0F * std::sin(2.0F * 3.14159265F * 1000.0F * static_cast<float>(f) / 48'000.0F);
        sum[2 * f] = s;
        sum[2 * f + 1] = -s;
    }
    limiter.apply(sum);
    for (float s : sum) ASSERT_LE(std::fabs(s), kLimiterCeiling);
}

}  // namespace
}  // namespace qm::media
