#pragma once
// The stage's layout: where each tile lies in the stage window, as fractions of its client area. The
// automatic grid installed whenever tiles come and go, the solo layout that shows one tile over the whole
// stage, the check of a layout's tile list, and the hit test that maps a click to a tile. Pure: callers hold
// the stage's lock while they use it.
//
// Guarantees:
// - Arithmetic is in 32-bit floating point, as the presenter draws it; every grid rectangle passes the
//   rectangle test (a bound of 1.000001 absorbs the rounding of the grid's divisions).
// - Among entries of equal z, a later entry lies above an earlier one, for drawing and for clicks alike.
// - A click on a tile's left or top pixel border is inside it, one on its right or bottom border outside.
//
// Errors (`LayoutError`, each with the text `layout_error_text` gives):
// - `NotFinite`: a coordinate is NaN or infinite.
// - `OutOfRange`: an empty rectangle, or one reaching past the right or bottom border.
// - `TooManyTiles`: more than 16 tiles.
// - `DuplicateTile`: a tile listed twice.
// - `UnknownLayoutTile`: `solo_layout` of a tile that the layout does not show.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "media/error.hpp"

namespace qm::media {

using TileId = std::uint32_t;

inline constexpr std::size_t kMaxLayoutTiles = 16;

struct LayoutEntry {
    float x{0.0F};
    float y{0.0F};
    float w{0.0F};
    float h{0.0F};
    TileId tile{0};
    std::uint8_t z{0};
    bool visible{true};

    friend bool operator==(const LayoutEntry&, const LayoutEntry&) = default;
};

enum class LayoutError : std::uint8_t {
    NotFinite = 0,
    OutOfRange = 1,
    TooManyTiles = 2,
    DuplicateTile = 3,
    UnknownLayoutTile = 4
};

[[nodiscard]] const char* layout_error_text(LayoutError error);
// The error as the engine sees it: `InvalidConfig` carrying the text.
[[nodiscard]] MediaError to_media_error(LayoutError error);

// At most 16 tiles, none twice. An empty list passes.
[[nodiscard]] std::expected<void, LayoutError> check_layout_tiles(std::span<const TileId> ids);

// The rectangle test: finite coordinates, positive size, within the right and bottom borders.
[[nodiscard]] std::expected<void, LayoutError> check_layout_rect(float x, float y, float w, float h);

// The automatic grid of `ids` (ascending): the smallest square number of columns that holds them, rows filled
// from the top and left to right, the last row's tiles wider when it holds fewer. z 0, all visible.
[[nodiscard]] std::expected<std::vector<LayoutEntry>, LayoutError> grid_layout(std::span<const TileId> ids);

// The same entries in the same order, `tile` over the whole stage at the layout's highest z, every other
// entry hidden but keeping its rectangle and z.
[[nodiscard]] std::expected<std::vector<LayoutEntry>, LayoutError> solo_layout(
    std::span<const LayoutEntry> layout, TileId tile);

// The tile under the point (px, py) in client pixels of a W × H client area: the highest z among the visible
// entries containing it, the later one on equal z. Rectangles are clamped to the client area.
[[nodiscard]] std::optional<TileId> hit_test(std::span<const LayoutEntry> layout, float client_width,
                                             float client_height, std::int16_t px, std::int16_t py);

}  // namespace qm::media
