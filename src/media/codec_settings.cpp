/*
 * Chooses the lowest codec level that fits a picture and frame rate, then derives the rate-control
 * numbers from it. A request is validated, converted to the units of the codec's table and matched
 * row by row; the first fitting row supplies the level code and its bitrate ceiling. That ceiling
 * is kept in the settings, so the bitrate can later be retargeted without another table search.
 */
#include "media/codec_settings.hpp"

#include <algorithm>
#include <array>

namespace qm::media {
namespace {

// ITU-T H.264 Table A-1 without level 1b: MaxFS and MaxMBPS in macroblocks, floor(sqrt(8 x MaxFS)) as
// the widest and tallest picture, MaxBR x 1250 (the High profile's factor).
constexpr std::array<LevelLimits, 19> kH264Levels{{
    {99, 1485, 28, 28, 80'000, 10},
    {396, 3000, 56, 56, 240'000, 11},
    {396, 6000, 56, 56, 480'000, 12},
    {396, 11880, 56, 56, 960'000, 13},
    {396, 11880, 56, 56, 2'500'000, 20},
    {792, 19800, 79, 79, 5'000'000, 21},
    {1620, 20250, 113, 113, 5'000'000, 22},
    {1620, 40500, 113, 113, 12'500'000, 30},
    {3600, 108000, 169, 169, 17'500'000, 31},
    {5120, 216000, 202, 202, 25'000'000, 32},
    {8192, 245760, 256, 256, 25'000'000, 40},
    {8192, 245760, 256, 256, 62'500'000, 41},
    {8704, 522240, 263, 263, 62'500'000, 42},
    {22080, 589824, 420, 420, 168'750'000, 50},
    {36864, 983040, 543, 543, 300'000'000, 51},
    {36864, 2073600, 543, 543, 300'000'000, 52},
    {139264, 4177920, 1055, 1055, 300'000'000, 60},
    {139264, 8355840, 1055, 1055, 600'000'000, 61},
    {139264, 16711680, 1055, 1055, 1'000'000'000, 62},
}};

// ITU-T H.265 Annex A: MaxLumaPs and MaxLumaSr in luma samples, floor(sqrt(8 x MaxLumaPs)) as the widest
// and tallest picture, the Main tier's MaxBR x 1000.
constexpr std::array<LevelLimits, 13> kHevcLevels{{
    {36864, 552960, 543, 543, 128'000, 30},
    {122880, 3686400, 991, 991, 1'500'000, 60},
    {245760, 7372800, 1402, 1402, 3'000'000, 63},
    {552960, 16588800, 2103, 2103, 6'000'000, 90},
    {983040, 33177600, 2804, 2804, 10'000'000, 93},
    {2228224, 66846720, 4222, 4222, 12'000'000, 120},
    {2228224, 133693440, 4222, 4222, 20'000'000, 123},
    {8912896, 267386880, 8444, 8444, 25'000'000, 150},
    {8912896, 534773760, 8444, 8444, 40'000'000, 153},
    {8912896, 1069547520, 8444, 8444, 60'000'000, 156},
    {35651584, 1069547520, 16888, 16888, 60'000'000, 180},
    {35651584, 2139095040, 16888, 16888, 120'000'000, 183},
    {35651584, 4278190080, 16888, 16888, 240'000'000, 186},
}};

// AV1 Annex A: MaxPicSize, MaxDisplayRate, MaxHSize, MaxVSize in samples, the Main tier's MainMbps.
constexpr std::array<LevelLimits, 14> kAv1Levels{{
    {147456, 4423680, 2048, 1152, 1'500'000, 0},
    {278784, 8363520, 2816, 1584, 3'000'000, 1},
    {665856, 19975680, 4352, 2448, 6'000'000, 4},
    {1065024, 31950720, 5504, 3096, 10'000'000, 5},
    {2359296, 70778880, 6144, 3456, 12'000'000, 8},
    {2359296, 141557760, 6144, 3456, 20'000'000, 9},
    {8912896, 267386880, 8192, 4352, 30'000'000, 12},
    {8912896, 534773760, 8192, 4352, 40'000'000, 13},
    {8912896, 1069547520, 8192, 4352, 60'000'000, 14},
    {8912896, 1069547520, 8192, 4352, 60'000'000, 15},
    {35651584, 1069547520, 16384, 8704, 60'000'000, 16},
    {35651584, 2139095040, 16384, 8704, 100'000'000, 17},
    {35651584, 4278190080, 16384, 8704, 160'000'000, 18},
    {35651584, 4278190080, 16384, 8704, 160'000'000, 19},
}};

}  // namespace

std::uint8_t codec_profile_code(VideoCodec codec) noexcept {
    switch (codec) {
    case VideoCodec::H264: return 100;
    case VideoCodec::Hevc: return 1;
    case VideoCodec::Av1: return 0;
    }
    return 0;
}

std::span<const LevelLimits> level_table(VideoCodec codec) noexcept {
    switch (codec) {
    case VideoCodec::H264: return kH264Levels;
    case VideoCodec::Hevc: return kHevcLevels;
    case VideoCodec::Av1: return kAv1Levels;
    }
    // An empty table makes the search in check_encoder_settings find nothing and return its level
    // error.
    return {};
}

std::expected<EncoderSettings, MediaError> check_encoder_settings(VideoCodec codec, std::uint16_t width,
                                                                  std::uint16_t height, std::uint16_t fps,
                                                                  std::uint32_t requested_bitrate) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
        return std::unexpected(MediaError::invalid_config("video size must be non-zero and even"));
    }
    if (fps < 1 || fps > 120) return std::unexpected(MediaError::invalid_config("frame rate out of range"));
    // Rates below 10 are raised to 10 for the level search and the stored settings alike, so a
    // request for 5 fps yields fps 10 and a gop_size of 100.
    const std::uint64_t rate = std::max<std::uint16_t>(fps, 10);

    std::uint64_t w = width;
    std::uint64_t h = height;
    switch (codec) {
    case VideoCodec::H264:
        // Partly covered macroblocks count whole: 1920x1080 becomes 120 x 68, or 8160 macroblocks.
        w = (w + 15) / 16;
        h = (h + 15) / 16;
        break;
    case VideoCodec::Hevc:
        // HEVC sizes stay in luma samples but are padded to a multiple of 8, so a width of 1366
        // counts as 1368.
        w = (w + 7) / 8 * 8;
        h = (h + 7) / 8 * 8;
        break;
    case VideoCodec::Av1: break;
    }

    // The first match wins, so the rows must stay in ascending order. H.264 at 1920x1080 and 60
    // fps needs 489'600 macroblocks a second: codes 40 and 41 hold the picture but stop at
    // 245'760, so code 42 is chosen.
    for (const LevelLimits& row : level_table(codec)) {
        // The sides are tested apart from the area because a long, thin picture can pass the area
        // limit alone. H.264 at 4096x64 and 30 fps is only 1024 macroblocks, but its width of 256
        // rules out every row before code 40.
        if (w * h <= row.max_frame_size && w * h * rate <= row.max_rate && w <= row.max_width &&
            h <= row.max_height) {
            EncoderSettings s;
            s.level_max_bitrate = row.max_bitrate;
            s.profile = codec_profile_code(codec);
            s.level = row.code;
            // The caller's size is stored, not the padded or macroblock size used for the search.
            s.width = width;
            s.height = height;
            s.fps = static_cast<std::uint16_t>(rate);
            s.gop_size = static_cast<std::uint32_t>(10 * rate);
            s.codec = codec;
            s.peak_constrained = true;
            // The level ceiling, fps and peak_constrained must be set before this call, since the
            // bitrate fields are computed from them.
            return retarget_bitrate(s, requested_bitrate);
        }
    }
    return std::unexpected(MediaError::invalid_config("no codec level covers this size and frame rate"));
}

EncoderSettings retarget_bitrate(const EncoderSettings& settings, std::uint32_t requested_bitrate) noexcept {
    EncoderSettings s = settings;
    // The minimum is applied before the ceilings, so a low level overrides it: a ceiling of 80'000
    // with a constrained peak gives a mean of 53'333.
    std::uint32_t b = std::max(requested_bitrate, kMinBitrate);
    std::uint32_t peak = 0;
    if (s.peak_constrained) {
        // The peak is one and a half times the mean, so holding the mean to two thirds of the
        // ceiling keeps the peak within the level. For a ceiling of 62'500'000, a request of
        // 60'000'000 becomes a mean of 41'666'666 and a peak of 62'499'999.
        const auto two_thirds =
            static_cast<std::uint32_t>(2 * static_cast<std::uint64_t>(s.level_max_bitrate) / 3);
        b = std::min({b, two_thirds, kMaxBitrate});
        peak = b + b / 2;
    } else {
        // At a constant bitrate there is no headroom to reserve, so the mean may reach the full
        // level ceiling.
        b = std::min({b, s.level_max_bitrate, kMaxBitrate});
        peak = b;
    }
    // Default-constructed settings have fps 0, which would otherwise divide by zero.
    const std::uint32_t f = s.fps == 0 ? 1 : s.fps;
    // The division truncates before doubling: 10'000'000 bit/s at 60 fps gives 166'666 bits a
    // frame and a buffer of 333'332.
    s.buffer_size = 2 * (b / f);
    s.bitrate = b;
    s.peak_bitrate = peak;
    return s;
}

}  // namespace qm::media
