/*
 * Checks the codec level tables and the encoder settings worked out from them.
 * check_encoder_settings takes a size, frame rate and wanted bitrate, looks for the lowest level
 * that covers them and derives level, bitrate, peak, buffer and key frame distance.
 * retarget_bitrate is tested for a later bitrate change within the level already chosen. The
 * expected numbers are written out, so a changed table row or rounding step shows up here.
 */
#include "media/codec_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using qm::testing::value_of;

// H.264 rows count macroblocks of 16x16 pixels and the HEVC and AV1 rows count pixels, so the same
// column has different units. The H.264 and HEVC side limits are the root of eight times the frame
// size: 8192 * 8 = 65536, whose root is 256.
TEST(LevelTables, TellingRowsAndSizes) {
    struct Row {
        VideoCodec codec;
        std::size_t index;
        LevelLimits limits;
    };
    const Row rows[] = {
        {VideoCodec::H264, 3, {396, 11880, 56, 56, 960'000, 13}},
        {VideoCodec::H264, 11, {8192, 245760, 256, 256, 62'500'000, 41}},
        {VideoCodec::H264, 18, {139264, 16711680, 1055, 1055, 1'000'000'000, 62}},
        {VideoCodec::Hevc, 0, {36864, 552960, 543, 543, 128'000, 30}},
        {VideoCodec::Hevc, 6, {2228224, 133693440, 4222, 4222, 20'000'000, 123}},
        {VideoCodec::Hevc, 12, {35651584, 4278190080, 16888, 16888, 240'000'000, 186}},
        {VideoCodec::Av1, 4, {2359296, 70778880, 6144, 3456, 12'000'000, 8}},
        {VideoCodec::Av1, 9, {8912896, 1069547520, 8192, 4352, 60'000'000, 15}},
    };
    for (const Row& row : rows) {
        const auto table = level_table(row.codec);
        // Must stop the test before the row is indexed, as a shorter table would be read past its
        // end.
        ASSERT_LT(row.index, table.size());
        const LevelLimits& got = table[row.index];
        EXPECT_EQ(got.max_frame_size, row.limits.max_frame_size) << row.index;
        EXPECT_EQ(got.max_rate, row.limits.max_rate) << row.index;
        EXPECT_EQ(got.max_width, row.limits.max_width) << row.index;
        EXPECT_EQ(got.max_height, row.limits.max_height) << row.index;
        EXPECT_EQ(got.max_bitrate, row.limits.max_bitrate) << row.index;
        EXPECT_EQ(got.code, row.limits.code) << row.index;
    }
    EXPECT_EQ(level_table(VideoCodec::H264).size(), 19u);
    EXPECT_EQ(level_table(VideoCodec::Hevc).size(), 13u);
    EXPECT_EQ(level_table(VideoCodec::Av1).size(), 14u);
    // Every table climbs: no later row allows less than an earlier one.
    for (auto codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
        const auto table = level_table(codec);
        // The order lets a search from the front stop at the first row that fits and have the
        // lowest level. Neighbours may share a limit, but their codes must rise strictly.
        for (std::size_t i = 1; i < table.size(); ++i) {
            EXPECT_GE(table[i].max_frame_size, table[i - 1].max_frame_size);
            EXPECT_GE(table[i].max_rate, table[i - 1].max_rate);
            EXPECT_GE(table[i].max_bitrate, table[i - 1].max_bitrate);
            EXPECT_GT(table[i].code, table[i - 1].code);
        }
    }
}

TEST(CheckEncoderSettings, ChoosesTheLowestCoveringLevel) {
    struct Case {
        VideoCodec codec;
        std::uint16_t width, height, fps;
        std::uint32_t requested;
        std::uint8_t level;
        std::uint32_t bitrate, peak, buffer, gop;
        std::uint16_t used_fps;
    };
    // 1920x1080 is 120 x 68 = 8160 macroblocks, or 489600 a second at 60, which needs level 42.
    // There the peak may reach 62'500'000, and as the peak is 1.5 times the bitrate, a request for
    // 100'000'000 is cut to 41'666'666. At 5 frames a second the rate is raised to 10.
    const Case cases[] = {
        {VideoCodec::H264, 1920, 1080, 60, 20'000'000, 42, 20'000'000, 30'000'000, 666'666, 600, 60},
        {VideoCodec::H264, 1920, 1080, 60, 100'000'000, 42, 41'666'666, 62'499'999, 1'388'888, 600, 60},
        {VideoCodec::H264, 1920, 1080, 5, 8'000'000, 40, 8'000'000, 12'000'000, 1'600'000, 100, 10},
        {VideoCodec::H264, 64, 64, 30, 10'000'000, 10, 53'333, 79'999, 3'554, 300, 30},
        {VideoCodec::H264, 1280, 720, 60, 1, 32, 500'000, 750'000, 16'666, 600, 60},
        {VideoCodec::Hevc, 1918, 1080, 60, 30'000'000, 123, 13'333'333, 19'999'999, 444'444, 600, 60},
        {VideoCodec::Av1, 7680, 4320, 30, 90'000'000, 16, 40'000'000, 60'000'000, 2'666'666, 300, 30},
    };
    for (const Case& c : cases) {
        const auto s = value_of(check_encoder_settings(c.codec, c.width, c.height, c.fps, c.requested));
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.profile, codec_profile_code(c.codec));
        EXPECT_EQ(s.bitrate, c.bitrate);
        EXPECT_EQ(s.peak_bitrate, c.peak);
        // The buffer is two frames' worth, with the division rounded down first: 53'333 / 30 =
        // 1777, doubled to 3'554. Doubling first would give 3'555.
        EXPECT_EQ(s.buffer_size, c.buffer);
        // Ten seconds of frames at the rate actually used, so 5 frames a second, raised to 10,
        // gives 100.
        EXPECT_EQ(s.gop_size, c.gop);
        EXPECT_EQ(s.fps, c.used_fps);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_TRUE(s.peak_constrained);
    }
}

TEST(CheckEncoderSettings, RefusesWhatNoLevelOrRuleAllows) {
    const auto size = MediaError::invalid_config("video size must be non-zero and even");
    const auto rate = MediaError::invalid_config("frame rate out of range");
    const auto level = MediaError::invalid_config("no codec level covers this size and frame rate");
    struct Case {
        VideoCodec codec;
        std::uint16_t width, height, fps;
        MediaError error;
    };
    // Apart from the case that marks the order of the checks, each row breaks one rule. The rate
    // of 121 is out of range, and the last three are pictures that are far too wide but only 16
    // rows high.
    const Case cases[] = {
        {VideoCodec::H264, 0, 1080, 60, size},
        {VideoCodec::H264, 1921, 1080, 60, size},
        {VideoCodec::H264, 1920, 1081, 60, size},
        {VideoCodec::H264, 1921, 1080, 0, size},  // the size is checked first
        {VideoCodec::H264, 1920, 1080, 0, rate},
        {VideoCodec::H264, 1920, 1080, 121, rate},
        {VideoCodec::H264, 16896, 16, 10, level},  // 1056 macroblocks wide: area fits, width does not
        {VideoCodec::Hevc, 16896, 16, 10, level},
        {VideoCodec::Av1, 16386, 16, 10, level},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(check_encoder_settings(c.codec, c.width, c.height, c.fps, 1'000'000), HoldsError(c.error))
            << c.width << "x" << c.height << "@" << c.fps;
    }
    // 16880 / 16 = 1055 macroblocks, exactly the widest the top H.264 row allows, so the limit
    // itself is still accepted.
    EXPECT_THAT(check_encoder_settings(VideoCodec::H264, 16880, 16, 10, 1'000'000), HoldsValue());
}

TEST(RetargetBitrate, ConstantBitrateStaysWithinTheLevel) {
    EncoderSettings s;
    // Without a separate peak, bitrate and peak are the same number, and the level's maximum
    // applies to it directly instead of being divided by 1.5.
    s.peak_constrained = false;
    s.level_max_bitrate = 80'000;
    s.fps = 0;
    // Requests of 0 and 1 also end at 80'000: small requests are raised first, and the level's
    // limit is applied after that and wins.
    for (std::uint32_t requested : {0u, 1u, 500'000u, 90'000'000u}) {
        const auto r = retarget_bitrate(s, requested);
        EXPECT_EQ(r.bitrate, 80'000u);
        EXPECT_EQ(r.peak_bitrate, 80'000u);
        EXPECT_EQ(r.buffer_size, 160'000u);  // a frame rate of 0 divides by 1
    }
    // With the level out of the way, the general ceiling kMaxBitrate is what cuts the request.
    s.level_max_bitrate = 1'000'000'000;
    s.fps = 60;
    EXPECT_EQ(retarget_bitrate(s, 90'000'000).bitrate, kMaxBitrate);
}

}  // namespace
}  // namespace qm::media
