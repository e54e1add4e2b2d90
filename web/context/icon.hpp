#pragma once
// The default window icon: a committed 32 × 32 PNG, read into the red-green-blue-alpha pixels that the shell
// hands to gtk_window_set_default_icon.
//
// The conversion keeps the icon rule of the application's icon resource as a pure step over a pixel
// buffer: the colour bitmap arrives as 32-bit blue-green-red-alpha pixels; when no pixel has a non-zero alpha
// byte, the alpha comes from the mask (mask pixel 0: opaque, anything else: transparent); then blue and red
// swap places.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::web {

struct RgbaImage {
    int width{0};
    int height{0};
    std::vector<std::uint8_t> pixels;  // width × height × 4 bytes, rows top to bottom, no padding
};

// The icon's colour bitmap and, optionally, its mask (one byte a pixel, 0 where the icon is opaque).
struct IconBitmaps {
    int width{0};
    int height{0};
    std::vector<std::uint8_t> bgra;  // empty: a monochrome icon
    std::vector<std::uint8_t> mask;  // empty: no mask
};

// Errors: "monochrome icons are not supported" (no colour bitmap); "icon bitmap sizes differ" (a colour
// bitmap or mask of another size than width × height).
std::expected<RgbaImage, std::string> icon_to_rgba(IconBitmaps bitmaps);

// The colour bitmap of a PNG (8-bit RGB or RGBA, not interlaced), as blue-green-red-alpha. Errors name what
// was wrong ("png signature", "png IHDR", "png format", "png data", "png filter").
std::expected<IconBitmaps, std::string> read_png_bitmaps(std::span<const std::uint8_t> png);

// The committed icon's PNG bytes.
std::span<const std::uint8_t> app_icon_png();

// The default window icon: the committed PNG read and converted; none when any step fails.
std::optional<RgbaImage> load_default_window_icon(std::span<const std::uint8_t> png);

}  // namespace qm::web
