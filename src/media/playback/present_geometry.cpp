/*
 * Turns fractional layout rectangles into whole pixels and centres a picture inside the result,
 * holding no state. Float coordinates become integers through `clipped_edge`, whose limit also
 * keeps the unsigned subtractions in `aspect_fit` from wrapping.
 */
#include "media/playback/present_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qm::media {

namespace {

// Nearest whole number, halves away from zero, clipped to [0, limit]; NaN lands on 0.
std::uint32_t clipped_edge(float v, std::uint32_t limit) {
    const float r = std::round(v);
    // Written as a negated test so that NaN, which fails every comparison, returns 0 with the
    // negatives. Both range checks come before the cast, since converting an out-of-range float to
    // an integer is undefined.
    if (!(r > 0.0F)) return 0;
    if (r >= static_cast<float>(limit)) return limit;
    return static_cast<std::uint32_t>(r);
}

std::uint32_t nearest_within(float v, std::uint32_t limit) {
    return clipped_edge(v, limit);
}

}  // namespace

PixelRect tile_pixel_rect(const LayoutEntry& entry, std::uint32_t buffer_width, std::uint32_t buffer_height) {
    const auto fw = static_cast<float>(buffer_width);
    const auto fh = static_cast<float>(buffer_height);
    const std::uint32_t left = clipped_edge(entry.x * fw, buffer_width);
    // Rounding edges rather than widths makes neighbours meet: on 101 pixels, halves share the
    // edge 50.5, rounded to 51, and get widths 51 and 50.
    const std::uint32_t right = clipped_edge((entry.x + entry.w) * fw, buffer_width);
    const std::uint32_t top = clipped_edge(entry.y * fh, buffer_height);
    const std::uint32_t bottom = clipped_edge((entry.y + entry.h) * fh, buffer_height);
    return PixelRect{left, top, right > left ? right - left : 0, bottom > top ? bottom - top : 0};
}

PixelRect aspect_fit(PixelRect rect, std::uint32_t picture_width, std::uint32_t picture_height) {
    if (picture_width == 0 || picture_height == 0 || !rect.drawable()) return rect;
    // The smaller ratio lets both sides fit: 1920 × 1080 in 800 × 600 scales by about 0.417 to 800
    // × 450, placed 75 down.
    const float scale = std::min(static_cast<float>(rect.width) / static_cast<float>(picture_width),
                                 static_cast<float>(rect.height) / static_cast<float>(picture_height));
    const std::uint32_t drawn_width = nearest_within(static_cast<float>(picture_width) * scale, rect.width);
    const std::uint32_t drawn_height =
        nearest_within(static_cast<float>(picture_height) * scale, rect.height);
    return PixelRect{rect.x + (rect.width - drawn_width) / 2, rect.y + (rect.height - drawn_height) / 2,
                     drawn_width, drawn_height};
}

BufferSize back_buffer_size(std::uint32_t client_width, std::uint32_t client_height) {
    return BufferSize{std::max<std::uint32_t>(client_width, 1), std::max<std::uint32_t>(client_height, 1)};
}

// Clamping in 64 bits turns a negative dimension into 0 before the narrowing could make it huge.
std::uint32_t clamp_client_dimension(std::int64_t dimension) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(dimension, 0, kMaxStageDimension));
}

}  // namespace qm::media
