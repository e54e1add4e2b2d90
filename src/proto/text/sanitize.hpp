#pragma once
// Every display name that comes from a peer, the page or a data file passes sanitize_display_text before it
// is shown, stored or sent: invisible and control characters go, the text is normalised to NFC, white space
// collapses, stacked marks are limited, ShortId imitations are removed, and the result is cut to at most 32
// grapheme clusters and a byte limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/writer.hpp"

namespace qm::proto::text {

// The byte limit of a cleaned name: 64 bytes for names in tickets and tree messages, 126 for hello names.
enum class NameLimit : std::uint8_t { Bytes64, Bytes126 };

constexpr std::size_t name_limit_bytes(NameLimit limit) noexcept {
    return limit == NameLimit::Bytes64 ? 64 : 126;
}

inline constexpr std::size_t kMaxNameGraphemes = 32;
inline constexpr std::size_t kMaxNameInputBytes = 256;  // input beyond this is cut before any work
inline constexpr std::string_view kDefaultViewerName = "Viewer";

// The cleaned name, or nothing when no visible character remains. The input should be UTF-8; ill-formed
// bytes are dropped like control characters.
std::optional<std::string> sanitize_display_text(std::string_view text, NameLimit limit);

// One cleaning pass with the given byte limit; possibly empty.
std::string clean_display_text_pass(std::string_view text, std::size_t byte_limit);

// The longest prefix of at most 32 extended grapheme clusters and at most `byte_limit` bytes.
std::string_view truncate_graphemes(std::string_view text, std::size_t byte_limit);

// The number of extended grapheme clusters of `text`, counting no further than `stop_after`.
std::size_t count_graphemes(std::string_view text, std::size_t stop_after = SIZE_MAX);

// The cleaned name with the 126-byte limit, or "Viewer" when nothing remains.
std::string display_name_or_viewer(std::string_view text);

// One length byte and the name cleaned with the 64-byte limit; length 0 when there is no name or nothing
// remains of it.
template <class Buffer>
void write_name_field(BasicByteWriter<Buffer>& out, std::optional<std::string_view> name) {
    std::optional<std::string> cleaned;
    if (name) cleaned = sanitize_display_text(*name, NameLimit::Bytes64);
    if (!cleaned) {
        out.put_u8(0);
        return;
    }
    out.put_u8(static_cast<std::uint8_t>(cleaned->size()));
    out.put_bytes({reinterpret_cast<const std::uint8_t*>(cleaned->data()), cleaned->size()});
}

}  // namespace qm::proto::text
