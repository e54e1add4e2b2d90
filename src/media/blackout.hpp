#pragma once
// Blacking out rectangles of a captured BGRA picture: the windows kept out of our own captures.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::media {

// A rectangle in the picture's coordinates; parts outside the picture are ignored.
struct BlackoutRect {
    std::int32_t x{0};
    std::int32_t y{0};
    std::int32_t width{0};
    std::int32_t height{0};
};

// Sets the colour bytes of every pixel inside the rectangles to 0 and leaves the fourth byte as it is.
void black_out(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
               std::span<const BlackoutRect> rects);

}  // namespace qm::media
