/*
 * Cleans a display name by running a chain of rewrites over UTF-8 text and repeating the chain
 * until a pass changes nothing, three passes at most. sanitize_display_text first cuts the input
 * to 256 bytes, which bounds the work of everything after it. The character-wise steps share one
 * decoding loop and each builds a new string. Their order matters: ill-formed bytes go first, so
 * that normalisation and the later category tests see well-formed text. A name with nothing left
 * becomes nullopt, or the default viewer name in display_name_or_viewer.
 */
#include "proto/text/sanitize.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "proto/text/spoof.hpp"
#include "proto/text/unicode.hpp"

namespace qm::proto::text {

namespace {

constexpr std::size_t kMaxPasses = 3;
constexpr std::size_t kMaxMarksInARow = 2;

// Invisible or blank characters outside the dropped categories that would let a name look empty or
// hide its real length.
constexpr std::array<char32_t, 8> kInvisible = {0x034F, 0x115F, 0x1160, 0x2800,
                                                0x3164, 0xFFA0, 0xFFFC, 0xFFFD};

// Dot-like characters that could stand in for a ShortId's separators or hide word breaks.
constexpr std::array<char32_t, 16> kDotLike = {0x00B7, 0x0387, 0x1427, 0x16EB, 0x2022, 0x2024,
                                               0x2027, 0x2219, 0x22C5, 0x2981, 0x2E31, 0x2E33,
                                               0x30FB, 0xA78F, 0xFF65, 0x10101};

bool is_dropped(char32_t c) noexcept {
    // Tested first because kIllFormed is not a code point and has no category to look up.
    if (c == kIllFormed) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        // Tab and line feed are control characters, so they vanish instead of turning into a
        // space: "a", tab, "b" cleans to "ab".
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            break;
    }
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;  // variation selectors
    return std::ranges::find(kInvisible, c) != kInvisible.end();
}

bool is_space(char32_t c) noexcept {
    return c == U' ' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Spacing marks (category Mc) do not count here, so limit_mark_runs keeps them and restarts its
// count after one.
bool is_mark(char32_t c) noexcept {
    const auto category = u_charType(static_cast<UChar32>(c));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK;
}

// Rebuilds `text` character by character; `map` appends what becomes of each character.
template <class Map>
std::string rewrite(std::string_view text, Map&& map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const DecodedChar ch = decode_at(text, at);
        at = ch.end;
        map(out, ch);
    }
    return out;
}

std::string drop_invisible(std::string_view text) {
    return rewrite(text, [&](std::string& out, const DecodedChar& ch) {
        if (!is_dropped(ch.value)) out.append(text.substr(ch.begin, ch.end - ch.begin));
    });
}

std::string dots_to_spaces(std::string_view text) {
    return rewrite(text, [&](std::string& out, const DecodedChar& ch) {
        if (std::ranges::find(kDotLike, ch.value) != kDotLike.end()) {
            out.push_back(' ');
        } else {
            out.append(text.substr(ch.begin, ch.end - ch.begin));
        }
    });
}

// A run of space separators of any kind becomes one ASCII space, so trim_spaces can look for that
// character alone.
std::string collapse_spaces(std::string_view text) {
    bool in_space_run = false;
    return rewrite(text, [&](std::string& out, const DecodedChar& ch) {
        const bool space = is_space(ch.value);
        if (!space) {
            out.append(text.substr(ch.begin, ch.end - ch.begin));
        } else if (!in_space_run) {
            out.push_back(' ');
        }
        in_space_run = space;
    });
}

std::string limit_mark_runs(std::string_view text) {
    std::size_t marks_in_row = 0;
    return rewrite(text, [&](std::string& out, const DecodedChar& ch) {
        // The count restarts at each character that is not a mark: a letter followed by four marks
        // keeps the first two.
        marks_in_row = is_mark(ch.value) ? marks_in_row + 1 : 0;
        if (marks_in_row <= kMaxMarksInARow) out.append(text.substr(ch.begin, ch.end - ch.begin));
    });
}

std::string_view trim_spaces(std::string_view text) noexcept {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Cuts the input at 256 bytes, moving back to the start of a character cut in two.
std::string_view cut_input(std::string_view text) noexcept {
    if (text.size() <= kMaxNameInputBytes) return text;
    std::size_t cut = kMaxNameInputBytes;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character. A three-byte character at bytes 255 to 257 moves the cut from 256 to 255. Three
    // steps are enough because a UTF-8 character has at most three continuation bytes, and the
    // bound also ends the loop on ill-formed input.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return text.substr(0, cut);
}

}  // namespace

std::string clean_display_text_pass(std::string_view text, std::size_t byte_limit) {
    std::string cleaned = to_nfc(drop_invisible(text));
    // Dots must become spaces before the ShortId removal. A middle dot counts there as a
    // separator, so in the other order ABCD·EFGH·JKLM would be deleted whole instead of staying as
    // three words.
    cleaned = dots_to_spaces(cleaned);
    strip_short_id_lookalikes(cleaned);
    cleaned = collapse_spaces(cleaned);
    cleaned = limit_mark_runs(cleaned);
    // Trimming follows truncation because the cut can leave a space at the end.
    return to_nfc(trim_spaces(truncate_graphemes(cleaned, byte_limit)));
}

std::string_view truncate_graphemes(std::string_view text, std::size_t byte_limit) {
    std::size_t accepted = 0;
    std::size_t clusters = 0;
    for_each_grapheme_boundary(text, [&](std::size_t boundary) {
        // A cluster is taken whole or not at all. With a limit of 64 and boundaries at 60 and 67,
        // the result is 60 bytes; if the first cluster is already too long, the result is empty.
        if (clusters == kMaxNameGraphemes || boundary > byte_limit) return false;
        accepted = boundary;
        ++clusters;
        return true;
    });
    return text.substr(0, accepted);
}

std::size_t count_graphemes(std::string_view text, std::size_t stop_after) {
    std::size_t clusters = 0;
    for_each_grapheme_boundary(text, [&](std::size_t) { return ++clusters < stop_after; });
    return clusters;
}

std::optional<std::string> sanitize_display_text(std::string_view text, NameLimit limit) {
    const std::size_t byte_limit = name_limit_bytes(limit);
    std::string cleaned = clean_display_text_pass(cut_input(text), byte_limit);
    // One step can make work for an earlier one. In ABCD, space, space with a combining stroke,
    // EFGH-JKLM, the two spaces hide the ShortId shape; collapsing them leaves a single separator,
    // and the next pass removes the run.
    for (std::size_t pass = 1; pass < kMaxPasses; ++pass) {
        std::string again = clean_display_text_pass(cleaned, byte_limit);
        if (again == cleaned) break;
        cleaned = std::move(again);
    }
    // The last pass's closing normalisation can lengthen a text (NFC expands a few characters).
    if (cleaned.size() > byte_limit || count_graphemes(cleaned, kMaxNameGraphemes + 1) > kMaxNameGraphemes) {
        cleaned = std::string(truncate_graphemes(cleaned, byte_limit));
    }
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::string display_name_or_viewer(std::string_view text) {
    auto cleaned = sanitize_display_text(text, NameLimit::Bytes126);
    return cleaned ? std::move(*cleaned) : std::string(kDefaultViewerName);
}

}  // namespace qm::proto::text
