#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "proto/text/sanitize.hpp"
#include "proto/text/unicode.hpp"

namespace qm::proto::text {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string clean(std::string_view text, NameLimit limit = NameLimit::Bytes64) {
    return sanitize_display_text(text, limit).value_or("<nothing>");
}

TEST(SanitizeDisplayText, CutsToGraphemesAndBytesBeforeTrimming) {
    const std::string letters40 = repeat("a", 40);
    struct Case {
        std::string in;
        std::string out;
        NameLimit limit;
    };
    const Case cases[] = {
        {repeat("x", 300), repeat("x", 32), NameLimit::Bytes64},
        // The cut to 32 clusters comes before the spaces are trimmed.
        {" " + letters40, repeat("a", 31), NameLimit::Bytes64},
        {repeat("\xC3\xA9", 40), repeat("\xC3\xA9", 32), NameLimit::Bytes64},           // 64 bytes
        {repeat("\xE4\xB8\x80", 33), repeat("\xE4\xB8\x80", 21), NameLimit::Bytes64},   // 63 bytes
        {repeat("\xE4\xB8\x80", 33), repeat("\xE4\xB8\x80", 32), NameLimit::Bytes126},  // 96 bytes
        // A four-byte character never splits at the limit.
        {repeat("\xF0\x9F\x98\x80", 20), repeat("\xF0\x9F\x98\x80", 16), NameLimit::Bytes64},
        {repeat("\xF0\x9F\x98\x80", 40), repeat("\xF0\x9F\x98\x80", 31), NameLimit::Bytes126},
        // A cluster of a letter and two marks counts once.
        {repeat("q\xCC\x81\xCC\x82", 40), repeat("q\xCC\x81\xCC\x82", 12), NameLimit::Bytes64},
        {repeat("q\xCC\x81\xCC\x82", 40), repeat("q\xCC\x81\xCC\x82", 25), NameLimit::Bytes126},
    };
    for (const Case& c : cases) EXPECT_EQ(clean(c.in, c.limit), c.out) << c.in;
}

TEST(SanitizeDisplayText, DropsInvisiblesNormalisesAndCollapsesSpace) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ab\xE2\x80\x8B"
         "cd",
         "abcd"},                    // ZERO WIDTH SPACE (Cf)
        {"ab\tcd\nef\r", "abcdef"},  // controls vanish rather than become spaces
        {"ab\xE2\x80\xA8"
         "cd",
         "abcd"},  // LINE SEPARATOR
        {"a\xEE\x80\x80"
         "b",
         "ab"},  // private use
        {"a\xCD\xB8"
         "b",
         "ab"},  // U+0378, unassigned
        {"a\xEF\xB8\x8F"
         "b",
         "ab"},  // VARIATION SELECTOR-16
        {"a\xF3\xA0\x84\x80"
         "b",
         "ab"},  // VARIATION SELECTOR-17
        {"a\xCD\x8F"
         "b",
         "ab"},  // COMBINING GRAPHEME JOINER
        {"a\xEF\xBF\xBD\xEF\xBF\xBC"
         "b",
         "ab"},  // replacement and object replacement characters
        {"a\xE2\xA0\x80"
         "b",
         "ab"},                                     // BRAILLE PATTERN BLANK
        {"one  \xC2\xB7  two", "one two"},          // middle dot between double spaces
        {"one\xE2\x80\xA2two", "one two"},          // bullet
        {"one\xE3\x80\x80\xC2\xA0two", "one two"},  // ideographic and no-break spaces (Zs)
        {"  padded  ", "padded"},
        {std::string("q") + repeat("\xCC\x81", 5), "q\xCC\x81\xCC\x81"},  // marks beyond two in a row go
        {"e\xCC\x81", "\xC3\xA9"},                                        // NFC
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // conjoining jamo compose to a syllable
        {"Alice 7K3M-9QXR-4TZ1", "Alice"},             // the space left behind is trimmed
        {"A\xFF\xFE"
         "B",
         "AB"},  // ill-formed bytes are dropped
    };
    for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(SanitizeDisplayText, GivesNothingWhenNothingVisibleRemains) {
    for (std::string in :
         {std::string(), std::string("   "), std::string("\x01\x02\x7F"),
          repeat("\xE3\x85\xA4", 10),  // HANGUL FILLER
          std::string("\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0"), std::string("7K3M-9QXR-4TZ1")}) {
        EXPECT_FALSE(sanitize_display_text(in, NameLimit::Bytes64).has_value()) << in;
    }
    EXPECT_EQ(display_name_or_viewer(repeat("\xE3\x85\xA4", 3)), "Viewer");
    EXPECT_EQ(display_name_or_viewer("  Bob "), "Bob");
}

TEST(SanitizeDisplayText, InputIsCutAt256BytesOnACharacterBoundary) {
    // 255 spaces, then a two-byte letter that straddles byte 256: the cut moves back before it.
    EXPECT_FALSE(sanitize_display_text(repeat(" ", 255) + "\xC3\xA9", NameLimit::Bytes64).has_value());
    EXPECT_EQ(clean(repeat(" ", 254) + "\xC3\xA9" + "tail"), "\xC3\xA9");
}

TEST(SanitizeDisplayText, CleaningIsStableForOrdinaryNames) {
    for (std::string name :
         {"Alice",
          "Jos\xC3\xA9 Mar\xC3\xAD"
          "a",
          "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "Zo\xC3\xAB & co.", "gamer_42"}) {
        auto once = sanitize_display_text(name, NameLimit::Bytes64);
        ASSERT_TRUE(once.has_value()) << name;
        EXPECT_EQ(*once, name);
        EXPECT_EQ(sanitize_display_text(*once, NameLimit::Bytes64), once);
    }
}

TEST(SanitizeDisplayText, ShortIdShapesGoEvenWithHiddenCharactersInside) {
    EXPECT_EQ(clean("ab12\xE2\x80\x8B-cd34-ef56 x"), "x");  // the zero-width space goes first
    EXPECT_EQ(clean("x ABCD-EFGH-J\xCC\x81\xCC\x81\xCC\x81KMN"), "x");
    // Dot-like characters become spaces before the search, and a space is no separator.
    EXPECT_EQ(clean("ABCD\xC2\xB7"
                    "EFGH\xC2\xB7"
                    "JKMN"),
              "ABCD EFGH JKMN");
}

TEST(WriteNameField, WritesTheCleanedNameOrLengthZero) {
    std::vector<std::uint8_t> out;
    ByteWriter writer(out, 200);
    write_name_field(writer, std::optional<std::string_view>(" Bob\t"));
    write_name_field(writer, std::nullopt);
    write_name_field(writer, std::optional<std::string_view>("\xE3\x85\xA4"));
    write_name_field(writer, std::optional<std::string_view>(repeat("z", 100)));
    std::vector<std::uint8_t> expected(7 + 32, 'z');
    std::ranges::copy(std::initializer_list<std::uint8_t>{3, 'B', 'o', 'b', 0, 0, 32}, expected.begin());
    EXPECT_EQ(out, expected);
}

// The grapheme cluster boundaries of the Unicode 15.0 test file, seen through truncate_graphemes: a byte
// limit that lands on a boundary keeps everything before it; one byte less keeps only the clusters before
// that.
TEST(TruncateGraphemes, MatchesTheUnicode15GraphemeBreakTest) {
    std::ifstream file("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
    ASSERT_TRUE(file.is_open()) << "the unicode-data package provides the test file";
    std::string line;
    std::getline(file, line);
    ASSERT_NE(line.find("15.0.0"), std::string::npos) << line;
    std::size_t checked = 0;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string text;
        std::vector<std::size_t> boundaries;
        bool has_surrogate = false;
        for (std::string field; fields >> field;) {
            if (field == "\xC3\xB7") {  // ÷, a break
                if (!text.empty()) boundaries.push_back(text.size());
            } else if (field != "\xC3\x97") {  // ×, no break; otherwise a code point
                const auto c = static_cast<char32_t>(std::stoul(field, nullptr, 16));
                if (c >= 0xD800 && c <= 0xDFFF)
                    has_surrogate = true;
                else
                    append_utf8(text, c);
            }
        }
        if (text.empty() || has_surrogate) continue;
        std::size_t previous = 0;
        for (std::size_t i = 0; i < boundaries.size() && i < kMaxNameGraphemes; ++i) {
            EXPECT_EQ(truncate_graphemes(text, boundaries[i]).size(), boundaries[i]) << line;
            EXPECT_EQ(truncate_graphemes(text, boundaries[i] - 1).size(), previous) << line;
            previous = boundaries[i];
        }
        EXPECT_EQ(count_graphemes(text), boundaries.size()) << line;
        ++checked;
    }
    EXPECT_GT(checked, 500u);
}

TEST(TruncateGraphemes, StopsAfterThirtyTwoClusters) {
    EXPECT_EQ(truncate_graphemes(repeat("ab", 40), 1000), repeat("ab", 16));
    EXPECT_EQ(truncate_graphemes("\xC3\xA9", 1), "");
    EXPECT_EQ(truncate_graphemes("", 10), "");
    // Emoji with a skin tone and a family joined by ZWJ are one cluster each.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    EXPECT_EQ(truncate_graphemes(family + "x", family.size()), family);
    EXPECT_EQ(truncate_graphemes(family + "x", family.size() - 1), "");
}

}  // namespace
}  // namespace qm::proto::text
