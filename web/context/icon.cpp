/*
 * Decodes a small PNG with zlib and turns it into the pixel layout a window icon needs. The chunks
 * are walked to collect the header and compressed data, which is inflated, unfiltered row by row
 * and stored as blue-green-red-alpha; a second step settles the alpha and swaps blue and red. The
 * two steps report failures as text, and the loader that chains them reduces these to an empty
 * result.
 */
#include "web/context/icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::web {
namespace {

// The caller must have four readable bytes at `p`. Each is widened to unsigned before shifting, so
// a high first byte cannot reach a sign bit: 00 00 01 00 gives 256.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Picks the neighbour closest to a + b - c, ties going to a, then b. With a = 10, b = 20, c = 12
// the estimate is 18, the distances are 8, 2 and 6, and b wins. The estimate can leave the byte
// range, hence int.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// The icon is at most this large: anything bigger is not our committed icon.
constexpr std::uint32_t kMaxIconSide = 256;

}  // namespace

std::expected<RgbaImage, std::string> icon_to_rgba(IconBitmaps bitmaps) {
    if (bitmaps.bgra.empty()) return std::unexpected(std::string("monochrome icons are not supported"));
    // A negative side wraps to a huge count here, but the side checks come first in the condition
    // below and reject it before the count is used.
    const std::size_t pixels =
        static_cast<std::size_t>(bitmaps.width) * static_cast<std::size_t>(bitmaps.height);
    if (bitmaps.width < 1 || bitmaps.height < 1 || bitmaps.bgra.size() != pixels * 4 ||
        (!bitmaps.mask.empty() && bitmaps.mask.size() != pixels)) {
        return std::unexpected(std::string("icon bitmap sizes differ"));
    }
    std::vector<std::uint8_t>& px = bitmaps.bgra;
    bool any_alpha = false;
    // One non-zero alpha byte is enough to keep the bitmap's own alpha and ignore the mask. With
    // neither alpha nor mask, the image stays fully transparent.
    for (std::size_t i = 0; i < pixels; ++i) any_alpha = any_alpha || px[i * 4 + 3] != 0;
    if (!any_alpha && !bitmaps.mask.empty()) {
        for (std::size_t i = 0; i < pixels; ++i) px[i * 4 + 3] = bitmaps.mask[i] == 0 ? 255 : 0;
    }
    for (std::size_t i = 0; i < pixels; ++i) std::swap(px[i * 4], px[i * 4 + 2]);
    return RgbaImage{bitmaps.width, bitmaps.height, std::move(px)};
}

std::expected<IconBitmaps, std::string> read_png_bitmaps(std::span<const std::uint8_t> png) {
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
        return std::unexpected(std::string("png signature"));
    }
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<std::uint8_t> compressed;
    bool have_header = false;
    std::size_t at = 8;
    // Each chunk carries 12 bytes around its data: length, type and checksum, four each.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = read_be32(&png[at]);
        // The loop condition keeps this subtraction from wrapping. With 40 bytes left, a length up
        // to 28 passes.
        if (length > png.size() - at - 12) return std::unexpected(std::string("png data"));
        const std::uint8_t* type = &png[at + 4];
        const std::uint8_t* data = &png[at + 8];
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13) return std::unexpected(std::string("png IHDR"));
            width = read_be32(data);
            height = read_be32(data + 4);
            const std::uint8_t depth = data[8], colour = data[9], interlace = data[12];
            // Bounding the sides before anything is allocated from them keeps the inflated buffer
            // to at most (256 × 4 + 1) × 256 = 262400 bytes.
            if (width < 1 || height < 1 || width > kMaxIconSide || height > kMaxIconSide)
                return std::unexpected(std::string("png IHDR"));
            if (depth != 8 || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 ||
                interlace != 0)
                return std::unexpected(std::string("png format"));
            channels = colour == 6 ? 4 : 3;
            have_header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The data chunks are pieces of a single zlib stream, so they are joined in file order
            // and inflated together.
            compressed.insert(compressed.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + length;
    }
    if (!have_header) return std::unexpected(std::string("png IHDR"));
    const std::size_t stride = static_cast<std::size_t>(width) * channels;
    // Each row starts with one filter byte. A 32 × 32 RGBA image has a stride of 128, so 129 × 32
    // = 4128 bytes here and 4096 once unfiltered.
    std::vector<std::uint8_t> raw((stride + 1) * height);
    uLongf raw_size = raw.size();
    // A stream too long for the buffer makes zlib fail, while a shorter one succeeds and is caught
    // by the size comparison.
    if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
        raw_size != raw.size()) {
        return std::unexpected(std::string("png data"));
    }
    std::vector<std::uint8_t> plain(stride * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &plain[y * stride];
        const std::uint8_t* up = y > 0 ? &plain[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours come from rows already restored, not from the filtered input, so rows and
            // bytes must be processed in order. Left means the same channel one pixel back;
            // neighbours outside the image count as 0.
            const int a = x >= static_cast<std::size_t>(channels) ? out[x - channels] : 0;
            const int b = up ? up[x] : 0;
            const int c = (up && x >= static_cast<std::size_t>(channels)) ? up[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 0:
                    predicted = 0;
                    break;
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth(a, b, c);
                    break;
                default:
                    return std::unexpected(std::string("png filter"));
            }
            // The sum wraps modulo 256, as PNG filtering requires: 200 + 100 is stored as 44.
            out[x] = static_cast<std::uint8_t>(in[x] + predicted);
        }
    }
    IconBitmaps bitmaps{static_cast<int>(width), static_cast<int>(height), {}, {}};
    bitmaps.bgra.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        const std::uint8_t* p = &plain[i * channels];
        bitmaps.bgra[i * 4 + 0] = p[2];
        bitmaps.bgra[i * 4 + 1] = p[1];
        bitmaps.bgra[i * 4 + 2] = p[0];
        // An image without alpha is made opaque here, since no mask is filled in for the later
        // step to use.
        bitmaps.bgra[i * 4 + 3] = channels == 4 ? p[3] : 255;
    }
    return bitmaps;
}

std::optional<RgbaImage> load_default_window_icon(std::span<const std::uint8_t> png) {
    auto bitmaps = read_png_bitmaps(png);
    if (!bitmaps) return std::nullopt;
    auto image = icon_to_rgba(std::move(*bitmaps));
    if (!image) return std::nullopt;
    return std::move(*image);
}

}  // namespace qm::web
