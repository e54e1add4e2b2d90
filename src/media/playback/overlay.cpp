/*
 * Keeps laid-out caption and statistics texts per tile and paints them on an ARGB32 image surface.
 * Adding, removing and updating tiles set dirty flags; build compares the tile rectangles,
 * generation and size with those it last saw, makes the surface anew when needed and draws if the
 * redraw rule allows. Drawing also collects the panels' pixel rectangles, which belong to the same
 * pixels and change together with them. The state has no lock, so calls on one renderer must not
 * run at the same time.
 */
#include "media/playback/overlay.hpp"

#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "media/linux/pango_text.hpp"
#include "media/playback/caption_text.hpp"

namespace qm::media {

namespace {

constexpr float kMaxLayoutExtent = 8192.0F;
constexpr std::uint64_t kStatsRedrawUs = 250'000;
constexpr double kRadius = 8.0;
constexpr Rgba kBackground{38 / 255.0, 42 / 255.0, 51 / 255.0, 0.88};
constexpr Rgba kPrimary{232 / 255.0, 234 / 255.0, 240 / 255.0, 1.0};
constexpr Rgba kSecondary{154 / 255.0, 161 / 255.0, 176 / 255.0, 1.0};

void rounded_rect(cairo_t* cr, double left, double top, double right, double bottom, const Rgba& colour) {
    // The radius is held to half the shorter side, so the corner arcs of a small panel do not
    // cross.
    const double r = std::min({kRadius, (right - left) / 2, (bottom - top) / 2});
    // A new sub-path keeps cairo from joining the first arc to an earlier current point. The
    // straight sides come from the lines cairo_arc itself adds between one arc and the next.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - r, top + r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, right - r, bottom - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, left + r, bottom - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, left + r, top + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
    cairo_fill(cr);
}

// Without antialiasing the clip has a hard edge at pixel borders and leaves no half-covered
// pixels. A clip can only shrink the one in force, so callers wrap this in cairo_save and
// cairo_restore.
void aliased_clip(cairo_t* cr, double x, double y, double w, double h) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
}

// The comparisons are strict, so rectangles that merely touch do not overlap: x 0 with width 10
// and x 10 stay apart.
bool overlaps(const PixelRect& a, const PixelRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

// Goes line by line and takes the first usable value: a line with the key but a bad number does
// not end the search. The key must stand at the very start of its line.
float dpi_from_resources(std::string_view resources) {
    std::size_t at = 0;
    while (at < resources.size()) {
        // The last line may lack a newline; find then returns npos, which min turns into the end
        // of the text.
        const std::size_t end = std::min(resources.find('\n', at), resources.size());
        std::string_view line = resources.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view kKey = "Xft.dpi:";
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        float dpi = 0;
        // from_chars ignores the locale and stops at the first character that is not part of the
        // number, so text after the value does no harm.
        const auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), dpi);
        if (error == std::errc{} && std::isfinite(dpi) && dpi > 0) return dpi;
    }
    return 96.0F;
}

// Given rectangles that do not overlap one another, keeps them so. The search restarts after each
// merge because the grown rectangle may now reach one already passed. With spans 0-10 and 20-30 on
// the same rows, adding 5-25 grows to 0-25, then to 0-30. It ends because every merge removes an
// element.
void merge_panel_rect(std::vector<PixelRect>& rects, PixelRect rect) {
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = rects.begin(); it != rects.end(); ++it) {
            if (!overlaps(*it, rect)) continue;
            const std::uint32_t left = std::min(it->x, rect.x), top = std::min(it->y, rect.y);
            const std::uint32_t right = std::max(it->x + it->width, rect.x + rect.width);
            const std::uint32_t bottom = std::max(it->y + it->height, rect.y + rect.height);
            rect = PixelRect{left, top, right - left, bottom - top};
            rects.erase(it);
            merged = true;
            // The erase has invalidated the iterator, so the scan cannot go on from here.
            break;
        }
    }
    rects.push_back(rect);
}

CaptionForm caption_form(float tile_width, float tile_height, float wide_width, float narrow_width) {
    // 32 is 8 DIPs of margin outside the panel and 8 of padding inside it, on both sides. The wide
    // form also needs 24 DIPs for the name: a 200 DIP tile has 168, so a wide text of 150 needs
    // 174 and gives way to the narrow one.
    const float avail = tile_width - 32;
    if ((narrow_width > avail && wide_width + 24 > avail) || tile_height < 32) return CaptionForm::None;
    return avail >= wide_width + 24 ? CaptionForm::Wide : CaptionForm::Narrow;
}

bool overlay_redraw_due(bool dirty, bool stats_dirty, bool drawn_once, std::uint64_t last_draw_us,
                        std::uint64_t now_us) {
    if (stats_dirty) {
        // A clock reading before the last draw counts as not due. A refused redraw loses nothing,
        // since build leaves the flag set for a later call.
        return !drawn_once || dirty || (now_us >= last_draw_us && now_us - last_draw_us >= kStatsRedrawUs);
    }
    return dirty;
}

struct OverlayRenderer::Entry {
    TileId tile{0};
    std::string stats_text;
    std::unique_ptr<TextLayout> name_layout, wide_layout, narrow_layout, stats_layout;
    TextSize wide, narrow, stats;
    // NaN equals nothing, so the first wide draw is sure to measure the name.
    float name_limit{std::numeric_limits<float>::quiet_NaN()};
    float name_width{0};
};

// A dpi of 0, below 0 or NaN becomes 96, because draw divides by it.
OverlayRenderer::OverlayRenderer(std::unique_ptr<TextFonts> fonts, float dpi)
    : fonts_(std::move(fonts)), dpi_(dpi > 0 ? dpi : 96.0F) {
    entries_.reserve(16);
    stats_text_.reserve(384);
}

// The surface is a plain C handle and needs freeing by hand. entries_ is declared after fonts_, so
// the layouts are destroyed before the fonts that made them.
OverlayRenderer::~OverlayRenderer() {
    drop_target();
}

OverlayRenderer::Entry* OverlayRenderer::find(TileId tile) {
    for (auto& entry : entries_) {
        if (entry->tile == tile) return entry.get();
    }
    return nullptr;
}

// The old entry goes before the new layouts are made, so if one of them fails the tile is left
// without a caption. The wide and narrow sizes are measured once here, as each draw needs them to
// choose the form. Statistics start empty, also for a tile added again.
void OverlayRenderer::add_tile(TileId tile, std::string_view name, std::uint64_t short_id) {
    if (!available()) return;
    remove_tile(tile);
    const CaptionTexts texts = caption_texts(name, short_id);
    auto entry = std::make_unique<Entry>();
    entry->tile = tile;
    entry->name_layout = fonts_->layout(texts.name, TextStyle::Caption);
    entry->wide_layout = fonts_->layout(texts.wide, TextStyle::Caption);
    entry->narrow_layout = fonts_->layout(texts.narrow, TextStyle::Body);
    if (!entry->name_layout || !entry->wide_layout || !entry->narrow_layout) return;
    // A provisional width; the first wide draw sets the one that fits the tile.
    entry->name_layout->set_max_width(kMaxLayoutExtent);
    entry->wide = entry->wide_layout->size();
    entry->narrow = entry->narrow_layout->size();
    entry->stats_text.reserve(384);
    entries_.push_back(std::move(entry));
    dirty_ = true;
}

void OverlayRenderer::remove_tile(TileId tile) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->tile == tile; });
    if (it == entries_.end()) return;
    entries_.erase(it);
    dirty_ = true;
}

bool OverlayRenderer::update_stats(TileId tile, const TileStats& stats) {
    Entry* entry = available() ? find(tile) : nullptr;
    if (!entry) return false;
    // Formatted into a buffer shared by all tiles, so that an unchanged text costs no layout.
    format_stats_text(stats, stats_text_);
    if (stats_text_ == entry->stats_text) return false;
    entry->stats_text.assign(stats_text_);
    // The old layout goes even while statistics are hidden. set_stats_visible then finds it
    // missing and lays out the text kept here, so hidden updates cost no text layout.
    entry->stats_layout.reset();
    if (!stats_visible_) return false;
    entry->stats_layout = fonts_->layout(entry->stats_text, TextStyle::Body);
    if (entry->stats_layout) entry->stats = entry->stats_layout->size();
    // Not dirty_, which would bypass the 250 ms limit.
    stats_dirty_ = true;
    return true;
}

void OverlayRenderer::set_stats_visible(bool visible) {
    if (!available()) return;
    if (visible != stats_visible_) dirty_ = true;
    stats_visible_ = visible;
    if (!visible) return;
    for (auto& entry : entries_) {
        if (entry->stats_layout || entry->stats_text.empty()) continue;
        entry->stats_layout = fonts_->layout(entry->stats_text, TextStyle::Body);
        if (entry->stats_layout) entry->stats = entry->stats_layout->size();
    }
}

// Forgetting the generation makes the next build create a surface even if nothing else changed,
// and dirty_ has it drawn at once. The panel rectangles go too, since the pixels they describe no
// longer exist.
void OverlayRenderer::drop_target() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    built_generation_.reset();
    panel_rects_.clear();
    dirty_ = true;
}

// The pointer lasts as long as the surface, so it has to be fetched again after a build or
// drop_target.
const std::uint8_t* OverlayRenderer::pixels() const {
    return surface_ ? cairo_image_surface_get_data(surface_) : nullptr;
}

std::uint32_t OverlayRenderer::stride() const {
    return surface_ ? static_cast<std::uint32_t>(cairo_image_surface_get_stride(surface_)) : 0;
}

void OverlayRenderer::build(std::span<const OverlayTileRect> tiles, std::uint32_t width, std::uint32_t height,
                            std::uint64_t generation, std::uint64_t now_us) {
    if (!available()) return;
    const std::span<const OverlayTileRect> kept = tiles.first(std::min<std::size_t>(tiles.size(), 16));
    // The order counts in this comparison: the same tiles in another order are drawn again.
    if (!std::equal(kept.begin(), kept.end(), tile_rects_.begin(), tile_rects_.end())) {
        tile_rects_.assign(kept.begin(), kept.end());
        dirty_ = true;
    }
    // dirty_ is left set here, so the next build that has both an entry and a tile redraws at
    // once.
    if (entries_.empty() || tile_rects_.empty()) {
        // Nothing to lay over; what was drawn before no longer applies.
        if (dirty_) panel_rects_.clear();
        return;
    }
    if (built_generation_ != generation || built_width_ != width || built_height_ != height) {
        drop_target();
        // Stored before the surface is made, so a failed creation is not tried again at every
        // present.
        built_generation_ = generation;
        built_width_ = width;
        built_height_ = height;
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                              static_cast<int>(height));
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface_);
            surface_ = nullptr;
        }
    }
    if (!surface_) return;  // until the device or the size changes
    // When no redraw is due, the pixels and panel rectangles of the last draw stay valid together.
    if (!overlay_redraw_due(dirty_, stats_dirty_, drawn_once_, last_draw_us_, now_us)) return;
    draw(tile_rects_);
    drawn_once_ = true;
    last_draw_us_ = now_us;
    ++draws_;
}

void OverlayRenderer::draw(std::span<const OverlayTileRect> tiles) {
    panel_rects_.clear();
    cairo_t* cr = cairo_create(surface_);
    // The panels are translucent, so without clearing they would pile up and darken with each
    // redraw.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // At 144 dpi s is 2/3 and the scale 1.5: a tile 300 pixels wide is laid out as 200 DIPs.
    const double s = 96.0 / dpi_;
    cairo_scale(cr, 1 / s, 1 / s);  // user space in DIPs
    for (const OverlayTileRect& tile : tiles) {
        Entry* entry = find(tile.tile);
        if (!entry) continue;
        const double x = tile.rect.x * s, y = tile.rect.y * s, w = tile.rect.width * s,
                     h = tile.rect.height * s;
        const CaptionForm form = caption_form(static_cast<float>(w), static_cast<float>(h), entry->wide.width,
                                              entry->narrow.width);
        if (form == CaptionForm::None) continue;
        cairo_save(cr);
        // Keeps everything below inside the tile, so a statistics panel larger than the tile is
        // cut at its edge.
        aliased_clip(cr, x, y, w, h);
        const double left = x + 8, top = y + 8;
        double right = left, bottom = top;
        if (form == CaptionForm::Wide) {
            const float avail = static_cast<float>(w) - 32;
            // The name gets what the wide text leaves. In a tile of 300 DIPs with a wide text of
            // 100, avail is 268 and the limit 168, so the panel ends at most 8 DIPs before the
            // tile's edge.
            const float limit = std::max(avail - entry->wide.width, 24.0F);
            // Setting the width and measuring happen only when the limit changed, not at every
            // redraw.
            if (!(limit == entry->name_limit)) {
                entry->name_layout->set_max_width(limit);
                entry->name_limit = limit;
                entry->name_width = std::min(entry->name_layout->size().width, limit);
            }
            right = left + entry->wide.width + entry->name_width + 16;
            bottom = top + entry->wide.height + 8;
            rounded_rect(cr, left, top, right, bottom, kBackground);
            if (entry->name_width > 0) {
                cairo_save(cr);
                // Stops the name from painting over the wide text that begins right after it.
                aliased_clip(cr, left + 8, top, entry->name_width, bottom - top);
                entry->name_layout->draw(cr, left + 8, top + 4, kPrimary);
                cairo_restore(cr);
            }
            entry->wide_layout->draw(cr, left + 8 + entry->name_width, top + 4, kPrimary);
        } else {
            right = left + entry->narrow.width + 16;
            bottom = top + entry->narrow.height + 8;
            rounded_rect(cr, left, top, right, bottom, kBackground);
            entry->narrow_layout->draw(cr, left + 8, top + 4, kPrimary);
        }
        if (stats_visible_ && entry->stats_layout) {
            // bottom is still the caption's lower edge here: 4 DIPs of gap and 8 of padding put
            // the text at bottom + 12. It moves to the statistics' edge only after that draw.
            const double stats_top = bottom + 4;
            const double stats_right = left + entry->stats.width + 16;
            const double stats_bottom = stats_top + entry->stats.height + 16;
            rounded_rect(cr, left, stats_top, stats_right, stats_bottom, kBackground);
            entry->stats_layout->draw(cr, left + 8, bottom + 12, kSecondary);
            right = std::max(right, stats_right);
            bottom = stats_bottom;
        }
        cairo_restore(cr);
        // The panels' bounds in pixels, a pixel wider all round, within the tile and the surface.
        const double px_left = std::max({std::floor(left / s - 1), double(tile.rect.x), 0.0});
        const double px_top = std::max({std::floor(top / s - 1), double(tile.rect.y), 0.0});
        const double px_right =
            std::min({std::ceil(right / s + 1), double(tile.rect.x + tile.rect.width), double(built_width_)});
        const double px_bottom = std::min(
            {std::ceil(bottom / s + 1), double(tile.rect.y + tile.rect.height), double(built_height_)});
        // Skips panels clamped away to less than a pixel. It also keeps the casts valid, as the
        // left and top are at least 0 and the differences positive.
        if (px_right - px_left >= 1 && px_bottom - px_top >= 1) {
            merge_panel_rect(panel_rects_, PixelRect{static_cast<std::uint32_t>(px_left),
                                                     static_cast<std::uint32_t>(px_top),
                                                     static_cast<std::uint32_t>(px_right - px_left),
                                                     static_cast<std::uint32_t>(px_bottom - px_top)});
        }
    }
    // The status has to be read before the context is destroyed. cairo keeps the first error, so
    // one check covers all the drawing above.
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    // Completes pending drawing before the pixels are read directly through pixels().
    cairo_surface_flush(surface_);
    if (ok) {
        dirty_ = false;
        stats_dirty_ = false;
    } else {
        // Made again at the next build.
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
        built_generation_.reset();
        panel_rects_.clear();
        dirty_ = true;
    }
}

}  // namespace qm::media
