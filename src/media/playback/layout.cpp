/*
 * Checks a list of tiles, places them in a grid, spreads one tile over the whole stage, and finds
 * the tile under a click. Grid building runs the tile check first and the rectangle check on each
 * cell, so a failure returns an error and no partial layout. The solo layout is made from an
 * existing one, and the hit test reads either kind. Nothing is kept between calls; every result
 * depends on the arguments alone.
 */
#include "media/playback/layout.hpp"

#include <algorithm>
#include <cmath>

namespace qm::media {

const char* layout_error_text(LayoutError error) {
    switch (error) {
        case LayoutError::NotFinite:
            return "layout coordinate is not finite";
        case LayoutError::OutOfRange:
            return "layout rect out of range";
        case LayoutError::TooManyTiles:
            return "too many tiles";
        case LayoutError::DuplicateTile:
            return "duplicate tile";
        case LayoutError::UnknownLayoutTile:
            return "unknown tile in layout";
    }
    return "layout rect out of range";
}

MediaError to_media_error(LayoutError error) {
    return MediaError::invalid_config(layout_error_text(error));
}

// The size is tested first, so the copy never exceeds 16 ids. Sorting that copy brings equal ids
// side by side for one pass to find, and leaves the caller's order alone.
std::expected<void, LayoutError> check_layout_tiles(std::span<const TileId> ids) {
    if (ids.size() > kMaxLayoutTiles) return std::unexpected(LayoutError::TooManyTiles);
    std::vector<TileId> sorted(ids.begin(), ids.end());
    std::ranges::sort(sorted);
    if (std::ranges::adjacent_find(sorted) != sorted.end())
        return std::unexpected(LayoutError::DuplicateTile);
    return {};
}

std::expected<void, LayoutError> check_layout_rect(float x, float y, float w, float h) {
    // This must come before the range test: every comparison with NaN is false, so a NaN would
    // slip through it.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
        return std::unexpected(LayoutError::NotFinite);
    }
    // 1 plus 8 units in the last place, so that the grid's rounding never fails it.
    constexpr float kBound = 1.000001F;
    if (w <= 0.0F || h <= 0.0F || x + w > kBound || y + h > kBound)
        return std::unexpected(LayoutError::OutOfRange);
    return {};
}

std::expected<std::vector<LayoutEntry>, LayoutError> grid_layout(std::span<const TileId> ids) {
    if (auto checked = check_layout_tiles(ids); !checked) return std::unexpected(checked.error());
    const std::size_t n = ids.size();
    std::size_t cols = 1;
    while (cols * cols < n) ++cols;
    // Rounds up, and gives one row for no tiles, where the result is an empty layout. Five tiles
    // take 3 columns and (5 + 2) / 3 = 2 rows: three cells of width 1/3 above two of width 1/2.
    const std::size_t rows = std::max<std::size_t>((n + cols - 1) / cols, 1);
    std::vector<LayoutEntry> layout;
    layout.reserve(n);
    std::size_t next = 0;
    for (std::size_t r = 0; next < n; ++r) {
        const std::size_t k = std::min(cols, n - next);
        const float y = static_cast<float>(r) / static_cast<float>(rows);
        const float h = static_cast<float>(r + 1) / static_cast<float>(rows) - y;
        for (std::size_t c = 0; c < k; ++c, ++next) {
            const float x = static_cast<float>(c) / static_cast<float>(k);
            // The width is the distance to the next cell's left edge, so neighbours meet instead
            // of gathering error from a repeated 1/k.
            const float w = static_cast<float>(c + 1) / static_cast<float>(k) - x;
            if (auto checked = check_layout_rect(x, y, w, h); !checked)
                return std::unexpected(checked.error());
            layout.push_back(LayoutEntry{x, y, w, h, ids[next], 0, true});
        }
    }
    return layout;
}

std::expected<std::vector<LayoutEntry>, LayoutError> solo_layout(std::span<const LayoutEntry> layout,
                                                                 TileId tile) {
    if (std::ranges::none_of(layout, [tile](const LayoutEntry& e) { return e.tile == tile; })) {
        return std::unexpected(LayoutError::UnknownLayoutTile);
    }
    std::uint8_t zmax = 0;
    for (const auto& e : layout) zmax = std::max(zmax, e.z);
    std::vector<LayoutEntry> solo(layout.begin(), layout.end());
    for (auto& e : solo) {
        if (e.tile == tile) {
            e = LayoutEntry{0.0F, 0.0F, 1.0F, 1.0F, tile, zmax, true};
        } else {
            e.visible = false;
        }
    }
    return solo;
}

namespace {

// Rounds half away from zero and clamps to [0, limit]; NaN lands on 0.
float clamped_pixel(float v, float limit) {
    const float r = std::round(v);
    // Written as a negation so that NaN, for which r > 0 is false, also takes this branch.
    if (!(r > 0.0F)) return 0.0F;
    return std::min(r, limit);
}

}  // namespace

std::optional<TileId> hit_test(std::span<const LayoutEntry> layout, float client_width, float client_height,
                               std::int16_t px, std::int16_t py) {
    std::optional<TileId> hit;
    // Starts below the lowest z, so an entry at z 0 can win.
    int best_z = -1;
    const float fx = px;
    const float fy = py;
    for (const auto& e : layout) {
        if (!e.visible) continue;
        const float left = clamped_pixel(e.x * client_width, client_width);
        const float top = clamped_pixel(e.y * client_height, client_height);
        // The right edge is rounded by itself, not as left plus a rounded width, so adjoining
        // tiles leave no gap. Three columns in 100 pixels have edges at 0, 33, 67 and 100.
        const float right = clamped_pixel((e.x + e.w) * client_width, client_width);
        const float bottom = clamped_pixel((e.y + e.h) * client_height, client_height);
        const float width = std::max(right - left, 0.0F);
        const float height = std::max(bottom - top, 0.0F);
        if (fx >= left && fy >= top && fx < left + width && fy < top + height && e.z >= best_z) {
            best_z = e.z;
            hit = e.tile;
        }
    }
    return hit;
}

}  // namespace qm::media
