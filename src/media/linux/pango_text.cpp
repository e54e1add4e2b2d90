/*
 * Wraps pango layouts for drawing on cairo. `TextFonts::create` sets up the font map, the context
 * and the two font descriptions once, and `layout` makes each text object from them. Pango counts
 * in units of 1/PANGO_SCALE, so lengths are multiplied on the way in and divided on the way out.
 */
#include "media/linux/pango_text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

namespace qm::media {

TextLayout::~TextLayout() {
    if (layout_) g_object_unref(layout_);
}

void TextLayout::set_max_width(float dips) {
    // Pango takes -1 as no width; any negative input is mapped to it.
    pango_layout_set_width(layout_, dips < 0 ? -1 : static_cast<int>(dips * PANGO_SCALE));
}

TextSize TextLayout::size() const {
    PangoRectangle logical{};
    pango_layout_get_extents(layout_, nullptr, &logical);
    return TextSize{static_cast<float>(logical.width) / PANGO_SCALE,
                    static_cast<float>(logical.height) / PANGO_SCALE};
}

void TextLayout::draw(cairo_t* cr, double x, double y, const Rgba& colour) const {
    // The save and restore pair keeps the translation and the colour from leaking into the
    // caller's later drawing.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a);
    // Brings the layout in line with the current transformation of `cr`, so it has to follow the
    // translation and come before the drawing.
    pango_cairo_update_layout(cr, layout_);
    pango_cairo_show_layout(cr, layout_);
    cairo_restore(cr);
}

std::expected<std::unique_ptr<TextFonts>, MediaError> TextFonts::create() {
    // The constructor is private, so make_unique cannot be used. From here the object owns
    // whatever has been made, and an early return frees just that part.
    std::unique_ptr<TextFonts> fonts(new TextFonts());
    // Fontconfig loads its configuration here, on this thread, before pango would start it on one of its own:
    // the fonts are ready when the first caption is laid out, and no other thread touches what it loaded.
    if (!FcInit()) return std::unexpected(MediaError::hresult("FcInit", 0));
    fonts->font_map_ = pango_cairo_font_map_new();
    if (!fonts->font_map_) return std::unexpected(MediaError::hresult("pango_cairo_font_map_new", 0));
    fonts->context_ = pango_font_map_create_context(fonts->font_map_);
    if (!fonts->context_) return std::unexpected(MediaError::hresult("pango_font_map_create_context", 0));
    pango_context_set_language(fonts->context_, pango_language_from_string("en-us"));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Unhinted metrics are not rounded to whole pixels, so a measured width holds at other scales.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(fonts->context_, options);
    // The context took its own copy of the options, so they are released here.
    cairo_font_options_destroy(options);
    auto description = [](int weight, double size) {
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family(d, kOverlayFontFamily);
        pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
        pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
        pango_font_description_set_stretch(d, PANGO_STRETCH_NORMAL);
        // An absolute size is in device units, not points, so no screen resolution enters: 14.0
        // becomes 14 * PANGO_SCALE.
        pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
        return d;
    };
    fonts->caption_ = description(600, 14.0);
    fonts->body_ = description(400, 12.0);
    return fonts;
}

// Each member may be null when `create` gave up halfway.
TextFonts::~TextFonts() {
    if (caption_) pango_font_description_free(caption_);
    if (body_) pango_font_description_free(body_);
    if (context_) g_object_unref(context_);
    if (font_map_) g_object_unref(font_map_);
}

std::unique_ptr<TextLayout> TextFonts::layout(std::string_view text, TextStyle style) {
    PangoLayout* layout = pango_layout_new(context_);
    if (!layout) return nullptr;
    pango_layout_set_font_description(layout, style == TextStyle::Caption ? caption_ : body_);
    // The length is passed along because a string_view need not end in a null character.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_width(layout, -1);
    if (style == TextStyle::Caption) {
        // Keeps a caption on one line: line breaks in the text do not start new paragraphs.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        // Has no effect until `set_max_width` gives the layout a width.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    // Hands over the only reference held here; the TextLayout destructor drops it.
    return std::make_unique<TextLayout>(layout);
}

}  // namespace qm::media
