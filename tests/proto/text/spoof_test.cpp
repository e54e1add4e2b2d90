#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <initializer_list>
#include <string>

#include "proto/text/spoof.hpp"

namespace qm::proto::text {
namespace {

// Every expectation here is Unicode 15.0 (ICU 72); another version could move a character between classes.
TEST(UnicodeData, IsVersion15) {
    UVersionInfo version;
    u_getUnicodeVersion(version);
    EXPECT_EQ(version[0], 15);
    EXPECT_EQ(version[1], 0);
}

TEST(FoldConfusable, DecomposesThenUsesTheLookalikeTable) {
    struct Case {
        char32_t in;
        char32_t out;
    };
    const Case cases[] = {
        {0xFF21, 'A'},                       // FULLWIDTH LATIN CAPITAL LETTER A
        {0x2460, '1'},                       // CIRCLED DIGIT ONE
        {0x0417, '3'},                       // CYRILLIC CAPITAL LETTER ZE
        {0x0410, 'A'},                       // CYRILLIC CAPITAL LETTER A
        {0x13AA, 'A'},                       // CHEROKEE LETTER GO
        {0x1D05, 'D'},                       // LATIN LETTER SMALL CAPITAL D
        {0x0441, 'c'},                       // CYRILLIC SMALL LETTER ES
        {0x0555, 'O'},                       // ARMENIAN CAPITAL LETTER OH
        {0x00C9, 0x00C9},                    // E WITH ACUTE decomposes to two characters: no fold
        {0x0419, 0x0419},                    // SHORT I likewise
        {'g', 'g'},       {0x0431, 0x0431},  // CYRILLIC SMALL LETTER BE looks like no ShortId character
        {0x2126, 0x03A9},                    // OHM SIGN decomposes to GREEK OMEGA, which has no entry
    };
    for (const Case& c : cases)
        EXPECT_EQ(fold_confusable(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);
}

// The whole lookalike table, written out the way it is published: each ASCII character with the characters
// that imitate it. None of them decomposes, so each must fold through the table itself.
TEST(FoldConfusable, FoldsEveryLookalikeOfTheTable) {
    struct Row {
        char to;
        std::initializer_list<char32_t> from;
    };
    const Row rows[] = {
        {'A', {0x0391, 0x0410, 0x13AA, 0x1D00}},
        {'B', {0x0299, 0x0392, 0x0412, 0x13F4}},
        {'C', {0x0421, 0x13DF, 0x1D04}},
        {'D', {0x13A0, 0x1D05}},
        {'E', {0x0395, 0x0415, 0x13AC, 0x1D07}},
        {'F', {0x03DC}},
        {'H', {0x0397, 0x041D, 0x13BB}},
        {'I', {0x0399, 0x0406}},
        {'J', {0x0408}},
        {'K', {0x039A, 0x041A}},
        {'M', {0x039C, 0x041C, 0x13B7}},
        {'N', {0x039D}},
        {'O', {0x039F, 0x041E, 0x0555}},
        {'P', {0x03A1, 0x0420, 0x13E2}},
        {'Q', {0x051A}},
        {'S', {0x0405, 0x13DA}},
        {'T', {0x03A4, 0x0422, 0x13A2}},
        {'U', {0x054D}},
        {'V', {0x0474, 0x13D9}},
        {'W', {0x051C, 0x13D4}},
        {'X', {0x03A7, 0x0425}},
        {'Y', {0x03A5, 0x04AE}},
        {'Z', {0x0396, 0x13C3}},
        {'3', {0x0417}},
        {'4', {0x0427}},
        {'a', {0x0430}},
        {'c', {0x0441}},
        {'d', {0x0501}},
        {'e', {0x0435}},
    };
    std::size_t characters = 0;
    for (const Row& row : rows) {
        for (char32_t c : row.from) {
            EXPECT_EQ(fold_confusable(c), static_cast<char32_t>(row.to))
                << std::hex << static_cast<unsigned>(c);
            ++characters;
        }
    }
    EXPECT_EQ(characters, 59u);
}

TEST(IsShortIdLookalike, CoversDigitsCapitalsAndHexLetters) {
    for (char32_t c : {U'0', U'9', U'A', U'Z', U'a', U'f', U'\uFF10', U'\u0430', U'\u0435'}) {
        EXPECT_TRUE(is_short_id_lookalike(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'g', U'z', U'-', U' ', U'\u00E9', U'\u0431'}) {
        EXPECT_FALSE(is_short_id_lookalike(c)) << static_cast<unsigned>(c);
    }
}

std::string stripped(std::string text) {
    strip_short_id_lookalikes(text);
    return text;
}

TEST(StripShortIdLookalikes, RemovesEveryShortIdShapedRun) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Alice 7K3M-9QXR-4TZ1", "Alice "},
        {"7K3M-9QXR-4TZ1 Alice", " Alice"},
        // Cyrillic A, B, E and O in place of Latin letters
        {"Bob \xD0\x90\xD0\x92\xD0\x95\xD0\x9E-1234-5678", "Bob "},
        // full-width digits
        {"x \xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94-ABCD-EFGH", "x "},
        // KATAKANA-HIRAGANA PROLONGED SOUND MARK as the separators
        {"ABCD\xE3\x83\xBC"
         "EFGH\xE3\x83\xBC"
         "JKMN",
         ""},
        {"ab12-cd34-ef56", ""},
        {"ab12-cd34-eg56", "ab12-cd34-eg56"},  // g is a word character
        {"ABCD.EFGH.JKMN", ""},
        {"ABCD\xFF"
         "EFGH\xFF"
         "JKMN",
         ""},  // ill-formed bytes separate like a hyphen
        {"ABCD/EFGH/JKMN", ""},
        {"ABCD EFGH JKMN", "ABCD EFGH JKMN"},  // a space is a word character, not a separator
        {"ABCD-EFGH-JKMN and 1234-5678-9ABC", " and "},
        {"ABCDE-FGHJ-KMNP", "A"},  // the first window that fits
        {"ABC-DEFG-HJKM", "ABC-DEFG-HJKM"},
        {"ABCD-EFGH-JKM", "ABCD-EFGH-JKM"},
        // a lookalike with combining marks stays a lookalike
        {"A\xCC\x81\xCC\x82"
         "BCD-EFGH-JKMN",
         ""},
        // a word letter with a mark becomes a separator: here it sits where the hyphen would be
        {"ABCDg\xCC\x81"
         "EFGH-JKMN",
         ""},
        // a mark at the very start is a segment of its own
        {"\xCC\x81"
         "ABCD-EFGH-JKMN",
         "\xCC\x81"},
        // removal can join two halves into a new shape, which the rescan removes too
        {"AB"
         "1234-5678-9ABC"
         "CD-EFGH-JKMN",
         ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
}

TEST(HasMixedScripts, MarksTwoScriptsAndIgnoresCommonAndInherited) {
    EXPECT_FALSE(has_mixed_scripts("Alice 42, the best!"));
    EXPECT_FALSE(has_mixed_scripts(""));
    EXPECT_FALSE(has_mixed_scripts("123 - !"));
    EXPECT_FALSE(has_mixed_scripts("\xD0\x91\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81 7"));  // Борис 7
    EXPECT_TRUE(has_mixed_scripts("P\xD0\xB0ypal"));                                // Latin with Cyrillic а
    EXPECT_FALSE(has_mixed_scripts("e\xCC\x81"));  // a combining mark is Inherited
    EXPECT_TRUE(
        has_mixed_scripts("\xE5\xB1\xB1\xE7\x94\xB0\xE3\x81\x95\xE3\x82\x93"));  // 山田さん: Han, Hiragana
}

TEST(EqIgnoringCase, LowercasesEachCodePointOnItsOwn) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Alice", "aLICE", true},
        {"\xC3\x84rger", "\xC3\xA4rger", true},  // Ä, ä
        {"Stra\xE1\xBA\x9E"
         "e",
         "stra\xC3\x9F"
         "e",
         true},  // capital sharp s U+1E9E, ß
        {"Alice", "Alice ", false},
        {"Alice",
         "Ali\xD1\x81"
         "e",
         false},  // Cyrillic с
        // Per code point, capital sigma at the end lowers to σ, never to the final ς.
        {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83", true},   // ΑΣ, ασ
        {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82", false},  // ΑΣ, ας
        // İ lowers to i with a combining dot above, not to a plain i.
        {"\xC4\xB0", "i\xCC\x87", true},
        {"\xC4\xB0", "i", false},
        {"\xC3\xA9", "e\xCC\x81", false},  // no normalisation
        {"", "", true},
        {"\xFF", "\xFE", false},  // ill-formed bytes stay distinct
        {"A\xFF", "a\xFF", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eq_ignoring_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(eq_ignoring_case(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace qm::proto::text
