// The overlay's rules as tables (the DPI from the X resources, which caption fits, panel merging, when the
// surface is redrawn) and its drawing with real pango and DejaVu Sans: where the panels land, their colour,
// long names, and the redraw limit; and the compositor laying it over the video.
#include "media/playback/overlay.hpp"

#include <gtest/gtest.h>

#include "media/linux/pango_text.hpp"
#include "media/playback/compositor.hpp"

namespace qm::media {
namespace {

TEST(OverlayRulesTest, DpiFromTheXResources) {
    // The key must match as a whole, so Xft.dpix does not count, and the value may follow a tab or
    // a space. A missing, zero, negative or unreadable value falls back to 96.
    const struct {
        const char* resources;
        float dpi;
    } rows[] = {
        {"", 96},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
        {"Xft.dpi: 120.5", 120.5F},
        {"Xft.dpi:\t0\n", 96},
        {"Xft.dpi:\t-10\n", 96},
        {"Xft.dpi:\tlots\n", 96},
        {"Xft.dpix:\t200\n", 96},
    };
    for (const auto& row : rows) EXPECT_EQ(dpi_from_resources(row.resources), row.dpi) << row.resources;
}

TEST(OverlayRulesTest, WhichCaptionFits) {
    // The text plus 24 DIPs must fit into the tile's width less 32. In the first row 200 - 32 =
    // 168 is short of 174 for the wide form but enough for the narrow one's 84. The height is a
    // separate condition: 31.9 rules out a caption whose text would fit, and exactly 32 passes.
    const struct {
        float width, height, wide, narrow;
        CaptionForm form;
    } rows[] = {
        {200, 100, 150, 60, CaptionForm::Narrow},  // avail 168 < 150 + 24
        {206, 100, 150, 60, CaptionForm::Wide},    // avail 174 = 150 + 24
        {80, 100, 150, 60, CaptionForm::None},     // avail 48: neither fits
        {200, 31.9F, 50, 40, CaptionForm::None},   // under 32 DIPs high
        {200, 32, 50, 40, CaptionForm::Wide},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(caption_form(row.width, row.height, row.wide, row.narrow), row.form)
            << row.width << " × " << row.height;
    }
}

TEST(OverlayRulesTest, OverlappingPanelsMergeRepeatedly) {
    std::vector<PixelRect> rects;
    merge_panel_rect(rects, {0, 0, 10, 10});
    merge_panel_rect(rects, {30, 0, 10, 10});
    merge_panel_rect(rects, {10, 0, 5, 5});  // touches the first only at its edge: no overlap
    ASSERT_EQ(rects.size(), 3u);
    // The new panel covers x 5 to 35 and y 5 to 7. It meets the first two panels directly, but the
    // third ends at y 5 and is met only after the union with the first has grown to y 0 to 10.
    // Overlap must therefore be tested with the grown rectangle, not with the one passed in.
    merge_panel_rect(rects, {5, 5, 30, 2});  // overlaps all three
    EXPECT_EQ(rects, (std::vector<PixelRect>{{0, 0, 40, 10}}));
}

TEST(OverlayRulesTest, StatisticsRedrawAtMostEvery250Milliseconds) {
    // A dirty layout is redrawn at once, whatever the time. New statistics alone wait until
    // 250,000 us have passed since the last draw, unless nothing has been drawn yet. The rows at
    // 249,999 and 250,000 us fix the limit as inclusive.
    const struct {
        bool dirty, stats_dirty, drawn_once;
        std::uint64_t last, now;
        bool due;
    } rows[] = {
        {false, false, true, 0, 1'000'000, false},
        {true, false, true, 0, 1, true},
        {false, true, false, 0, 1, true},
        {false, true, true, 1'000'000, 1'249'999, false},
        {false, true, true, 1'000'000, 1'250'000, true},
        {true, true, true, 1'000'000, 1'000'001, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(overlay_redraw_due(row.dirty, row.stats_dirty, row.drawn_once, row.last, row.now), row.due)
            << row.dirty << row.stats_dirty << row.drawn_once << " " << row.now - row.last;
    }
}

class OverlayDrawTest : public ::testing::Test {
  protected:
    // The ASSERT macros return from the function they stand in, so they cannot be used in a
    // constructor. A failure here also keeps the test body from running on an empty overlay.
    void SetUp() override {
        auto fonts = TextFonts::create();
        ASSERT_TRUE(fonts) << to_string(fonts.error());
        // At 96 DPI one DIP is one pixel, so the tests can compare pixel positions with the
        // layout's DIP values directly.
        overlay.emplace(std::move(*fonts), 96.0F);
        ASSERT_TRUE(overlay->available());
    }
    // The surface's pixel as premultiplied B, G, R, A.
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        // Rows are stride bytes apart and a pixel takes 4 bytes. The caller must have built a
        // surface first and keep x and y inside it.
        const std::uint8_t* p = overlay->pixels() + std::size_t{y} * overlay->stride() + std::size_t{x} * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    std::optional<OverlayRenderer> overlay;
};

TEST_F(OverlayDrawTest, ACaptionInEachTileAndNothingOutsideItsPanel) {
    overlay->add_tile(1, "Alice", 0x0ABCDEF012345ULL);
    overlay->add_tile(2, std::string(200, 'w'), 0x0ABCDEF012346ULL);
    const OverlayTileRect tiles[] = {{1, {0, 0, 640, 360}}, {2, {640, 0, 640, 360}}};
    overlay->build(tiles, 1280, 720, 1, 0);
    ASSERT_NE(overlay->pixels(), nullptr);
    ASSERT_EQ(overlay->panel_rects().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const PixelRect& panel = overlay->panel_rects()[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(panel.x, tiles[i].rect.x + 7) << "8 DIPs in, a pixel wider";
        EXPECT_EQ(panel.y, 7u);
        EXPECT_GT(panel.height, 14u);
        EXPECT_LE(panel.x + panel.width, tiles[i].rect.x + tiles[i].rect.width) << "within its tile";
        // The panel's background inside, away from the text: RGB 38, 42, 51 at 88 %, premultiplied.
        const auto inside = at(panel.x + 3, panel.y + panel.height / 2);
        // Premultiplied means each colour is already scaled by the alpha: 0.88 * 255 = 224, 38 *
        // 0.88 = 33, 42 * 0.88 = 37 and 51 * 0.88 = 45. Index 0 is blue, so the checks run from
        // alpha down to blue.
        EXPECT_NEAR(inside[3], 224, 1);
        EXPECT_NEAR(inside[2], 33, 1);
        EXPECT_NEAR(inside[1], 37, 1);
        EXPECT_NEAR(inside[0], 45, 1);
        EXPECT_EQ(at(panel.x + panel.width + 2, panel.y)[3], 0) << "transparent beside the panel";
        EXPECT_EQ(at(panel.x + 2, panel.y + panel.height + 2)[3], 0) << "and below it";
    }
    const PixelRect& long_name = overlay->panel_rects()[1];
    EXPECT_GT(long_name.width, 560u) << "a long name takes the tile's width, ellipsized";
    EXPECT_LE(long_name.width, 640u - 8);
}

TEST_F(OverlayDrawTest, StatisticsShowBelowTheCaptionAndRedrawAtMostFourTimesASecond) {
    overlay->add_tile(1, "Alice", 0x0ABCDEF012345ULL);
    const OverlayTileRect tiles[] = {{1, {0, 0, 1280, 720}}};
    overlay->build(tiles, 1280, 720, 1, 0);
    ASSERT_EQ(overlay->panel_rects().size(), 1u);
    // Kept before the statistics appear, because afterwards the two panels are merged and the
    // caption's own edge can no longer be read.
    const std::uint32_t caption_bottom = overlay->panel_rects()[0].y + overlay->panel_rects()[0].height;
    TileStats stats;
    stats.codec = 1;
    stats.width = 1920;
    stats.height = 1080;
    EXPECT_FALSE(overlay->update_stats(1, stats)) << "hidden: nothing to redraw";
    // The next build comes 1 ms after the first draw, well inside the 250 ms limit. It draws all
    // the same because a toggle counts as a layout change and not as new statistics.
    overlay->set_stats_visible(true);
    overlay->build(tiles, 1280, 720, 1, 1000);
    EXPECT_EQ(overlay->draws(), 2u) << "a toggle redraws at once";
    ASSERT_EQ(overlay->panel_rects().size(), 1u) << "caption and statistics, merged";
    EXPECT_GT(overlay->panel_rects()[0].y + overlay->panel_rects()[0].height, caption_bottom + 5 * 12);
    // New numbers every 16 ms for a second.
    for (std::uint64_t now = 17'000; now < 1'017'000; now += 16'000) {
        stats.rtt_us = static_cast<std::uint32_t>(now);
        EXPECT_TRUE(overlay->update_stats(1, stats));
        overlay->build(tiles, 1280, 720, 1, now);
    }
    EXPECT_EQ(overlay->draws(), 2u + 3u) << "redrawn at 257, 513 and 769 ms, 250 ms or more apart";
    // The last draw was at 769 ms and newer numbers have come since, so the comparison is with the
    // text given last and not with the text last drawn.
    EXPECT_FALSE(overlay->update_stats(1, stats)) << "the same text changes nothing";
}

TEST_F(OverlayDrawTest, TilesTooSmallGetNoCaptionAndANewSizeMakesANewSurface) {
    overlay->add_tile(1, "Alice", 0x0ABCDEF012345ULL);
    // A width of 40 leaves 8 DIPs for the text and its 24 of padding. The flat tile below is wide
    // enough but only 20 high.
    const OverlayTileRect small[] = {{1, {0, 0, 40, 300}}};
    overlay->build(small, 640, 360, 1, 0);
    EXPECT_TRUE(overlay->panel_rects().empty());
    const OverlayTileRect flat[] = {{1, {0, 0, 600, 20}}};
    overlay->build(flat, 640, 360, 1, 1);
    EXPECT_TRUE(overlay->panel_rects().empty());
    const OverlayTileRect fine[] = {{1, {0, 0, 600, 300}}};
    overlay->build(fine, 640, 360, 1, 2);
    const std::uint8_t* first = overlay->pixels();
    EXPECT_EQ(overlay->panel_rects().size(), 1u);
    // The surface follows the size passed to build, so the pixels and the stride must be fetched
    // again after such a call.
    overlay->build(fine, 800, 360, 1, 3);
    EXPECT_EQ(overlay->stride(), 800u * 4);
    (void)first;
    overlay->remove_tile(1);
    // The tile is still in the list passed in. Without an entry from add_tile it gets no panel, so
    // the layout and the entries may disagree for a while without harm.
    overlay->build(fine, 800, 360, 1, 4);
    EXPECT_TRUE(overlay->panel_rects().empty()) << "no entry, nothing laid over";
}

TEST(OverlayBlendTest, OverOnlyInsideThePanels) {
    std::vector<std::uint8_t> video(4 * 4 * 4, 200);
    std::vector<std::uint8_t> overlay(4 * 4 * 4, 0);
    for (std::size_t i = 0; i < overlay.size(); i += 4) {
        overlay[i] = 40;  // premultiplied: B 40, G 20, R 10 at alpha 128
        overlay[i + 1] = 20;
        overlay[i + 2] = 10;
        overlay[i + 3] = 128;
    }
    const BgraTarget target{video.data(), 16, 4, 4};
    // The second panel starts at the last pixel and claims 5 by 5. It must be cut to the one pixel
    // that exists.
    const PixelRect panels[] = {{1, 1, 2, 2}, {3, 3, 5, 5}};  // the second runs off the buffer
    blend_over(target, overlay.data(), 16, panels);
    auto pixel = [&](int x, int y) {
        return std::vector<int>(video.begin() + (y * 4 + x) * 4, video.begin() + (y * 4 + x) * 4 + 4);
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{200, 200, 200, 200})) << "outside every panel";
    // Source over with a premultiplied source: out = source + video * (255 - 128) / 255. For a
    // video value of 200 the second term is 99.6, rounded to 100, and alpha follows the same
    // formula: 128 + 100 = 228.
    EXPECT_EQ(pixel(1, 1), (std::vector<int>{40 + 100, 20 + 100, 10 + 100, 128 + 100}));
    EXPECT_EQ(pixel(3, 3), pixel(1, 1));
    EXPECT_EQ(pixel(3, 2), (std::vector<int>{200, 200, 200, 200}));
}

}  // namespace
}  // namespace qm::media
