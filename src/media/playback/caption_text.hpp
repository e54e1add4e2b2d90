#pragma once
// The texts that name a tile's streamer: the display name as the caption shows it, cleaned of the
// characters that hide, reorder or fake text, and the stage window's title. Pure.
//
// Guarantees:
// - The cleaned name is well-formed UTF-8 of at most 128 bytes, cut before the first character that would
//   not fit; control, format, bidirectional, invisible-filler, variation-selector and tag characters are
//   removed, and so are ill-formed bytes.
// - The title puts the cleaned name between the directional isolates U+2068 and U+2069, so a name cannot
//   reorder or escape into the short id beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::media {

inline constexpr std::size_t kMaxCaptionNameBytes = 128;

// True for the characters a displayed name loses.
[[nodiscard]] bool is_removed_from_names(char32_t c);

[[nodiscard]] std::string clean_display_name(std::string_view name);

struct TitleTile {
    std::string_view name;  // the name as received
    std::uint64_t short_id{0};
};

// A tile caption's two forms beside the name: the wide one " · " + short id (+ " ⚠ mixed script"), and the
// narrow one, short id (+ " ⚠"), shown alone when the wide one does not fit. `name` is the name as received.
struct CaptionTexts {
    std::string name;  // cleaned
    std::string wide;
    std::string narrow;
};
[[nodiscard]] CaptionTexts caption_texts(std::string_view name, std::uint64_t short_id);

// "Quillmere", or for the one visible tile: ⁨name⁩ · short id, and " ⚠ mixed script" when the name as
// received mixes writing systems.
[[nodiscard]] std::string stage_title(const std::optional<TitleTile>& single_visible_tile);

}  // namespace qm::media
