/*
 * Decodes UTF-8 one character at a time, in either direction, and sorts code points into
 * whitespace and word characters. The backward step and the whitespace scan both go through the
 * forward decoder, so they agree on which bytes are well-formed. An ill-formed byte still has
 * length 1, which keeps a scan moving.
 */
#include "portable/diagnostics/text_classes.hpp"

#include <unicode/uchar.h>

namespace qm::portable::diagnostics {

Utf8Char utf8_char_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return {kNoCharacter, 0};
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t cp;
    char32_t least;
    // 0xC0 and 0xC1 are left out because they could only begin an overlong two-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        return {kNoCharacter, 1};
    }
    // Comparing the bytes left, rather than pos + length, cannot overflow, and it keeps the loop
    // below inside the text.
    if (text.size() - pos < length) return {kNoCharacter, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return {kNoCharacter, 1};
        cp = cp << 6 | (b & 0x3F);
    }
    // The bit patterns alone are not enough: E0 80 80 decodes to 0, below the least value 0x800,
    // and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kNoCharacter, 1};
    return {cp, length};
}

Utf8Char utf8_char_before(std::string_view text, std::size_t pos) noexcept {
    if (pos == 0) return {kNoCharacter, 0};
    // A well-formed character is at most four bytes long; try the longest start that ends exactly at pos.
    for (std::size_t back = std::min<std::size_t>(4, pos); back >= 2; --back) {
        const auto c = utf8_char_at(text, pos - back);
        if (c.code_point != kNoCharacter && c.length == back) return c;
    }
    const auto last = static_cast<unsigned char>(text[pos - 1]);
    // No longer character ends here, so the last byte stands alone: ASCII as itself, anything else
    // as ill-formed.
    return {last < 0x80 ? char32_t{last} : kNoCharacter, 1};
}

bool is_unicode_whitespace(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    if (c == kNoCharacter) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (c == kNoCharacter) return false;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::size_t find_whitespace(std::string_view text, std::size_t from) noexcept {
    std::size_t pos = from;
    while (pos < text.size()) {
        const auto c = utf8_char_at(text, pos);
        if (is_unicode_whitespace(c.code_point)) return pos;
        pos += c.length;
    }
    return text.size();
}

}  // namespace qm::portable::diagnostics
