#include "media/playback/caption_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/ids.hpp"

namespace qm::media {
namespace {

TEST(CaptionTextTest, RemovedCharacters) {
    const std::vector<char32_t> removed{0x0000, 0x001F, 0x007F, 0x009F, 0x00AD,  0x034F,  0x061C,  0x115F,
                                        0x1160, 0x17B4, 0x17B5, 0x180E, 0x200B,  0x200F,  0x2028,  0x202E,
                                        0x2060, 0x2066, 0x2069, 0x206F, 0x2800,  0x3164,  0xFE00,  0xFE0F,
                                        0xFEFF, 0xFFA0, 0xFFF9, 0xFFFB, 0xE0000, 0xE007F, 0xE0100, 0xE01EF};
    const std::vector<char32_t> kept{U' ',   U'a',   0x00A0, 0x00AE, 0x0350, 0x200A,  0x2010,  0x2027,
                                     0x202F, 0x2070, 0x2801, 0xFE10, 0xFFFC, 0xE0080, 0xE01F0, 0x1F600};
    for (char32_t c : removed)
        EXPECT_TRUE(is_removed_from_names(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : kept)
        EXPECT_FALSE(is_removed_from_names(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(CaptionTextTest, CleanedNames) {
    struct Row {
        std::string name;
        std::string cleaned;
    };
    const std::vector<Row> rows{
        {"Alice", "Alice"},
        {"", ""},
        // Bidirectional controls and isolates are gone: the name cannot reorder what follows it.
        {"\u202Eecila\u202C", "ecila"},
        {"Al\u2069ice\u2066", "Alice"},
        {std::string("a\0b\x1b[31mc", 9), "ab[31mc"},
        {"zero\u200Bwidth\uFEFF", "zerowidth"},
        {"tag\U000E0041\U000E007F", "tag"},
        // Ill-formed bytes are dropped, never passed on.
        {"ok\xFF\xC3(ok", "ok(ok"},
        {"caf\u00E9 \u00B7 \U0001F600", "caf\u00E9 \u00B7 \U0001F600"},
    };
    for (const auto& row : rows) EXPECT_EQ(clean_display_name(row.name), row.cleaned) << row.name;

    // At most 128 bytes, cut before the first character that would not fit.
    const std::string ascii(200, 'x');
    EXPECT_EQ(clean_display_name(ascii), std::string(128, 'x'));
    std::string euros;
    for (int i = 0; i < 50; ++i) euros += "\u20AC";  // three bytes each: 42 fit in 126 bytes
    const std::string cut = clean_display_name(euros);
    EXPECT_EQ(cut.size(), 126U);
    EXPECT_EQ(cut, euros.substr(0, 126));
    // Removed characters do not count against the limit.
    std::string padded(127, 'y');
    padded.insert(10, "\u200B\u200B\u200B");
    EXPECT_EQ(clean_display_name(padded + "z"), std::string(127, 'y') + "z");
}

TEST(CaptionTextTest, Titles) {
    const std::uint64_t id = 0x0123456789ABCDEULL;
    const std::string short_id = proto::short_id_text(id);
    EXPECT_EQ(stage_title(std::nullopt), "Quillmere");
    EXPECT_EQ(stage_title(TitleTile{"Alice", id}), "\u2068Alice\u2069 \u00B7 " + short_id);
    // A name that tries to close the isolate early stays inside it.
    EXPECT_EQ(stage_title(TitleTile{"Eve\u2069\u202E", id}), "\u2068Eve\u2069 \u00B7 " + short_id);
    // Latin and Cyrillic: the warning follows the short id.
    EXPECT_EQ(stage_title(TitleTile{"P\u0430ypal", id}),
              "\u2068P\u0430ypal\u2069 \u00B7 " + short_id + " \u26A0 mixed script");
}

TEST(CaptionTextTest, CaptionForms) {
    const std::uint64_t id = 0x0123456789ABCDEULL;
    const std::string short_id = proto::short_id_text(id);
    const auto plain = caption_texts("Al\u00ADice\u200F", id);
    EXPECT_EQ(plain.name, "Alice");
    EXPECT_EQ(plain.wide, " \u00B7 " + short_id);
    EXPECT_EQ(plain.narrow, short_id);
    const auto mixed = caption_texts("P\u0430ypal", id);
    EXPECT_EQ(mixed.wide, " \u00B7 " + short_id + " \u26A0 mixed script");
    EXPECT_EQ(mixed.narrow, short_id + " \u26A0");
}

}  // namespace
}  // namespace qm::media
