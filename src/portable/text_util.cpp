/*
 * Decodes text with ICU's macros and rebuilds it in another form. Lower-casing and the confusable
 * comparison share one path: for_each_code_point yields code points, lower_one expands each to its
 * mapping, and the caller collects the result as UTF-8 or UTF-32. The hexadecimal and ASCII
 * helpers work on single bytes and need none of that.
 */
#include "portable/text_util.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "proto/text/spoof.hpp"
#include "proto/utf8.hpp"

namespace qm::portable {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Calls fn(code point) for every code point of `text`; ill-formed bytes give U+FFFD each.
template <class F>
void for_each_code_point(std::string_view text, F&& fn) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past what it read, so the loop has no step of its own; a negative c
        // marks an ill-formed sequence.
        U8_NEXT(s, i, length, c);
        fn(c < 0 ? static_cast<char32_t>(0xFFFD) : static_cast<char32_t>(c));
    }
}

void append_utf8(std::string& out, char32_t c) {
    char buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    // U8_APPEND sets error for a value that has no UTF-8 form, such as a surrogate, and U+FFFD is
    // written instead.
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, static_cast<UChar32>(c), error);
    if (error) {
        out += kReplacement;
        return;
    }
    out.append(buffer, static_cast<std::size_t>(n));
}

// The full lower-case mapping of one code point (one to three code points).
template <class F>
void lower_one(char32_t c, F&& fn) {
    UChar in[2];
    std::int32_t in_length = 0;
    U16_APPEND_UNSAFE(in, in_length, static_cast<UChar32>(c));
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t out_length = u_strToLower(out, 8, in, in_length, "", &status);
    // Eight units leave room for three code points of two units each; if the mapping fails or
    // needs more, the code point passes through unchanged.
    if (U_FAILURE(status) || out_length > 8) {
        fn(c);
        return;
    }
    std::int32_t i = 0;
    while (i < out_length) {
        UChar32 lowered;
        U16_NEXT(out, i, out_length, lowered);
        fn(static_cast<char32_t>(lowered));
    }
}

std::u32string confusable_fold(std::string_view text) {
    std::u32string out;
    for_each_code_point(text, [&](char32_t c) {
        lower_one(proto::text::fold_confusable(c), [&](char32_t l) { out.push_back(l); });
    });
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto bad = proto::first_invalid_utf8(bytes);
        if (!bad) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, *bad);
        out += kReplacement;
        // Only the one bad byte is dropped and decoding resumes right after it: a, 0xFF, b gives
        // a, U+FFFD, b.
        bytes.remove_prefix(*bad + 1);
    }
    return out;
}

std::string encode_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // For 0xA7 the two indexes are 10 and 7, which gives "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string lowercase_per_code_point(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t c) { lower_one(c, [&](char32_t l) { append_utf8(out, l); }); });
    return out;
}

bool is_confusable_with(std::string_view a, std::string_view b) { return confusable_fold(a) == confusable_fold(b); }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z move, by the 32 between A (65) and a (97); the bytes of non-ASCII letters
        // must match exactly.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace qm::portable
