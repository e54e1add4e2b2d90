/*
 * Follows the window icon from PNG bytes to RGBA pixels. The committed icon is checked by colour
 * and shape; small hand-made bitmaps then check icon_to_rgba, which takes four colour bytes per
 * pixel in blue, green, red, alpha order and one mask byte per pixel. Bad input gives an error or
 * no icon.
 */
#include "web/context/icon.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using qm::web::icon_to_rgba;
using qm::web::IconBitmaps;

// i counts pixels, so pixel 1 starts at byte 4. Bytes 1c 1f 26 ff give 0xff1c1f26. Each shifted
// byte is widened first, since a byte promoted to int could reach the sign bit when shifted by 24.
std::uint32_t rgba_word(const std::vector<std::uint8_t>& px, std::size_t i) {
    // As the window manager's icon property holds it: 0xAARRGGBB.
    return (std::uint32_t{px[i * 4 + 3]} << 24) | (std::uint32_t{px[i * 4]} << 16) |
           (std::uint32_t{px[i * 4 + 1]} << 8) | px[i * 4 + 2];
}

TEST(WindowIcon, CommittedIconIsTheWindowColourWithTheAccentDisc) {
    auto icon = qm::web::load_default_window_icon(qm::web::app_icon_png());
    ASSERT_TRUE(icon);
    ASSERT_EQ(icon->width, 32);
    ASSERT_EQ(icon->height, 32);
    ASSERT_EQ(icon->pixels.size(), 32u * 32u * 4u);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < 32 * 32; ++i) colours.insert(rgba_word(icon->pixels, i));
    // Exactly two colours means that the disc has a hard edge with no blended pixels.
    EXPECT_EQ(colours, (std::set<std::uint32_t>{0xff1c1f26, 0xffa9b8f5}));
    EXPECT_EQ(rgba_word(icon->pixels, 0), 0xff1c1f26u);
    EXPECT_EQ(rgba_word(icon->pixels, 16 * 32 + 16), 0xffa9b8f5u);
    // The disc is about 20 pixels across: row 16 from column 6 to 25.
    EXPECT_EQ(rgba_word(icon->pixels, 16 * 32 + 5), 0xff1c1f26u);
    EXPECT_EQ(rgba_word(icon->pixels, 16 * 32 + 6), 0xffa9b8f5u);
    EXPECT_EQ(rgba_word(icon->pixels, 16 * 32 + 25), 0xffa9b8f5u);
    EXPECT_EQ(rgba_word(icon->pixels, 16 * 32 + 26), 0xff1c1f26u);
}

TEST(WindowIcon, BlueAndRedSwapAndAlphaStaysWhenAnyPixelHasIt) {
    // The second pixel has alpha 7, so the alpha bytes count for the whole image: the first pixel
    // keeps its 0 and the mask is ignored.
    IconBitmaps bitmaps{2, 1, {1, 2, 3, 0, 4, 5, 6, 7}, {1, 1}};
    auto image = icon_to_rgba(bitmaps);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 7}));
}

TEST(WindowIcon, FullyTransparentIconTakesItsAlphaFromTheMask) {
    // Every alpha is 0, so the mask decides: 0 becomes 255 (opaque), and both 1 and 255 become 0
    // (transparent).
    IconBitmaps bitmaps{3, 1, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {0, 1, 255}};
    auto image = icon_to_rgba(bitmaps);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0}));
}

TEST(WindowIcon, RefusalsAndUnreadableIconsLeaveNoIcon) {
    // A mask without colour bytes is what counts as monochrome.
    auto mono = icon_to_rgba(IconBitmaps{1, 1, {}, {0}});
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error(), "monochrome icons are not supported");
    // Four pixels need 16 colour bytes and get 4; the next case has two mask bytes for one pixel.
    EXPECT_FALSE(icon_to_rgba(IconBitmaps{2, 2, {1, 2, 3, 4}, {}}));
    EXPECT_FALSE(icon_to_rgba(IconBitmaps{1, 1, {1, 2, 3, 4}, {0, 0}}));

    EXPECT_FALSE(qm::web::load_default_window_icon({}));
    std::vector<std::uint8_t> png(qm::web::app_icon_png().begin(), qm::web::app_icon_png().end());
    // The first half keeps the signature intact, so the refusal has to come from the data after
    // it.
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    EXPECT_FALSE(qm::web::load_default_window_icon(truncated));
    std::vector<std::uint8_t> bad_signature = png;
    bad_signature[1] = 'X';
    EXPECT_EQ(qm::web::read_png_bitmaps(bad_signature).error(), "png signature");
}

}  // namespace
