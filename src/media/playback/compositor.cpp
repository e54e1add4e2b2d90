/*
 * Draws tile pictures into a BGRA buffer in two phases, and lays a premultiplied overlay on top
 * through a separate function. Composing first settles which visible tiles have a picture, a
 * drawable rectangle and a scaler, then blackens the pixels those rectangles leave free, then
 * scales the pictures in from lowest to highest. The scalers are raw libswscale contexts owned by
 * the per-tile map, so each removal from it or replacement in it must free the old context. The
 * overlay function keeps no state and reads the target's pixels, so it has to run after composing.
 */
#include "media/playback/compositor.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/playback/present_geometry.hpp"

namespace qm::media {

// Overlay and target share one coordinate system: a rectangle picks the same pixels in both, each
// with its own stride. A null overlay leaves the target untouched, and a rectangle that starts
// beyond the right or bottom edge gives an empty loop.
void blend_over(const BgraTarget& target, const std::uint8_t* overlay, std::uint32_t overlay_stride,
                std::span<const PixelRect> rects) {
    if (!overlay) return;
    for (const PixelRect& rect : rects) {
        const std::uint32_t right = std::min(target.width, rect.x + rect.width);
        const std::uint32_t bottom = std::min(target.height, rect.y + rect.height);
        for (std::uint32_t y = rect.y; y < bottom; ++y) {
            std::uint8_t* out = target.pixels + std::size_t{y} * target.stride;
            const std::uint8_t* in = overlay + std::size_t{y} * overlay_stride;
            for (std::uint32_t x = rect.x; x < right; ++x) {
                const std::uint8_t* src = in + std::size_t{x} * 4;
                std::uint8_t* dst = out + std::size_t{x} * 4;
                const std::uint32_t alpha = src[3];
                if (alpha == 0) continue;
                const std::uint32_t keep = 255 - alpha;
                for (int c = 0; c < 4; ++c) {
                    // x / 255 rounded, for x up to 255 × 255.
                    const std::uint32_t scaled = dst[c] * keep + 128;
                    // With alpha 128 and a target byte of 200, keep is 127 and scaled is 25528;
                    // adding 99 and shifting gives 100, the rounded 25400 / 255. Premultiplied
                    // colour is at most alpha, here 128, so the sum cannot pass 255. The alpha
                    // channel takes the same path, so an opaque target stays opaque.
                    dst[c] = static_cast<std::uint8_t>(src[c] + ((scaled + (scaled >> 8)) >> 8));
                }
            }
        }
    }
}

Compositor::~Compositor() {
    for (auto& [tile, scaler] : scalers_) sws_freeContext(scaler.context);
}

// The context is freed before the erase because the map entry holds only a raw pointer. A tile
// that never had a scaler is ignored.
void Compositor::forget(TileId tile) {
    auto found = scalers_.find(tile);
    if (found == scalers_.end()) return;
    sws_freeContext(found->second.context);
    scalers_.erase(found);
}

// Returns the tile's cached scaler while source size, source layout and output size all match, and
// otherwise builds a new one. The map keeps ownership, so callers must not free the result.
SwsContext* Compositor::scaler_for(TileId tile, const PictureImage& picture, std::uint32_t width,
                                   std::uint32_t height) {
    Scaler& s = scalers_[tile];
    if (s.context && s.source_width == picture.width && s.source_height == picture.height &&
        s.source_layout == picture.layout && s.width == width && s.height == height) {
        return s.context;
    }
    // Freeing a null context does nothing, which covers a new tile. Clearing the entry before the
    // rebuild means a failed build leaves a null context, so the next call tries again.
    sws_freeContext(s.context);
    s = Scaler{};
    s.context =
        sws_getContext(picture.width, picture.height,
                       picture.layout == PictureLayout::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                       static_cast<int>(width),
                       static_cast<int>(height), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.context) return nullptr;
    // The matrix has to be set explicitly, since libswscale otherwise converts with BT.601
    // coefficients and the colours would shift.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Limited range in, full range out; brightness 0, contrast and saturation 1 (16.16).
    sws_setColorspaceDetails(s.context, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    s.source_width = picture.width;
    s.source_height = picture.height;
    s.source_layout = picture.layout;
    s.width = width;
    s.height = height;
    return s.context;
}

void Compositor::compose(const BgraTarget& target, std::span<const LayoutEntry> layout,
                         const std::function<const PictureImage*(TileId)>& picture_of) {
    std::vector<const LayoutEntry*> order;
    order.reserve(layout.size());
    for (const auto& entry : layout) {
        if (entry.visible) order.push_back(&entry);
    }
    // Sorting pointers leaves the caller's layout alone, and the stable sort keeps layout order
    // among entries of equal z.
    std::stable_sort(order.begin(), order.end(),
                     [](const LayoutEntry* a, const LayoutEntry* b) { return a->z < b->z; });
    struct Draw {
        PixelRect rect;
        SwsContext* scaler;
        const PictureImage* picture;
    };
    // The draws are collected before a pixel is written, because the black fill must know the
    // final rectangles. An entry without a scaler is left out here, so its area turns black
    // instead of keeping old content.
    std::vector<Draw> draws;
    draws.reserve(order.size());
    for (const LayoutEntry* entry : order) {
        const PictureImage* picture = picture_of(entry->tile);
        if (!picture || picture->width == 0 || picture->height == 0) continue;
        const PixelRect rect =
            aspect_fit(tile_pixel_rect(*entry, target.width, target.height), picture->width, picture->height);
        if (!rect.drawable()) continue;
        SwsContext* scaler = scaler_for(entry->tile, *picture, rect.width, rect.height);
        if (scaler) draws.push_back({rect, scaler, picture});
    }
    // Opaque black wherever no picture lands (the pictures are opaque, so what they cover needs no clear).
    constexpr std::uint32_t kBlack = 0xFF000000U;  // B, G, R 0 and alpha 255, little-endian
    std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
    for (std::uint32_t y = 0; y < target.height; ++y) {
        covered.clear();
        for (const Draw& d : draws) {
            if (y >= d.rect.y && y < d.rect.y + d.rect.height)
                covered.emplace_back(d.rect.x, d.rect.x + d.rect.width);
        }
        std::sort(covered.begin(), covered.end());
        auto* row = reinterpret_cast<std::uint32_t*>(target.pixels + std::size_t{y} * target.stride);
        std::uint32_t x = 0;
        // x marks how far the row is already accounted for. In a row 800 wide, spans 0 to 400 and
        // 300 to 640 move x to 400 and then 640, so only 640 to 800 is filled; the max keeps a
        // span nested in an earlier one from moving x back.
        for (const auto& [from, to] : covered) {
            if (from > x) std::fill(row + x, row + from, kBlack);
            x = std::max(x, to);
        }
        if (x < target.width) std::fill(row + x, row + target.width, kBlack);
    }
    for (const Draw& d : draws) {
        std::uint8_t* destination[4] = {
            target.pixels + std::size_t{d.rect.y} * target.stride + std::size_t{d.rect.x} * 4, nullptr,
            nullptr, nullptr};
        const int destination_stride[4] = {static_cast<int>(target.stride), 0, 0, 0};
        sws_scale(d.scaler, d.picture->planes, d.picture->strides, 0, d.picture->height, destination,
                  destination_stride);
    }
}

}  // namespace qm::media
