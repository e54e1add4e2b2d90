#pragma once
// Whether the stage takes one more tile: the checks `add_tile` runs, in order, on the stream's description
// against the tiles already there. Pure: the stage passes in what it holds under its lock.
//
// Errors (each `InvalidConfig` with its text), the first failing in this order:
// - "too many tiles": 16 tiles are there already.
// - "bad tile dimensions or frame rate": width or height 0, or a frame rate outside 1 to 120.
// - "stream format has no bitstream checker": not H.264 Baseline (66), Main (77) or High (100) at a level
//   of the level table, or a side outside 16 to 4096 (so a side of 8 reports this text).
// - "stage pixel rate over budget": all tiles together above 3840 × 2160 × 60 pixels a second.
// - "tile ids exhausted": the next identifier would be 0xFFFFFFFF.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "media/error.hpp"

namespace qm::media {

struct TileSpec {
    std::string name;
    std::uint64_t short_id{0};
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint16_t fps{0};
    VideoCodec codec{VideoCodec::H264};
    std::uint8_t profile_idc{0};
    std::uint8_t level_idc{0};
};

inline constexpr std::uint64_t kStagePixelRateBudget = 3840ULL * 2160ULL * 60ULL;
inline constexpr std::uint32_t kLastTileId = 0xFFFFFFFFU;

// width × height × fps.
[[nodiscard]] std::uint64_t tile_pixel_rate(const TileSpec& stream);

// `present_pixel_rate` is the sum of `tile_pixel_rate` over the tiles there (saturating is the caller's
// sum's business: any value is accepted).
[[nodiscard]] std::expected<void, MediaError> check_new_tile(const TileSpec& stream, std::size_t tile_count,
                                                             std::uint64_t present_pixel_rate,
                                                             std::uint32_t next_tile_id);

}  // namespace qm::media
