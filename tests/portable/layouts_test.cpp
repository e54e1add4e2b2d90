/*
 * Checks the rules for a layout's tiles, slots and name, then the reader and writer of the layouts
 * file. The helpers build JSON by hand instead of calling encode_layouts, so the reader is tested
 * apart from the writer and can be fed text that the writer would not produce. load_layouts gives
 * a status along with the lists; for an unusable file the lists are empty and one line goes to
 * standard error, which is why the tests capture that stream.
 */
#include "portable/layouts.hpp"

#include <gtest/gtest.h>

#include "portable/fixtures.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::TempDir;

// Each tile covers the full 10000 by 10000 stage, so a check on the result can fail only over the
// slots or the size.
std::vector<LayoutTile> tiles(std::vector<std::uint8_t> slots) {
    std::vector<LayoutTile> out;
    for (const auto s : slots) out.push_back({s, 0, 0, 10000, 10000, 0, true});
    return out;
}

TEST(LayoutChecks, RectanglesSlotsAndNames) {
    // The far edge may touch 10000 but not pass it: 9999 + 1 is accepted, as is a full-size tile
    // at the origin.
    EXPECT_THAT(check_tile_rect(0, 9999, 0, 1, 1, 0, true), HoldsValue());
    EXPECT_THAT(check_tile_rect(0, 0, 0, 10000, 10000, 255, false), HoldsValue());
    // Two cases miss by a single unit, 9999 + 2 and 9000 + 1001, both 10001. Zero width or height
    // is refused too, and so is a start at 10000, where nothing fits. In the last case the sum,
    // 131070, does not even fit in 16 bits.
    for (const auto& [x, y, w, h] : std::vector<std::array<std::uint16_t, 4>>{
             {9999, 0, 2, 1}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 10000, 1, 1}, {0, 9000, 1, 1001}, {65535, 0, 65535, 1}})
        EXPECT_THAT(check_tile_rect(0, x, y, w, h, 0, true), HoldsError(std::string_view("rect outside the stage")));

    // The size is judged before the slots: 17 with no tiles at all is reported as a bad size, not
    // as a bad permutation.
    EXPECT_THAT(check_layout_slots(0, {}), HoldsError(std::string_view("size out of range")));
    EXPECT_THAT(check_layout_slots(17, tiles({})), HoldsError(std::string_view("size out of range")));
    // The largest size, with the slots in reverse: their order is free as long as each occurs
    // once.
    EXPECT_THAT(check_layout_slots(16, tiles({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0})), HoldsValue());
    const std::string_view permutation = "slots must be a permutation of 0..size";
    // A repeated slot, a missing tile and a slot beyond the size all give the same message.
    EXPECT_THAT(check_layout_slots(2, tiles({0, 0})), HoldsError(permutation));
    EXPECT_THAT(check_layout_slots(2, tiles({0})), HoldsError(permutation));
    EXPECT_THAT(check_layout_slots(1, tiles({1})), HoldsError(permutation));

    EXPECT_THAT(check_layout_name(""), HoldsError(std::string_view("empty")));
    EXPECT_THAT(check_layout_name(std::string(65, 'a')), HoldsError(std::string_view("too long")));
    EXPECT_THAT(check_layout_name(" padded"), HoldsError(std::string_view("not in display-name form")));
}

// The name is pasted in unescaped, so it must not contain quotes or backslashes.
std::string named_json(const std::string& name) {
    return "{\"name\":\"" + name + "\",\"size\":1,\"tiles\":[{\"slot\":0,\"x\":0,\"y\":0,\"w\":10000,\"h\":10000,\"z\":0,\"visible\":true}]}";
}
// The low byte of the key becomes the first two of 64 hex digits, so key 7 gives "07" and 62
// zeros, and keys 0 to 255 stay distinct. The key also serves as usedDay. Tiles use the short
// array form.
std::string group_json(int key, int size = 2) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x", key & 0xFF);
    std::string tiles;
    for (int s = 0; s < size; ++s) tiles += std::string(s ? "," : "") + "[" + std::to_string(s) + ",0,0,1,1,0,false]";
    return "{\"group\":\"" + std::string(hex) + std::string(62, '0') + "\",\"size\":" + std::to_string(size) +
           ",\"tiles\":[" + tiles + "],\"usedDay\":" + std::to_string(key) + "}";
}
// Numbered names and keys keep the entries unique, so these files can only break the limits on how
// many there are.
std::string file_json(int named, int groups) {
    std::string n, g;
    for (int i = 0; i < named; ++i) n += (i ? "," : "") + named_json("Layout " + std::to_string(i));
    for (int i = 0; i < groups; ++i) g += (i ? "," : "") + group_json(i);
    return "{\"version\":1,\"named\":[" + n + "],\"groups\":[" + g + "]}";
}

TEST(LayoutsFile, LimitsAndUniqueness) {
    struct Case {
        const char* name;
        std::string text;
        store::LoadStatus status;
    };
    // 16 and 16 is the fullest file here that loads. 17 named breaks the limit on named layouts
    // although the total is small; 10 and 23 make 33, one more than the first case holds. A
    // version that is a number other than 1 is unsupported, while one of the wrong type is
    // malformed.
    const Case cases[] = {
        {"16 named and 16 groups", file_json(16, 16), store::LoadStatus::Loaded},
        {"17 named", file_json(17, 0), store::LoadStatus::Malformed},
        {"10 named and 23 groups", file_json(10, 23), store::LoadStatus::Malformed},
        {"confusable names", "{\"version\":1,\"named\":[" + named_json("Quad") + "," + named_json("QUAD") + "],\"groups\":[]}",
         store::LoadStatus::Malformed},
        {"repeated group", "{\"version\":1,\"named\":[],\"groups\":[" + group_json(1) + "," + group_json(1) + "]}",
         store::LoadStatus::Malformed},
        {"group of one", "{\"version\":1,\"named\":[],\"groups\":[" + group_json(1, 1) + "]}", store::LoadStatus::Malformed},
        {"uppercase group key", "{\"version\":1,\"named\":[],\"groups\":[{\"group\":\"" + std::string(64, 'A') +
                                    "\",\"size\":2,\"tiles\":[],\"usedDay\":1}]}", store::LoadStatus::Malformed},
        {"63-digit group key", "{\"version\":1,\"named\":[],\"groups\":[{\"group\":\"" + std::string(63, 'a') +
                                   "\",\"size\":2,\"tiles\":[],\"usedDay\":1}]}", store::LoadStatus::Malformed},
        {"extra key", "{\"version\":1,\"named\":[],\"groups\":[],\"comment\":\"\"}", store::LoadStatus::Malformed},
        {"version 2", "{\"version\":2,\"named\":[],\"groups\":[]}", store::LoadStatus::UnsupportedVersion},
        {"version as text", "{\"version\":\"1\",\"named\":[],\"groups\":[]}", store::LoadStatus::Malformed},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that a .bad file from an earlier one can't satisfy the
        // check below.
        TempDir dir;
        const auto path = dir / "layouts.json";
        testing::write_file(path, c.text);
        ::testing::internal::CaptureStderr();
        const auto load = load_layouts(path);
        // Ends the capture as well as returning the text; googletest allows only one capture of a
        // stream at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(load.status, c.status) << c.name;
        if (c.status != store::LoadStatus::Loaded) {
            EXPECT_EQ(err, "Quillmere: the layouts file was unusable and starts empty\n") << c.name;
            EXPECT_TRUE(load.lists.named.empty() && load.lists.groups.empty()) << c.name;
            EXPECT_TRUE(testing::exists(dir / "layouts.json.bad")) << c.name;
        }
    }
}

TEST(LayoutsFile, WrittenBackInTheCompactFormWhateverTheReadFileLookedLike) {
    TempDir dir;
    const auto path = dir / "layouts.json";
    // Spacing, key order and the array form of records are all accepted on reading.
    testing::write_file(path, "{ \"groups\": [" + group_json(7) + "],\n \"named\": [[\"Duo\", 2, [[1,0,0,5000,10000,3,true],"
                              " {\"visible\":false,\"z\":0,\"h\":10000,\"w\":5000,\"y\":0,\"x\":5000,\"slot\":0}]]],\n \"version\": 1 }");
    auto load = load_layouts(path);
    ASSERT_EQ(load.status, store::LoadStatus::Loaded);
    ASSERT_EQ(load.lists.named.size(), 1u);
    // Slot 1 comes first in the file and must not be sorted behind slot 0, either here or in the
    // text written back.
    EXPECT_EQ(load.lists.named[0].tiles[0].slot, 1);  // tiles keep their order
    ASSERT_THAT(write_layouts_file(load.lists, path), HoldsValue());
    const std::string text = testing::read_file(path);
    EXPECT_TRUE(text.starts_with("{\"version\":1,\"named\":[{\"name\":\"Duo\",\"size\":2,\"tiles\":[{\"slot\":1,\"x\":0,"));
    EXPECT_EQ(testing::python_redump({path}, false).at(0), text);
    EXPECT_EQ(load_layouts(path).lists, load.lists);

    // 65536 bytes are read, 65537 are too many.
    std::string padded = encode_layouts({});
    // Spaces after the opening brace are legal JSON, so the text grows to exactly 65536 bytes and
    // stays valid. One more space at the end changes nothing but the length.
    padded.insert(1, 65536 - padded.size(), ' ');
    testing::write_file(path, padded);
    EXPECT_EQ(load_layouts(path).status, store::LoadStatus::Loaded);
    testing::write_file(path, padded + " ");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_layouts(path).status, store::LoadStatus::TooLarge);
    ::testing::internal::GetCapturedStderr();

    // A missing file prints nothing; a folder in its place prints the line and stays.
    std::filesystem::remove(dir / "layouts.json.bad");
    std::filesystem::remove(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_layouts(path).status, store::LoadStatus::Missing);
    // The capture is still the one begun before the load of the missing file, so the exact
    // comparison below covers both loads and allows a single line in total.
    std::filesystem::create_directory(path);
    EXPECT_EQ(load_layouts(path).status, store::LoadStatus::Unreadable);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: the layouts file was unusable and starts empty\n");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace qm::portable
