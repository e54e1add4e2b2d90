/*
 * Recognises text that imitates a ShortId, mixes scripts or differs from another name just in
 * case. For ShortIds, the text is split into segments, each a character with its trailing marks,
 * and each segment gets a class; strip_short_id_lookalikes then searches the list of classes for a
 * fixed 14-segment shape and erases the matching bytes. Whether a character is a lookalike depends
 * on fold_confusable, which decomposes it and then consults a sorted table. The script check and
 * the case-insensitive comparison use neither segments nor folding and walk the text on their own.
 */
#include "proto/text/spoof.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "proto/text/unicode.hpp"

namespace qm::proto::text {

namespace {

struct Fold {
    char32_t from;
    char to;
};

// Greek capitals, Cyrillic, Cherokee and Armenian letters and Latin small capitals that look like ASCII
// letters and digits; sorted by code point.
constexpr auto kFoldTable = [] {
    // The keys are decomposed code points, because fold_confusable decomposes before it searches.
    // The size must match the number of entries: a spare slot would hold zero at the end and fail
    // the sort check below.
    std::array<Fold, 59> table = {{
        {0x0299, 'B'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'},
        {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'},
        {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03DC, 'F'}, {0x0405, 'S'}, {0x0406, 'I'},
        {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x0417, '3'}, {0x041A, 'K'},
        {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'},
        {0x0425, 'X'}, {0x0427, '4'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x0441, 'c'}, {0x0474, 'V'},
        {0x04AE, 'Y'}, {0x0501, 'd'}, {0x051A, 'Q'}, {0x051C, 'W'}, {0x054D, 'U'}, {0x0555, 'O'},
        {0x13A0, 'D'}, {0x13A2, 'T'}, {0x13AA, 'A'}, {0x13AC, 'E'}, {0x13B7, 'M'}, {0x13BB, 'H'},
        {0x13C3, 'Z'}, {0x13D4, 'W'}, {0x13D9, 'V'}, {0x13DA, 'S'}, {0x13DF, 'C'}, {0x13E2, 'P'},
        {0x13F4, 'B'}, {0x1D00, 'A'}, {0x1D04, 'C'}, {0x1D05, 'D'}, {0x1D07, 'E'},
    }};
    return table;
}();
// fold_confusable finds entries by binary search, which misses them in an unsorted table.
static_assert(std::ranges::is_sorted(kFoldTable, {}, &Fold::from));

// Characters outside General_Category Pd that separate like a hyphen.
constexpr std::array<char32_t, 4> kDashLike = {0x30FC, 0x3161, 0x4E00, 0xFF70};

// Word covers what breaks the shape: letters and numbers that are not lookalikes, and white space.
// A lowercase "g" is a Word, while "f" is a Lookalike.
enum class SegmentClass : std::uint8_t { Lookalike = 0, Separator = 1, Word = 2 };

struct Segment {
    std::size_t begin;
    std::size_t end;
    SegmentClass cls;
};

bool is_mark(char32_t c) noexcept {
    if (c == kIllFormed) return false;
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK;
}

SegmentClass classify(char32_t c) noexcept {
    if (c == kIllFormed) return SegmentClass::Separator;
    // Comes before the tests below, which would otherwise class ASCII digits and capitals as Word.
    if (is_short_id_lookalike(c)) return SegmentClass::Lookalike;
    const auto u = static_cast<UChar32>(c);
    const auto category = u_charType(u);
    // The characters in kDashLike are letters to Unicode, so they must be caught before the
    // alphabetic test makes them Words.
    if (category == U_DASH_PUNCTUATION || std::ranges::find(kDashLike, c) != kDashLike.end()) {
        return SegmentClass::Separator;
    }
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
        category == U_LETTER_NUMBER || category == U_OTHER_NUMBER ||
        u_hasBinaryProperty(u, UCHAR_WHITE_SPACE)) {
        return SegmentClass::Word;
    }
    return SegmentClass::Separator;
}

std::vector<Segment> segments_of(std::string_view text) {
    std::vector<Segment> segments;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedChar ch = decode_at(text, at);
        at = ch.end;
        // A mark joins the segment before it, so accents spread over a lookalike run neither break
        // the shape nor survive its removal. A mark at the very start of the text has nothing to
        // join and is classified by itself.
        if (!segments.empty() && is_mark(ch.value)) {
            Segment& last = segments.back();
            last.end = ch.end;
            // A Word carrying a mark can pass for a separator, for instance a space with a
            // combining stroke. Lookalikes keep their class.
            if (last.cls == SegmentClass::Word) last.cls = SegmentClass::Separator;
            continue;
        }
        segments.push_back({ch.begin, ch.end, classify(ch.value)});
    }
    return segments;
}

// Four lookalikes, a separator, four, a separator and four make 14 segments, with the separators
// at indexes 4 and 9.
constexpr std::array<SegmentClass, 14> kShortIdShape = [] {
    std::array<SegmentClass, 14> shape{};
    shape.fill(SegmentClass::Lookalike);
    shape[4] = SegmentClass::Separator;
    shape[9] = SegmentClass::Separator;
    return shape;
}();

bool is_script_free(UScriptCode script) noexcept {
    return script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN;
}

// The full lowercase mapping of one code point, appended to `out`; an ill-formed byte stays itself.
void append_lowercase(std::vector<char32_t>& out, char32_t c) {
    if (c == kIllFormed || c < 0x80) {
        out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return;
    }
    // One code point takes at most two UTF-16 units.
    UChar source[2];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    // The mapping can yield more than one code point: U+0130 becomes "i" and U+0307. A result that
    // did not fit would set a failure status, and the code point would then be kept unchanged.
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // The root locale, one code point at a time: no language rules and no context such as the final sigma.
    const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) {
        out.push_back(c);
        return;
    }
    for (std::int32_t i = 0; i < length;) {
        UChar32 mapped;
        U16_NEXT(lowered, i, length, mapped);
        out.push_back(static_cast<char32_t>(mapped));
    }
}

std::vector<char32_t> lowercase_sequence(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const DecodedChar ch = decode_at(text, at);
        at = ch.end;
        // Each ill-formed byte keeps its own identity so that two different damaged texts never match.
        if (ch.value == kIllFormed) {
            for (std::size_t i = ch.begin; i < ch.end; ++i) {
                // Code points end at 0x10FFFF, so these values cannot equal a real character: byte
                // 0xFF becomes 0x1100FF and byte 0xFE becomes 0x1100FE.
                out.push_back(0x110000 + static_cast<std::uint8_t>(text[i]));
            }
            continue;
        }
        append_lowercase(out, ch.value);
    }
    return out;
}

}  // namespace

char32_t fold_confusable(char32_t c) noexcept {
    const char32_t decomposed = single_nfkd(c);
    if (decomposed == kIllFormed) return c;
    const auto* entry = std::ranges::lower_bound(kFoldTable, decomposed, {}, &Fold::from);
    if (entry != kFoldTable.end() && entry->from == decomposed) return static_cast<char32_t>(entry->to);
    // Without a table entry the decomposed form is the answer, which is how full-width and
    // mathematical letters reach ASCII with no entries of their own.
    return decomposed;
}

bool is_short_id_lookalike(char32_t c) noexcept {
    const char32_t folded = fold_confusable(c);
    return (folded >= '0' && folded <= '9') || (folded >= 'A' && folded <= 'Z') ||
           (folded >= 'a' && folded <= 'f');
}

// Removal can join the text on both sides into a new run. ABCD-EF1234-5678-9ABCGH-JKLM first loses
// 1234-5678-9ABC, which leaves ABCD-EFGH-JKLM, and the next round removes that too. Segments hold
// byte offsets that an erase makes stale, so they are rebuilt each round. The loop ends because
// every erase shortens the text.
void strip_short_id_lookalikes(std::string& text) {
    while (true) {
        const std::vector<Segment> segments = segments_of(text);
        if (segments.size() < kShortIdShape.size()) return;
        const auto found = std::ranges::search(segments, kShortIdShape, {}, &Segment::cls);
        if (found.empty()) return;
        const std::size_t begin = found.front().begin;
        const std::size_t end = found.back().end;
        text.erase(begin, end - begin);
    }
}

bool has_mixed_scripts(std::string_view text) noexcept {
    bool have_first = false;
    UScriptCode first = USCRIPT_COMMON;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedChar ch = decode_at(text, at);
        at = ch.end;
        if (ch.value == kIllFormed) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(ch.value), &status);
        if (U_FAILURE(status) || is_script_free(script)) continue;
        // The first real script becomes the reference, and one character of another script settles
        // the answer. No pairs are exempt, so Han beside Hiragana counts as mixed.
        if (!have_first) {
            first = script;
            have_first = true;
        } else if (script != first) {
            return true;
        }
    }
    return false;
}

bool eq_ignoring_case(std::string_view a, std::string_view b) {
    // Identical bytes need no mapping, which spares building the two sequences.
    if (a == b) return true;
    return lowercase_sequence(a) == lowercase_sequence(b);
}

}  // namespace qm::proto::text
