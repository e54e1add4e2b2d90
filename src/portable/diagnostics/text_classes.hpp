#pragma once
// The character classes of diagnostics text: Unicode White_Space and word characters (ICU 72, Unicode 15.0),
// and stepping through UTF-8 one character at a time.
//
// Stepping never fails: a byte that does not begin a well-formed sequence counts as a character of its own,
// one byte long, that is neither whitespace nor a word character.

#include <cstddef>
#include <string_view>

namespace qm::portable::diagnostics {

inline constexpr char32_t kNoCharacter = 0xFFFFFFFF;

struct Utf8Char {
    char32_t code_point;  // kNoCharacter for an ill-formed byte
    std::size_t length;   // 1 to 4; 0 only at the end of the text
};

// The character starting at `pos` (`pos` < text.size()), or {kNoCharacter, 0} at the end.
Utf8Char utf8_char_at(std::string_view text, std::size_t pos) noexcept;

// The character that ends at `pos`, or {kNoCharacter, 0} when `pos` is 0.
Utf8Char utf8_char_before(std::string_view text, std::size_t pos) noexcept;

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c) noexcept;

// Alphabetic, or a number (general categories Nd, Nl, No), or "_".
bool is_word_char(char32_t c) noexcept;

// The position of the first whitespace character at or after `from`, or text.size().
std::size_t find_whitespace(std::string_view text, std::size_t from) noexcept;

}  // namespace qm::portable::diagnostics
