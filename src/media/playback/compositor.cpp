#include "media/playback/compositor.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/playback/present_geometry.hpp"

namespace qm::media {

Compositor::~Compositor() {
    for (auto& [tile, scaler] : scalers_) sws_freeContext(scaler.context);
}

void Compositor::forget(TileId tile) {
    auto found = scalers_.find(tile);
    if (found == scalers_.end()) return;
    sws_freeContext(found->second.context);
    scalers_.erase(found);
}

SwsContext* Compositor::scaler_for(TileId tile, const PictureImage& picture, std::uint32_t width,
                                   std::uint32_t height) {
    Scaler& s = scalers_[tile];
    if (s.context && s.source_width == picture.width && s.source_height == picture.height &&
        s.width == width && s.height == height) {
        return s.context;
    }
    sws_freeContext(s.context);
    s = Scaler{};
    s.context =
        sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, static_cast<int>(width),
                       static_cast<int>(height), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.context) return nullptr;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Limited range in, full range out; brightness 0, contrast and saturation 1 (16.16).
    sws_setColorspaceDetails(s.context, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    s.source_width = picture.width;
    s.source_height = picture.height;
    s.width = width;
    s.height = height;
    return s.context;
}

void Compositor::compose(const BgraTarget& target, std::span<const LayoutEntry> layout,
                         const std::function<const PictureImage*(TileId)>& picture_of) {
    for (std::uint32_t y = 0; y < target.height; ++y) {
        std::uint8_t* row = target.pixels + std::size_t{y} * target.stride;
        for (std::uint32_t x = 0; x < target.width; ++x) {
            row[4 * x] = 0;
            row[4 * x + 1] = 0;
            row[4 * x + 2] = 0;
            row[4 * x + 3] = 255;
        }
    }
    std::vector<const LayoutEntry*> order;
    order.reserve(layout.size());
    for (const auto& entry : layout) {
        if (entry.visible) order.push_back(&entry);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const LayoutEntry* a, const LayoutEntry* b) { return a->z < b->z; });
    for (const LayoutEntry* entry : order) {
        const PictureImage* picture = picture_of(entry->tile);
        if (!picture || picture->width == 0 || picture->height == 0) continue;
        const PixelRect rect =
            aspect_fit(tile_pixel_rect(*entry, target.width, target.height), picture->width, picture->height);
        if (!rect.drawable()) continue;
        SwsContext* scaler = scaler_for(entry->tile, *picture, rect.width, rect.height);
        if (!scaler) continue;
        std::uint8_t* destination[4] = {
            target.pixels + std::size_t{rect.y} * target.stride + std::size_t{rect.x} * 4, nullptr, nullptr,
            nullptr};
        const int destination_stride[4] = {static_cast<int>(target.stride), 0, 0, 0};
        sws_scale(scaler, picture->planes, picture->strides, 0, picture->height, destination,
                  destination_stride);
    }
}

}  // namespace qm::media
