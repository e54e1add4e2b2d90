#pragma once
// Video codec and encoder settings: the lowest codec level that covers a picture size and frame rate, and the
// bitrate, peak bitrate, rate-control buffer and key-frame interval that the level and fixed limits allow.
//
// Pure computation, no state. The same bitrate rule (`retarget_bitrate`) is applied when the settings are
// made, when an encoder is opened (in its constant-bitrate form) and whenever the bitrate changes while
// streaming, so a bitrate never exceeds what the level allows nor 50 Mbit/s.

#include <cstdint>
#include <expected>
#include <span>

#include "media/error.hpp"

namespace qm::media {

inline constexpr std::uint32_t kMinBitrate = 500'000;
inline constexpr std::uint32_t kMaxBitrate = 50'000'000;

// The codec's number where a wire format names it: 1 H.264, 2 HEVC, 3 AV1.
constexpr std::uint8_t video_codec_wire_value(VideoCodec codec) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(codec) + 1);
}

// The profile code the encoder is configured with: 100 (H.264 High), 1 (HEVC Main), 0 (AV1: not sent).
std::uint8_t codec_profile_code(VideoCodec codec) noexcept;

struct EncoderSettings {
    std::uint32_t level_max_bitrate{0};  // bit/s: the chosen level's maximum
    std::uint8_t profile{0};
    std::uint8_t level{0};               // the level's code: level_idc, general_level_idc or seq_level_idx
    std::uint32_t bitrate{0};            // mean, bit/s
    std::uint32_t peak_bitrate{0};       // bit/s; meaningful only when peak_constrained
    std::uint32_t buffer_size{0};        // bits: two frame periods at the mean bitrate
    std::uint32_t gop_size{0};           // frames between key frames: ten seconds
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint16_t fps{0};                // the requested rate, at least 10
    VideoCodec codec{VideoCodec::H264};
    bool peak_constrained{false};        // true: mean and peak; false: constant bitrate (peak = mean)

    friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

// One row of a codec's level table, in the codec's units (H.264 macroblocks, HEVC luma samples, AV1 samples).
struct LevelLimits {
    std::uint64_t max_frame_size{0};
    std::uint64_t max_rate{0};  // frame-size units per second
    std::uint64_t max_width{0};
    std::uint64_t max_height{0};
    std::uint32_t max_bitrate{0};  // bit/s
    std::uint8_t code{0};
};

// The codec's table, lowest level first: 19 rows for H.264 (no level 1b), 13 for HEVC, 14 for AV1.
std::span<const LevelLimits> level_table(VideoCodec codec) noexcept;

// Settings for a picture of width x height at fps with a requested bitrate; peak_constrained is true.
// Errors: InvalidConfig "video size must be non-zero and even" (checked first), "frame rate out of range"
// (fps outside 1..120), "no codec level covers this size and frame rate".
std::expected<EncoderSettings, MediaError> check_encoder_settings(VideoCodec codec, std::uint16_t width,
                                                                  std::uint16_t height, std::uint16_t fps,
                                                                  std::uint32_t requested_bitrate);

// The same settings with bitrate, peak_bitrate and buffer_size derived anew for `requested_bitrate`.
EncoderSettings retarget_bitrate(const EncoderSettings& settings, std::uint32_t requested_bitrate) noexcept;

}  // namespace qm::media
