#include "media/playback/present_geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::media {
namespace {

TEST(PresentGeometryTest, TileRectanglesInPixels) {
    struct Row {
        LayoutEntry entry;
        std::uint32_t w, h;
        PixelRect rect;
    };
    const std::vector<Row> rows{
        {{0, 0, 1, 1, 1, 0, true}, 1920, 1080, {0, 0, 1920, 1080}},
        // Halves go away from zero: 0.5 × 101 = 50.5 → 51.
        {{0.5F, 0, 0.5F, 0.5F, 1, 0, true}, 101, 51, {51, 0, 50, 26}},
        {{0, 0.5F, 1, 0.5F, 1, 0, true}, 101, 51, {0, 26, 101, 25}},
        // Past the back buffer: clipped.
        {{0.75F, 0.75F, 2, 2, 1, 0, true}, 100, 100, {75, 75, 25, 25}},
        {{-0.5F, -0.5F, 1, 1, 1, 0, true}, 100, 100, {0, 0, 50, 50}},
        // Narrower than one pixel: empty, not drawn.
        {{0.1F, 0, 0.001F, 1, 1, 0, true}, 100, 100, {10, 0, 0, 100}},
        {{0, 0, 1, 1, 1, 0, true}, 0, 0, {0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tile_pixel_rect(r.entry, r.w, r.h), r.rect)
            << r.entry.x << ' ' << r.entry.y << " on " << r.w << 'x' << r.h;
    }
    EXPECT_FALSE(tile_pixel_rect({0.1F, 0, 0.001F, 1, 1, 0, true}, 100, 100).drawable());
}

TEST(PresentGeometryTest, AspectFit) {
    struct Row {
        PixelRect rect;
        std::uint32_t pw, ph;
        PixelRect fitted;
    };
    const std::vector<Row> rows{
        // 562.5 rows round to 563, leaving 437 black rows: floor(218.5) above the picture.
        {{0, 0, 1000, 1000}, 1280, 720, {0, 218, 1000, 563}},
        {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
        {{960, 540, 960, 540}, 1920, 1080, {960, 540, 960, 540}},
        // Pillarbox: a 4:3 picture in a 16:9 rectangle, offset kept.
        {{100, 50, 1600, 900}, 640, 480, {100 + 200, 50, 1200, 900}},
        // Nothing to fit: left as it is.
        {{0, 0, 1000, 1000}, 0, 720, {0, 0, 1000, 1000}},
        {{5, 5, 0, 10}, 1280, 720, {5, 5, 0, 10}},
        // Tiny rectangles: the picture keeps at least its rounding, and may round to no rows (not drawn).
        {{0, 0, 1, 1}, 1920, 1080, {0, 0, 1, 1}},
        {{0, 0, 2, 1}, 1920, 1080, {0, 0, 2, 1}},
        {{0, 0, 1, 100}, 1920, 1080, {0, 49, 1, 1}},
        {{0, 0, 1, 100}, 1920, 800, {0, 50, 1, 0}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(aspect_fit(r.rect, r.pw, r.ph), r.fitted)
            << r.pw << 'x' << r.ph << " in " << r.rect.width << 'x' << r.rect.height;
    }
}

TEST(PresentGeometryTest, BackBufferAndClientSizes) {
    EXPECT_EQ(back_buffer_size(0, 0), (BufferSize{1, 1}));
    EXPECT_EQ(back_buffer_size(0, 720), (BufferSize{1, 720}));
    EXPECT_EQ(back_buffer_size(1280, 720), (BufferSize{1280, 720}));
    EXPECT_EQ(clamp_client_dimension(-5), 0U);
    EXPECT_EQ(clamp_client_dimension(16384), 16384U);
    EXPECT_EQ(clamp_client_dimension(16385), 16384U);
}

}  // namespace
}  // namespace qm::media
