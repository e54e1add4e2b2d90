/*
 * Decides whether one more tile fits by running cheap checks on the count and format first, then
 * adding its pixel rate to the load already present. It keeps no state, so the caller must pass
 * current totals and reserve the tile itself.
 */
#include "media/playback/tile_admission.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qm::media {

namespace {

constexpr std::array<std::uint8_t, 3> kCheckedProfiles{66, 77, 100};
constexpr std::array<std::uint8_t, 20> kCheckedLevels{9,  10, 11, 12, 13, 20, 21, 22, 30, 31,
                                                      32, 40, 41, 42, 50, 51, 52, 60, 61, 62};

bool has_bitstream_checker(const TileSpec& stream) {
    const auto side_ok = [](std::uint16_t v) { return v >= 16 && v <= 4096; };
    return stream.codec == VideoCodec::H264 &&
           std::ranges::find(kCheckedProfiles, stream.profile_idc) != kCheckedProfiles.end() &&
           std::ranges::find(kCheckedLevels, stream.level_idc) != kCheckedLevels.end() && side_ok(stream.width) &&
           side_ok(stream.height);
}

}  // namespace

std::uint64_t tile_pixel_rate(const TileSpec& stream) {
    // The cast widens the whole product; without it the 16-bit operands would multiply as `int`,
    // which 65535 × 65535 overflows.
    return static_cast<std::uint64_t>(stream.width) * stream.height * stream.fps;
}

std::expected<void, MediaError> check_new_tile(const TileSpec& stream, std::size_t tile_count,
                                               std::uint64_t present_pixel_rate, std::uint32_t next_tile_id) {
    if (tile_count >= 16) return std::unexpected(MediaError::invalid_config("too many tiles"));
    if (stream.width == 0 || stream.height == 0 || stream.fps < 1 || stream.fps > 120) {
        return std::unexpected(MediaError::invalid_config("bad tile dimensions or frame rate"));
    }
    if (!has_bitstream_checker(stream)) {
        return std::unexpected(MediaError::invalid_config("stream format has no bitstream checker"));
    }
    const std::uint64_t rate = tile_pixel_rate(stream);
    // Saturates instead of wrapping, so a huge present rate cannot come out as a small total and
    // pass. The budget itself is allowed: four 1920 × 1080 tiles at 60 fps make exactly
    // 497,664,000, and a fifth is refused.
    const std::uint64_t total = present_pixel_rate > std::numeric_limits<std::uint64_t>::max() - rate
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : present_pixel_rate + rate;
    if (total > kStagePixelRateBudget)
        return std::unexpected(MediaError::invalid_config("stage pixel rate over budget"));
    if (next_tile_id == kLastTileId) return std::unexpected(MediaError::invalid_config("tile ids exhausted"));
    return {};
}

}  // namespace qm::media
