/*
 * Blacks out a 4x3 picture filled with 0x7F through a list of awkward rectangles, then compares
 * pixels and row padding with what should be left after clipping.
 */
#include "media/blackout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::media {
namespace {

TEST(Blackout, ColourBytesInsideTheRectanglesClippedToThePicture) {
    constexpr std::uint32_t kWidth = 4;
    constexpr std::uint32_t kHeight = 3;
    constexpr std::size_t kStride = kWidth * 4 + 8;  // padded rows stay as they are
    std::vector<std::uint8_t> pixels(kStride * kHeight, 0x7F);
    // After clipping, the first keeps only pixel (0, 0) and the second only (3, 2); a zero or
    // negative width covers nothing.
    const BlackoutRect rects[] = {{-2, -1, 3, 2}, {3, 2, 10, 10}, {1, 1, 0, 5}, {2, 1, -3, 1}};
    black_out(pixels.data(), kStride, kWidth, kHeight, rects);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const bool black = (x == 0 && y == 0) || (x == 3 && y == 2);
            const std::uint8_t* p = pixels.data() + y * kStride + x * 4;
            EXPECT_EQ(p[0], black ? 0 : 0x7F) << x << "," << y;
            EXPECT_EQ(p[2], black ? 0 : 0x7F) << x << "," << y;
            // The fourth byte of a pixel keeps its value even inside a rectangle.
            EXPECT_EQ(p[3], 0x7F) << x << "," << y;
        }
        for (std::size_t pad = kWidth * 4; pad < kStride; ++pad) EXPECT_EQ(pixels[y * kStride + pad], 0x7F);
    }
}

}  // namespace
}  // namespace qm::media
