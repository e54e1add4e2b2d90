/*
 * Checks that the known streamers file and the blocklist obey the same two limits: a maximum
 * number of entries and no key twice. Helpers write matching JSON for both from a count and a
 * repeat flag, and one table of cases runs both loaders on it. A refused file has to leave a .bad
 * file next to it.
 */
#include "portable/peers.hpp"

#include <gtest/gtest.h>

#include "portable/fixtures.hpp"
#include "portable/text_util.hpp"

namespace qm::portable {
namespace {

using testing::TempDir;

// Puts the number into the first two bytes, high byte first, so 1024 begins with 0400. Keys are
// distinct for numbers below 65536, well above the counts used here.
std::string numbered_peer_hex(std::size_t n) {
    proto::PeerId id;
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    return encode_hex_lower(id.bytes);
}

// A file of `count` entries with distinct keys; with `repeat`, its last entry takes the first one's key.
std::string known_streamers_text(std::size_t count, bool repeat) {
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
        // The condition covers the whole "repeat && last entry" part: with a count of 3 the keys
        // are 0, 1, 0.
        const std::size_t key = repeat && i + 1 == count ? 0 : i;
        entries += (i ? "," : "") + std::string("{\"id\":\"") + numbered_peer_hex(key) + "\",\"name\":\"S\"}";
    }
    return "{\"version\":1,\"streamers\":[" + entries + "]}";
}

// Repeats keys by the same rule, but the entries are bare strings instead of records.
std::string blocklist_text(std::size_t count, bool repeat) {
    std::string entries;
    for (std::size_t i = 0; i < count; ++i)
        entries += (i ? ",\"" : "\"") + numbered_peer_hex(repeat && i + 1 == count ? 0 : i) + "\"";
    return "{\"version\":1,\"blocked\":[" + entries + "]}";
}

// Both peer files hold at most 1024 entries with no key twice; anything else is set aside as malformed.
TEST(PeerFiles, CappedAtOneThousandTwentyFourEntriesWithNoKeyTwice) {
    struct Case {
        const char* name;
        std::size_t count;
        bool repeat;
        store::LoadStatus status;
    };
    // The repeated key comes in a file of just three entries, so the size limit can't be what
    // refuses it.
    const Case cases[] = {
        {"1024 entries", kMaxPeerRecords, false, store::LoadStatus::Loaded},
        {"1025 entries", kMaxPeerRecords + 1, false, store::LoadStatus::Malformed},
        {"a key twice", 3, true, store::LoadStatus::Malformed},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto streamers = dir / "known_streamers.json";
        const auto blocked = dir / "blocklist.json";
        testing::write_file(streamers, known_streamers_text(c.count, c.repeat));
        testing::write_file(blocked, blocklist_text(c.count, c.repeat));
        const auto known = load_known_streamers(streamers);
        const auto list = load_blocklist(blocked);
        EXPECT_EQ(store::status_of(known), c.status) << c.name;
        EXPECT_EQ(store::status_of(list), c.status) << c.name;
        if (c.status == store::LoadStatus::Loaded) {
            // std::get throws if the result holds another alternative, so it is used only when a
            // load is expected.
            EXPECT_EQ(std::get<KnownStreamers>(known).size(), c.count) << c.name;
            EXPECT_EQ(std::get<BlockList>(list).size(), c.count) << c.name;
        } else {
            EXPECT_TRUE(testing::exists(dir / "known_streamers.json.bad")) << c.name;
            EXPECT_TRUE(testing::exists(dir / "blocklist.json.bad")) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::portable
