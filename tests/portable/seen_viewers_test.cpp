/*
 * Checks the list of seen viewers in two stages: the rules for inserting into it in memory, then
 * the JSON file that stores it. The first tests drive upsert_seen_viewer on lists built by peer
 * and full_list, and look at both the returned outcome and the resulting order. The file tests
 * write a list, compare its bytes with the expected text and with Python's output, and load it
 * back. Unusable files must load as an empty list with a status, one line on standard error and a
 * .bad file beside them.
 */
#include "portable/seen_viewers.hpp"

#include <gtest/gtest.h>

#include "portable/fixtures.hpp"
#include "portable/store/versioned_load.hpp"
#include "portable/text_util.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::TempDir;
using Tag = UpsertOutcome::Tag;

// Stores n in the first two bytes, high byte first, so different numbers give different ids: 5000
// is 0x1388 and becomes 0x13, 0x88.
proto::PeerId peer(std::uint16_t n) {
    proto::PeerId id;
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    return id;
}

// Entry i holds peer(i), so an evicted id tells which index went. The ids stop below
// kMaxSeenViewers, which leaves peer(4000) and peer(5000) free as newcomers.
SeenViewerList full_list(std::uint32_t day) {
    SeenViewerList list;
    for (std::uint16_t i = 0; i < kMaxSeenViewers; ++i) list.push_back({std::nullopt, peer(i), day, false});
    return list;
}

TEST(UpsertSeenViewer, RefreshKeepsTheFirstNameAndMovesToTheFront) {
    SeenViewerList list;
    EXPECT_EQ(upsert_seen_viewer(list, peer(1), "Ana", 10).tag, Tag::Added);
    EXPECT_EQ(upsert_seen_viewer(list, peer(2), std::nullopt, 11).tag, Tag::Added);
    // Day 5 is earlier than the stored day 10, yet it replaces it: a refresh takes the day it is
    // given, not the later of the two.
    EXPECT_EQ(upsert_seen_viewer(list, peer(1), "Someone else", 5).tag, Tag::Refreshed);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (SeenViewer{"Ana", peer(1), 5, false}));
    EXPECT_EQ(list[1].id, peer(2));
}

TEST(UpsertSeenViewer, EvictionOfAFullListAtThirtyDays) {
    auto list = full_list(100);
    list[10].last_seen_day = 69;  // 31 days before day 100: a candidate
    list[20].last_seen_day = 60;
    list[30].last_seen_day = 70;  // exactly 30 days: not a candidate
    // Entries 10 and 20 are 31 and 40 days old, so both may go, and the older one does. The
    // newcomer takes its place in the count, which stays at the maximum.
    EXPECT_EQ(upsert_seen_viewer(list, peer(5000), "New", 100), (UpsertOutcome{Tag::AddedEvicting, peer(20)}));
    EXPECT_EQ(list.size(), kMaxSeenViewers);
    EXPECT_EQ(list[0].id, peer(5000));

    auto tie = full_list(100);
    tie[3].last_seen_day = 60;
    tie[900].last_seen_day = 60;
    // Between equally old candidates the one further back in the list goes: index 900, not index
    // 3.
    EXPECT_EQ(upsert_seen_viewer(tie, peer(5000), std::nullopt, 100).evicted, peer(900));

    auto young = full_list(0);
    const auto before = young;
    // Every entry is exactly 30 days old here, which is not enough, so the newcomer is refused and
    // the list must stay as it was.
    EXPECT_EQ(upsert_seen_viewer(young, peer(5000), "x", 30).tag, Tag::Full);
    EXPECT_EQ(young, before);
    // In unsigned arithmetic 10 - 30 would wrap to a huge cutoff and make every entry look old.
    EXPECT_EQ(upsert_seen_viewer(young, peer(5000), "x", 10).tag, Tag::Full);  // before day 30 none is old enough
    EXPECT_EQ(young, before);
}

TEST(SeenViewersFile, CompactFormLeavesOutEmptyFieldsAndReadsBack) {
    TempDir dir;
    const auto path = dir / "seen_viewers.json";
    // The second entry has no name and a false flag, and both keys are left out of the text. Its
    // day 0 is still written.
    const SeenViewerList list = {{"Zoë", peer(1), 20000, true}, {std::nullopt, peer(2), 0, false}};
    ASSERT_THAT(write_seen_viewers_file(list, path), HoldsValue());
    const std::string text = testing::read_file(path);
    EXPECT_EQ(text, "{\"version\":1,\"viewers\":[{\"id\":\"" + encode_hex_lower(peer(1).bytes) +
                        "\",\"name\":\"Zoë\",\"lastSeenDay\":20000,\"shareTrusted\":true},{\"id\":\"" +
                        encode_hex_lower(peer(2).bytes) + "\",\"lastSeenDay\":0}]}");
    EXPECT_EQ(testing::python_redump({path}, false).at(0), text);
    EXPECT_EQ(load_seen_viewers(path).list, list);
    EXPECT_EQ(encode_seen_viewers({}), "{\"version\":1,\"viewers\":[]}");
}

TEST(SeenViewersFile, UnusableFilesStartEmptyWithALineOnStandardError) {
    const std::string id = std::string(64, 'a');
    auto entry = [](const std::string& body) { return "{\"version\":1,\"viewers\":[" + body + "]}"; };
    const struct {
        const char* name;
        std::string text;
        store::LoadStatus status;
    } cases[] = {
        {"empty name", entry("{\"id\":\"" + id + "\",\"name\":\"\",\"lastSeenDay\":1}"), store::LoadStatus::Malformed},
        {"extra key", entry("{\"id\":\"" + id + "\",\"lastSeenDay\":1,\"note\":1}"), store::LoadStatus::Malformed},
        {"uppercase id", entry("{\"id\":\"" + std::string(64, 'A') + "\",\"lastSeenDay\":1}"), store::LoadStatus::Malformed},
        {"repeated id", entry("{\"id\":\"" + id + "\",\"lastSeenDay\":1},{\"id\":\"" + id + "\",\"lastSeenDay\":2}"),
         store::LoadStatus::Malformed},
        {"version 2", "{\"version\":2,\"viewers\":[]}", store::LoadStatus::UnsupportedVersion},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "seen_viewers.json";
        // The capture has to be running before the load, because the message is printed during it.
        testing::write_file(path, c.text);
        ::testing::internal::CaptureStderr();
        const auto load = load_seen_viewers(path);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Quillmere: the seen viewers file was unusable and starts empty\n")
            << c.name;
        EXPECT_EQ(load.status, c.status) << c.name;
        EXPECT_TRUE(load.list.empty()) << c.name;
        EXPECT_TRUE(testing::exists(dir / "seen_viewers.json.bad")) << c.name;
    }

    TempDir dir;
    const auto path = dir / "seen_viewers.json";
    // A null name reads as no name, while the empty name in the table above is refused.
    testing::write_file(path, entry("{\"id\":\"" + id + "\",\"name\":null,\"lastSeenDay\":1}"));
    EXPECT_EQ(load_seen_viewers(path).list, (SeenViewerList{{std::nullopt, *proto::parse_peer_id_hex(id), 1, false}}));

    auto list = full_list(1);
    ASSERT_THAT(write_seen_viewers_file(list, path), HoldsValue());
    EXPECT_EQ(load_seen_viewers(path).list.size(), 1024u);
    // This makes 1025 entries. The writer takes them, but the loader accepts at most 1024 and
    // calls the file malformed.
    list.push_back({std::nullopt, peer(4000), 1, false});
    ASSERT_THAT(write_seen_viewers_file(list, path), HoldsValue());
    ::testing::internal::CaptureStderr();
    // The capture only keeps the expected message out of the test output. It still has to be
    // ended, since GoogleTest allows one stderr capture at a time.
    EXPECT_EQ(load_seen_viewers(path).status, store::LoadStatus::Malformed);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qm::portable
