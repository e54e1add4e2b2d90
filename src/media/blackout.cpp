/*
 * Clips each rectangle to the picture, then zeroes the first three bytes of its four-byte pixels
 * row by row.
 */
#include "media/blackout.hpp"

#include <algorithm>

namespace qm::media {

void black_out(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
               std::span<const BlackoutRect> rects) {
    for (const auto& rect : rects) {
        const std::int64_t left = std::max<std::int64_t>(0, rect.x);
        const std::int64_t top = std::max<std::int64_t>(0, rect.y);
        // Summed in 64 bits because x + width can exceed 32. A rectangle at x = -10 of width 30
        // covers columns 0 to 19; a negative width counts as 0 and covers nothing.
        const std::int64_t right =
            std::min<std::int64_t>(width, std::int64_t{rect.x} + std::max(0, rect.width));
        const std::int64_t bottom =
            std::min<std::int64_t>(height, std::int64_t{rect.y} + std::max(0, rect.height));
        for (std::int64_t y = top; y < bottom; ++y) {
            std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
            for (std::int64_t x = left; x < right; ++x) {
                std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
                p[0] = p[1] = p[2] = 0;
            }
        }
    }
}

}  // namespace qm::media
