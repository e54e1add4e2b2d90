#pragma once
// The few Unicode services the text cleaning needs, over UTF-8 (ICU 72, Unicode 15.0 underneath).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::proto::text {

// Stands for one byte that does not begin a well-formed UTF-8 sequence.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

struct DecodedChar {
    char32_t value;     // the code point, or kIllFormed
    std::size_t begin;  // byte offsets into the text
    std::size_t end;
};

// Decodes the character that starts at byte `at` (at < text.size()); an ill-formed sequence yields
// kIllFormed and covers the bytes that ICU treats as one maximal ill-formed subpart.
DecodedChar decode_at(std::string_view text, std::size_t at) noexcept;

void append_utf8(std::string& out, char32_t c);

// Canonical composition (NFC) of well-formed UTF-8.
std::string to_nfc(std::string_view text);

// The full compatibility decomposition (NFKD) of `c` when it is exactly one code point; otherwise nothing
// (returned as kIllFormed).
char32_t single_nfkd(char32_t c) noexcept;

// Walks the extended grapheme cluster boundaries after the start of `text`, as byte offsets, and calls
// `accept(offset)` for each until it answers false.
template <class Accept>
void for_each_grapheme_boundary(std::string_view text, Accept&& accept);

// Implementation detail of for_each_grapheme_boundary: a type-erased callback.
void walk_grapheme_boundaries(std::string_view text, bool (*step)(void*, std::size_t), void* state);

template <class Accept>
void for_each_grapheme_boundary(std::string_view text, Accept&& accept) {
    using Callback = std::remove_reference_t<Accept>;
    walk_grapheme_boundaries(
        text, [](void* state, std::size_t offset) { return (*static_cast<Callback*>(state))(offset); },
        static_cast<void*>(&accept));
}

}  // namespace qm::proto::text
