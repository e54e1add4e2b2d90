#pragma once
// Text for the stage's captions and statistics on cairo with pango: the two text styles (caption: weight
// 600 at 14 DIPs, ellipsized at its end by character when a width is set; body: weight 400 at 12 DIPs), one
// line per paragraph and no wrapping, the language "en-us", grayscale antialiasing, DejaVu Sans. Sizes and
// positions are in DIPs: the caller scales its cairo context from pixels.
//
// Guarantees:
// - Metrics do not depend on the surface the text is drawn on (metrics hinting is off).
// - Everything runs on the calling thread; a TextFonts and its layouts stay on one thread.
//
// Errors (`MediaError`): Hresult "FcInit", "pango_cairo_font_map_new" or "pango_font_map_create_context" (code 0)
// when pango cannot be set up; a layout that cannot be made is none.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "media/error.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

namespace qm::media {

inline constexpr const char* kOverlayFontFamily = "DejaVu Sans";

enum class TextStyle : std::uint8_t { Caption, Body };

struct TextSize {
    float width{0};
    float height{0};
};

struct Rgba {
    double r, g, b, a;
};

class TextLayout {
  public:
    explicit TextLayout(PangoLayout* layout) : layout_(layout) {}
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // The widest the text may be drawn (a caption is ellipsized to it); negative: no limit.
    void set_max_width(float dips);
    // The logical extents (0 × 0 when pango gives none).
    TextSize size() const;
    // Draws the text with its top left at (x, y) in the context's user space.
    void draw(cairo_t* cr, double x, double y, const Rgba& colour) const;

  private:
    PangoLayout* layout_;
};

class TextFonts {
  public:
    static std::expected<std::unique_ptr<TextFonts>, MediaError> create();
    ~TextFonts();
    TextFonts(const TextFonts&) = delete;
    TextFonts& operator=(const TextFonts&) = delete;

    // A layout of UTF-8 text in a style; none when pango refuses it.
    std::unique_ptr<TextLayout> layout(std::string_view text, TextStyle style);

  private:
    TextFonts() = default;
    PangoFontMap* font_map_{nullptr};
    PangoContext* context_{nullptr};
    PangoFontDescription* caption_{nullptr};
    PangoFontDescription* body_{nullptr};
};

}  // namespace qm::media
