/*
 * Checks how tiles are arranged in a client area and how a pixel is traced back to a tile. Tile
 * ids are checked for count and duplicates, grids and solo views are built as fractions of the
 * area, and the hit test scales those fractions to whole pixels. Many tests walk a table of rows
 * whose optional value is the expected error, or in the hit test the expected tile. An empty
 * optional thus means success in the first kind and no tile under the point in the second. The
 * tests share no state and can run in any order.
 */
#include "media/playback/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace qm::media {
namespace {

// The ids are consecutive and so distinct, which means a list of 17 can fail only for its length.
std::vector<TileId> layout_ids_from(TileId first, std::size_t count) {
    std::vector<TileId> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

TEST(LayoutTest, TileListCheck) {
    struct Row {
        std::vector<TileId> ids;
        std::optional<LayoutError> error;
    };
    // Sixteen tiles is the largest list accepted. The last row shows that ids need be neither
    // sorted nor adjacent, only different.
    const std::vector<Row> rows{
        {{}, std::nullopt},
        {layout_ids_from(1, 16), std::nullopt},
        {layout_ids_from(1, 17), LayoutError::TooManyTiles},
        {{3, 1, 3}, LayoutError::DuplicateTile},
        {{7, 2, 9}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto result = check_layout_tiles(row.ids);
        if (row.error) {
            ASSERT_FALSE(result) << row.ids.size();
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_TRUE(result) << row.ids.size();
        }
    }
}

TEST(LayoutTest, ErrorTextsReachTheEngineAsInvalidConfig) {
    const std::vector<std::pair<LayoutError, std::string>> rows{
        {LayoutError::NotFinite, "layout coordinate is not finite"},
        {LayoutError::OutOfRange, "layout rect out of range"},
        {LayoutError::TooManyTiles, "too many tiles"},
        {LayoutError::DuplicateTile, "duplicate tile"},
        {LayoutError::UnknownLayoutTile, "unknown tile in layout"},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(layout_error_text(error), text);
        // All five errors map to the same kind, so the text is what still tells them apart in the
        // media error.
        const MediaError media = to_media_error(error);
        EXPECT_EQ(media.kind, MediaErrorKind::InvalidConfig);
        EXPECT_EQ(std::string(media.text), text);
    }
}

TEST(LayoutTest, RectangleTest) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Row {
        float x, y, w, h;
        std::optional<LayoutError> error;
    };
    // Comparisons with NaN are false, so a plain range test could let one through; finiteness has
    // to be settled first. The second row ends at 1.000001 and passes, since a small overshoot
    // from rounding is tolerated, while 0.5 + 0.51 = 1.01 is refused.
    const std::vector<Row> rows{
        {0, 0, 1, 1, std::nullopt},
        {0.5F, 0.5F, 0.500001F, 0.5F, std::nullopt},
        {kNan, 0, 1, 1, LayoutError::NotFinite},
        {0, 0, kInf, 1, LayoutError::NotFinite},
        // Not finite is reported before an empty size.
        {0, 0, 0, kNan, LayoutError::NotFinite},
        {0, 0, 0, 1, LayoutError::OutOfRange},
        {0, 0, 1, -0.5F, LayoutError::OutOfRange},
        {0.5F, 0, 0.51F, 1, LayoutError::OutOfRange},
        {0, 0.25F, 1, 0.76F, LayoutError::OutOfRange},
    };
    for (const auto& r : rows) {
        const auto result = check_layout_rect(r.x, r.y, r.w, r.h);
        if (r.error) {
            ASSERT_FALSE(result) << r.x << ' ' << r.y << ' ' << r.w << ' ' << r.h;
            EXPECT_EQ(result.error(), *r.error);
        } else {
            EXPECT_TRUE(result) << r.x << ' ' << r.y << ' ' << r.w << ' ' << r.h;
        }
    }
}

TEST(LayoutTest, GridShapes) {
    // An empty tile list is a success that holds an empty layout, not an error.
    EXPECT_TRUE(grid_layout(std::vector<TileId>{})->empty());

    const auto one = grid_layout(std::vector<TileId>{5});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1U);
    EXPECT_EQ((*one)[0], (LayoutEntry{0, 0, 1, 1, 5, 0, true}));

    const auto three = grid_layout(std::vector<TileId>{1, 2, 3});
    ASSERT_TRUE(three);
    // Three tiles use two columns and two rows. The last row has a single tile, which is stretched
    // over the full width instead of leaving a gap.
    const std::vector<LayoutEntry> expected_three{
        {0, 0, 0.5F, 0.5F, 1, 0, true}, {0.5F, 0, 0.5F, 0.5F, 2, 0, true}, {0, 0.5F, 1, 0.5F, 3, 0, true}};
    EXPECT_EQ(*three, expected_three);

    // Five tiles: three on top, two wider ones below.
    const auto five = grid_layout(std::vector<TileId>{10, 11, 12, 13, 14});
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 5U);
    // Index 2 is the last of the top row, starting at two thirds; index 3 opens the lower row,
    // where two tiles share the width. Thirds have no exact float value, hence the comparison with
    // a tolerance.
    EXPECT_FLOAT_EQ((*five)[2].x, 2.0F / 3.0F);
    EXPECT_FLOAT_EQ((*five)[3].w, 0.5F);
    EXPECT_FLOAT_EQ((*five)[4].x, 0.5F);
    EXPECT_FLOAT_EQ((*five)[4].y, 0.5F);

    const auto sixteen = grid_layout(layout_ids_from(1, 16));
    ASSERT_TRUE(sixteen);
    ASSERT_EQ(sixteen->size(), 16U);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& e = (*sixteen)[i];
        // Ids start at 1 and fill the grid row by row. Index 6, for example, is tile 7 in column 2
        // of row 1, at x = 0.5 and y = 0.25.
        EXPECT_EQ(e.tile, i + 1);
        EXPECT_FLOAT_EQ(e.x, static_cast<float>(i % 4) / 4.0F);
        EXPECT_FLOAT_EQ(e.y, static_cast<float>(i / 4) / 4.0F);
        EXPECT_FLOAT_EQ(e.w, 0.25F);
        EXPECT_FLOAT_EQ(e.h, 0.25F);
    }

    // Every count up to 16 passes the rectangle test despite rounding (thirds and the like).
    for (std::size_t n = 1; n <= 16; ++n) EXPECT_TRUE(grid_layout(layout_ids_from(1, n))) << n;

    // The grid refuses bad lists with the same errors as the tile list check.
    EXPECT_EQ(grid_layout(layout_ids_from(1, 17)).error(), LayoutError::TooManyTiles);
    EXPECT_EQ(grid_layout(std::vector<TileId>{4, 4}).error(), LayoutError::DuplicateTile);
}

TEST(LayoutTest, SoloKeepsOrderAndHidesTheOthers) {
    const std::vector<LayoutEntry> layout{
        {0, 0, 0.5F, 1, 1, 1, true}, {0.5F, 0, 0.5F, 1, 2, 3, true}, {0.25F, 0.25F, 0.5F, 0.5F, 3, 2, false}};
    const auto solo = solo_layout(layout, 1);
    ASSERT_TRUE(solo);
    // Tile 1 gets the full area and 3, the highest stacking value in the layout. The others keep
    // their rectangle and stacking value and are only hidden, so the tie with tile 2 has no
    // effect. Entries are compared by position, so their order has to stay as well.
    const std::vector<LayoutEntry> expected{
        {0, 0, 1, 1, 1, 3, true}, {0.5F, 0, 0.5F, 1, 2, 3, false}, {0.25F, 0.25F, 0.5F, 0.5F, 3, 2, false}};
    EXPECT_EQ(*solo, expected);

    // A hidden entry still counts as shown by the layout: it becomes the visible one.
    const auto hidden = solo_layout(layout, 3);
    ASSERT_TRUE(hidden);
    EXPECT_EQ((*hidden)[2], (LayoutEntry{0, 0, 1, 1, 3, 3, true}));

    EXPECT_EQ(solo_layout(layout, 9).error(), LayoutError::UnknownLayoutTile);
    EXPECT_EQ(solo_layout(std::vector<LayoutEntry>{}, 1).error(), LayoutError::UnknownLayoutTile);
}

TEST(LayoutTest, HitTest) {
    // 2 × 2 grid on a 101 × 51 client: edges at round(50.5) = 51 and round(25.5) = 26 (halves away from
    // zero).
    const auto grid = *grid_layout(std::vector<TileId>{1, 2, 3, 4});
    // With equal stacking values the later entry lies on top, so the centre belongs to tile 8, and
    // a point outside its rectangle falls through to tile 7.
    const std::vector<LayoutEntry> overlapping_equal_z{{0, 0, 1, 1, 7, 0, true},
                                                       {0.25F, 0.25F, 0.5F, 0.5F, 8, 0, true}};
    // The higher stacking value wins over list order: tile 7 comes first but covers tile 8.
    const std::vector<LayoutEntry> overlapping_by_z{{0, 0, 1, 1, 7, 2, true},
                                                    {0.25F, 0.25F, 0.5F, 0.5F, 8, 1, true}};
    // A hidden entry is passed over even though it covers everything with the higher stacking
    // value.
    const std::vector<LayoutEntry> hidden_above{{0, 0, 1, 1, 7, 0, true}, {0, 0, 1, 1, 8, 5, false}};
    // Reaching past the client area (as a layout of the engine cannot, but a rectangle may be clamped).
    const std::vector<LayoutEntry> past_border{{0.5F, 0.5F, 2.0F, 2.0F, 9, 0, true}};
    struct Row {
        const std::vector<LayoutEntry>* layout;
        float w, h;
        std::int16_t px, py;
        std::optional<TileId> tile;
    };
    // Each tile owns its left and top edge but not its right and bottom one, so neighbours never
    // both claim a pixel. The rows with -32768 and 32767 are the ends of the coordinate type, and
    // a 0 × 0 client has no pixel to hit.
    const std::vector<Row> rows{
        {&grid, 101, 51, 0, 0, 1},
        {&grid, 101, 51, 50, 25, 1},
        {&grid, 101, 51, 51, 25,
         2},  // the left border of tile 2 is inside it, the right border of tile 1 not
        {&grid, 101, 51, 50, 26, 3},
        {&grid, 101, 51, 100, 50, 4},
        {&grid, 101, 51, 101, 50, std::nullopt},  // the right border of the client
        {&grid, 101, 51, 100, 51, std::nullopt},
        {&grid, 101, 51, -1, 0, std::nullopt},
        {&grid, 101, 51, -32768, -32768, std::nullopt},
        {&grid, 101, 51, 32767, 32767, std::nullopt},
        {&grid, 0, 0, 0, 0, std::nullopt},
        {&overlapping_equal_z, 100, 100, 50, 50, 8},
        {&overlapping_equal_z, 100, 100, 10, 10, 7},
        {&overlapping_by_z, 100, 100, 50, 50, 7},
        {&hidden_above, 100, 100, 50, 50, 7},
        {&past_border, 100, 100, 99, 99, 9},
        {&past_border, 100, 100, 100, 99, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(hit_test(*r.layout, r.w, r.h, r.px, r.py), r.tile)
            << r.w << 'x' << r.h << " at " << r.px << ',' << r.py;
    }
}

}  // namespace
}  // namespace qm::media
