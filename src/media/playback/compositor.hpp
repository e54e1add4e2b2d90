#pragma once
// The stage's compositor on the CPU: the visible tiles' pictures drawn into a BGRA back buffer with
// libswscale, each fitted into its layout rectangle with its aspect kept (bilinear, BT.709 limited range in,
// full-range RGB out), over opaque black. Pictures come as three 4:2:0 planes or as NV12.
//
// Guarantees:
// - The whole buffer is written every time: opaque black wherever no picture lands, and the visible entries
//   in ascending z (a later entry above an earlier one of equal z); a tile without a picture stays black.
// - A scaler is kept per tile and made again only when the picture's or the rectangle's size changes.
// - Nothing is drawn outside the buffer, whatever the layout says.

#include <cstdint>
#include <functional>
#include <map>
#include <span>

#include "media/playback/layout.hpp"
#include "media/playback/present_geometry.hpp"
#include "media/playback/tile_records.hpp"

struct SwsContext;

namespace qm::media {

struct BgraTarget {
    std::uint8_t* pixels{nullptr};
    std::uint32_t stride{0};  // bytes per row
    std::uint32_t width{0};
    std::uint32_t height{0};
};

// Lays a premultiplied BGRA overlay of the target's size "over" the target inside `rects` only (each clipped
// to the target): out = overlay + target × (1 − overlay alpha).
void blend_over(const BgraTarget& target, const std::uint8_t* overlay, std::uint32_t overlay_stride,
                std::span<const PixelRect> rects);

class Compositor {
  public:
    Compositor() = default;
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // `picture_of` gives a tile's current picture, or null.
    void compose(const BgraTarget& target, std::span<const LayoutEntry> layout,
                 const std::function<const PictureImage*(TileId)>& picture_of);
    // Forgets a removed tile's scaler.
    void forget(TileId tile);

  private:
    struct Scaler {
        SwsContext* context{nullptr};
        std::uint32_t source_width{0}, source_height{0}, width{0}, height{0};
        PictureLayout source_layout{PictureLayout::Yuv420p};
    };
    SwsContext* scaler_for(TileId tile, const PictureImage& picture, std::uint32_t width,
                           std::uint32_t height);
    std::map<TileId, Scaler> scalers_;
};

}  // namespace qm::media
