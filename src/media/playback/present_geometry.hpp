#pragma once
// Where the compositor draws a tile: its layout rectangle in back-buffer pixels and the picture fitted inside
// it with its aspect kept; the back buffers' own size and the client size the window reports. Pure.
// (A decoded picture comes at its cropped size, so nothing of a decoder's padded surface is ever drawn.)
//
// Guarantees:
// - Pixel edges are the fractions times the back-buffer size taken to the nearest whole number (halves away
//   from zero), then clipped to the back buffer; a rectangle past it is cut, never wrapped or negative.
// - The fitted picture never exceeds its rectangle and sits centred, rounded down, within it; the rest of
//   the rectangle stays black.
// - The back buffers are at least 1 × 1 whatever the client size; a 0 × 0 client keeps its size so that
//   nothing is drawn until a resize.

#include <cstdint>

#include "media/playback/layout.hpp"

namespace qm::media {

struct PixelRect {
    std::uint32_t x{0};
    std::uint32_t y{0};
    std::uint32_t width{0};
    std::uint32_t height{0};

    [[nodiscard]] bool drawable() const { return width >= 1 && height >= 1; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct BufferSize {
    std::uint32_t width{1};
    std::uint32_t height{1};

    friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

// The largest client size the stage draws at; bigger sizes are clamped to it.
inline constexpr std::uint32_t kMaxStageDimension = 16384;

// The layout entry's rectangle on a W × H back buffer (before the aspect fit).
[[nodiscard]] PixelRect tile_pixel_rect(const LayoutEntry& entry, std::uint32_t buffer_width,
                                        std::uint32_t buffer_height);

// A pw × ph picture fitted into `rect`. A picture of no size, or a rectangle under 1 × 1, is left as `rect`.
[[nodiscard]] PixelRect aspect_fit(PixelRect rect, std::uint32_t picture_width, std::uint32_t picture_height);

// The back buffers' size for a client area: max(w, 1) × max(h, 1) (the shared-memory present's buffers).
[[nodiscard]] BufferSize back_buffer_size(std::uint32_t client_width, std::uint32_t client_height);

// A client dimension as the window keeps it and sends it to the presenter: 0 to 16384.
[[nodiscard]] std::uint32_t clamp_client_dimension(std::int64_t dimension);

}  // namespace qm::media
