#pragma once
// The stage's overlay: each tile's caption (its streamer's name, the short id and, for a name mixing writing
// systems, a warning) in its top-left corner and, while statistics are shown, the tile's five lines of
// numbers below it. Drawn with cairo and pango on a premultiplied ARGB32 surface of the back buffer's size,
// which the compositor lays "over" the video inside the panels' rectangles only.
//
// Guarantees:
// - The surface is redrawn only when something in it changed; changing statistics redraw it at most every
//   250 ms, a visibility toggle or a tile change at once.
// - A caption never leaves its tile: a tile too narrow for the wide caption gets the narrow one, a tile too
//   narrow for both, or under 32 DIPs high, gets none. The id and the warning are never cut; a long name
//   ends in an ellipsis.
// - Panel rectangles never overlap one another: overlapping ones are merged.
// - Without pango (`unavailable`) every operation does nothing and nothing is drawn.
//
// Units: DIPs are pixels × s with s = 96 / dpi.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/playback/layout.hpp"
#include "media/playback/present_geometry.hpp"
#include "media/playback/tile_stats.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace qm::media {

class TextFonts;
class TextLayout;

// The X resources' "Xft.dpi", or 96 when it is missing, not a number or not positive.
[[nodiscard]] float dpi_from_resources(std::string_view resources);

// Adds `rect` to `rects`, first merging into it (repeatedly) every rectangle it overlaps.
void merge_panel_rect(std::vector<PixelRect>& rects, PixelRect rect);

enum class CaptionForm : std::uint8_t { None, Wide, Narrow };
// Which caption a tile of `tile_width` × `tile_height` DIPs shows, given its texts' widths in DIPs.
[[nodiscard]] CaptionForm caption_form(float tile_width, float tile_height, float wide_width,
                                       float narrow_width);

// Whether the surface is redrawn at a build: at once when something but the statistics changed, for
// statistics at most every 250 ms.
[[nodiscard]] bool overlay_redraw_due(bool dirty, bool stats_dirty, bool drawn_once,
                                      std::uint64_t last_draw_us, std::uint64_t now_us);

struct OverlayTileRect {
    TileId tile{0};
    PixelRect rect;
    friend bool operator==(const OverlayTileRect&, const OverlayTileRect&) = default;
};

class OverlayRenderer {
  public:
    // `fonts` null: the overlay is unavailable.
    OverlayRenderer(std::unique_ptr<TextFonts> fonts, float dpi);
    ~OverlayRenderer();
    OverlayRenderer(const OverlayRenderer&) = delete;
    OverlayRenderer& operator=(const OverlayRenderer&) = delete;

    bool available() const noexcept { return fonts_ != nullptr; }

    // A tile's caption from its name as received; an old entry of the same tile goes first.
    void add_tile(TileId tile, std::string_view name, std::uint64_t short_id);
    void remove_tile(TileId tile);
    // True when the text changed while statistics are shown (the presenter redraws).
    bool update_stats(TileId tile, const TileStats& stats);
    void set_stats_visible(bool visible);
    bool stats_visible() const noexcept { return stats_visible_; }
    // The surface goes (a resize or a device rebuild) and is made again at the next build.
    void drop_target();

    // At a present that draws: `tiles` in draw order (visible, existing, not stopped, at most 16), on a
    // `width` × `height` back buffer of device `generation`.
    void build(std::span<const OverlayTileRect> tiles, std::uint32_t width, std::uint32_t height,
               std::uint64_t generation, std::uint64_t now_us);

    // What the compositor lays over the video: the surface (premultiplied BGRA) and where.
    const std::uint8_t* pixels() const;
    std::uint32_t stride() const;
    const std::vector<PixelRect>& panel_rects() const noexcept { return panel_rects_; }
    // How often the surface was redrawn (for tests of the redraw rule).
    std::uint64_t draws() const noexcept { return draws_; }

  private:
    struct Entry;
    Entry* find(TileId tile);
    void draw(std::span<const OverlayTileRect> tiles);

    std::unique_ptr<TextFonts> fonts_;
    float dpi_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<OverlayTileRect> tile_rects_;
    std::vector<PixelRect> panel_rects_;
    std::string stats_text_;
    bool stats_visible_{false};
    bool dirty_{true};
    bool stats_dirty_{false};
    bool drawn_once_{false};
    std::uint64_t last_draw_us_{0};
    std::uint64_t draws_{0};
    // The target: built for (generation, width, height); the surface is none when making it failed.
    std::optional<std::uint64_t> built_generation_;
    std::uint32_t built_width_{0}, built_height_{0};
    cairo_surface_t* surface_{nullptr};
};

}  // namespace qm::media
