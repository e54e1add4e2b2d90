/*
 * Starts the application's stores in a temporary folder, changes them through the same calls the
 * program would use, and compares the notices, the data in memory and the exact bytes on disk.
 * Settings, blocked peers and known streamers come up with load_stores, while the seen viewers
 * need install_late_stores first. Several tests fill the data in memory directly and then compare
 * the file, so that a write which should not have happened shows up as changed content. Others put
 * a directory in the way of the temporary file to make a save fail.
 */
#include "portable/app_stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "portable/fixtures.hpp"
#include "portable/settings/settings_file.hpp"
#include "portable/text_util.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using qm::testing::HoldsValue;
using ::testing::ElementsAre;
using testing::TempDir;

// Puts n in the first two bytes with the high byte first, so that byte order follows number order:
// peer(258) starts with 1, 2 and sorts after peer(3). Tests that check sorted output rely on this.
proto::PeerId peer(std::uint16_t n) {
    proto::PeerId id;
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    return id;
}

class AppStoresTest : public ::testing::Test {
  protected:
    // Repeated loads in one test share the folder and the identity context, so a second call acts
    // as a restart on the files that the first one left.
    std::expected<LoadedStores, StartupStoreFailure> load(DataFolderKind kind = DataFolderKind::ExeFolder) {
        return load_stores(DataFolder{dir_.path(), std::nullopt, kind, AppDataReason::None}, identity_);
    }
    // Uses EXPECT because a gtest ASSERT can return only from a void function. A failed load is
    // recorded and the test goes on with an empty result.
    LoadedStores loaded(DataFolderKind kind = DataFolderKind::ExeFolder) {
        auto l = load(kind);
        EXPECT_THAT(l, HoldsValue());
        return l ? std::move(*l) : LoadedStores{};
    }
    TempDir dir_;
    // Must stay declared after dir_: members are initialised in declaration order, and this one
    // takes its key path from dir_.
    IdentityContext identity_{{dir_ / "keys", ::geteuid(), "00112233445566778899aabbccddeeff"}};
};

TEST_F(AppStoresTest, AFirstStartRaisesNoNoticeButThePerUserFolder) {
    auto first = loaded(DataFolderKind::AppData);
    // The one notice comes from the folder kind passed in. Creating the first identity is normal
    // and raises none.
    EXPECT_THAT(first.startup_notices, ElementsAre(StoreNotice::DataFolderInAppData));
    EXPECT_TRUE(testing::exists(dir_ / "identity.dpapi"));
    EXPECT_TRUE(first.stores->data.settings_unsaved);
    // The stored public key must be the one derived from the seed, or the two halves of the
    // identity would disagree.
    EXPECT_EQ(first.identity.public_key, identity_public_key(first.identity.seed));
    // A restart on the same folder finds the identity made above, and the default folder kind has
    // no notice of its own, so the list is empty.
    EXPECT_TRUE(loaded().startup_notices.empty());
}

TEST_F(AppStoresTest, EveryDamagedStoreIsResetWithItsNoticeInOrder) {
    (void)loaded();
    // The load above created a real identity. Replacing an existing one is what raises
    // NewIdentity, unlike the first start in the previous test.
    testing::write_file(dir_ / "identity.dpapi", "damaged");
    testing::write_file(dir_ / "settings.json", "{\"version\": 3}");
    // The id itself has the right form; listing it twice is what makes the block list unusable.
    const std::string id = std::string(64, 'a');
    testing::write_file(dir_ / "blocklist.json",
                        "{\"version\":1,\"blocked\":[\"" + id + "\",\"" + id + "\"]}");
    std::string streamers;
    // The ids are all different, because peer spreads i over two bytes (1024 becomes 4, 0). It is
    // therefore the number of records, not a duplicate, that spoils this file.
    for (int i = 0; i < 1025; ++i)
        streamers += (i ? "," : "") + std::string("{\"id\":\"") +
                     encode_hex_lower(peer(static_cast<std::uint16_t>(i)).bytes) + "\",\"name\":\"S\"}";
    testing::write_file(dir_ / "known_streamers.json", "{\"version\":1,\"streamers\":[" + streamers + "]}");

    // Loading with the per-user folder kind adds its notice in front, so the check covers the
    // order of the whole list.
    auto stores = loaded(DataFolderKind::AppData);
    EXPECT_THAT(
        stores.startup_notices,
        ElementsAre(StoreNotice::DataFolderInAppData, StoreNotice::NewIdentity, StoreNotice::SettingsReset,
                    StoreNotice::BlockListReset, StoreNotice::KnownStreamersReset));
    // The damaged JSON files stay available under a .bad name after the reset.
    for (const char* name : {"settings.json.bad", "blocklist.json.bad", "known_streamers.json.bad"})
        EXPECT_TRUE(testing::exists(dir_ / name)) << name;
    EXPECT_EQ(stores.stores->data.settings, settings::Settings{});
    EXPECT_TRUE(stores.stores->data.block_list.empty());
    EXPECT_STREQ(store_notice_name(StoreNotice::KnownStreamersReset), "knownStreamersReset");
}

TEST_F(AppStoresTest, PeerRecordsAreCappedAndWrittenInKeyOrder) {
    auto stores = loaded().stores;
    // Peer 3 is blocked before peer 1, and peer 1 twice. The file must still list 1 before 3 and
    // each once, and the repeated block counts as success.
    EXPECT_EQ(persist_block(*stores, peer(3)), std::nullopt);
    EXPECT_EQ(persist_block(*stores, peer(1)), std::nullopt);
    EXPECT_EQ(persist_block(*stores, peer(1)), std::nullopt);
    const std::string blocked = testing::read_file(dir_ / "blocklist.json");
    // Fixes the layout byte for byte: two-space indents, one id per line and no newline at the
    // end.
    EXPECT_EQ(blocked, "{\n  \"version\": 1,\n  \"blocked\": [\n    \"" + encode_hex_lower(peer(1).bytes) +
                           "\",\n    \"" + encode_hex_lower(peer(3).bytes) + "\"\n  ]\n}");
    EXPECT_EQ(testing::python_redump({dir_ / "blocklist.json"}, true).at(0), blocked);

    const std::string hex = encode_hex_lower(peer(9).bytes);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // The first name for an id wins, so "Other name" is dropped. An id with one digit too many and
    // an empty name are ignored as well. None of these raises a notice, so the size and the stored
    // name below are what prove it.
    EXPECT_EQ(persist_known_streamer(*stores, hex, "Mira"), std::nullopt);
    EXPECT_EQ(persist_known_streamer(*stores, hex, "Other name"), std::nullopt);
    EXPECT_EQ(persist_known_streamer(*stores, upper + "0", "Mira"), std::nullopt);
    EXPECT_EQ(persist_known_streamer(*stores, encode_hex_lower(peer(10).bytes), ""), std::nullopt);
    EXPECT_EQ(stores->data.known_streamers.size(), 1u);
    EXPECT_EQ(stores->data.known_streamers.at(peer(9)), "Mira");
    EXPECT_EQ(testing::python_redump({dir_ / "known_streamers.json"}, true).at(0),
              testing::read_file(dir_ / "known_streamers.json"));

    // Fills the list in memory without saving, so the file still holds two peers. Any save from
    // here on would write the full list and break the comparison with the earlier text.
    for (std::uint16_t i = 100; stores->data.block_list.size() < kMaxPeerRecords; ++i)
        stores->data.block_list.insert(peer(i));
    EXPECT_EQ(persist_block(*stores, peer(5000)), StoreNotice::BlockListFull);
    // A peer already on the list is accepted even when the list is full, since nothing has to be
    // added.
    EXPECT_EQ(persist_block(*stores, peer(1)), std::nullopt);
    EXPECT_EQ(testing::read_file(dir_ / "blocklist.json"), blocked);

    // Unblocking a peer that is not listed succeeds without a write.
    EXPECT_EQ(unblock(*stores, peer(5000)), std::nullopt);
    EXPECT_EQ(testing::read_file(dir_ / "blocklist.json"), blocked);
    std::filesystem::create_directories(dir_ / "blocklist.json.tmp" / "busy");  // the save cannot start
    // A failed save is reported and leaves the old file whole, because new content goes through
    // the temporary name first.
    EXPECT_EQ(unblock(*stores, peer(1)), StoreNotice::SaveFailed);
    EXPECT_EQ(testing::read_file(dir_ / "blocklist.json"), blocked);
    std::filesystem::remove_all(dir_ / "blocklist.json.tmp");
    // With the obstacle gone the same kind of change works again and reaches the list in memory.
    EXPECT_EQ(unblock(*stores, peer(3)), std::nullopt);
    EXPECT_FALSE(stores->data.block_list.contains(peer(3)));

    // The copy holds the blocked peers in sorted order and the known streamers with their names.
    const auto copy = startup_peer_copy(*stores);
    EXPECT_EQ(copy.blocked.size(), stores->data.block_list.size());
    EXPECT_TRUE(std::is_sorted(copy.blocked.begin(), copy.blocked.end()));
    ASSERT_EQ(copy.known_streamers.size(), 1u);
    EXPECT_EQ(copy.known_streamers[0].name, "Mira");

    // A full list of known streamers takes no new one and leaves its file as it was.
    for (std::uint16_t i = 100; stores->data.known_streamers.size() < kMaxPeerRecords; ++i)
        stores->data.known_streamers.emplace(peer(i), "S");
    // Taken after the fill in memory, so it still shows the single saved streamer. A write by the
    // refused call would put the full list here.
    const std::string streamers = testing::read_file(dir_ / "known_streamers.json");
    EXPECT_EQ(persist_known_streamer(*stores, encode_hex_lower(peer(6000).bytes), "Late"),
              StoreNotice::KnownStreamersFull);
    EXPECT_EQ(stores->data.known_streamers.size(), kMaxPeerRecords);
    EXPECT_EQ(testing::read_file(dir_ / "known_streamers.json"), streamers);

    // The blocked row names the known streamer.
    stores->data.block_list = {peer(9), peer(8)};
    // Rows follow key order, not the order of the assignment: peer 8 comes first and has no known
    // name, then peer 9 with the name saved earlier.
    const auto rows = list_blocked(*stores);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "");
    EXPECT_EQ(rows[1].name, "Mira");
}

// A store file that could not be read at start is never replaced before a read of it succeeds.
TEST_F(AppStoresTest, AnUnreadableStoreIsNotOverwrittenUntilItCanBeRead) {
    (void)loaded();
    const std::string id = encode_hex_lower(peer(42).bytes);
    // Written without spaces or line breaks, unlike the form the program saves, so even a rewrite
    // with the same peers would be noticed.
    const std::string blocked = "{\"version\":1,\"blocked\":[\"" + id + "\"]}";
    testing::write_file(dir_ / "blocklist.json", blocked);
    testing::write_file(dir_ / "settings.json", "{\"version\":2,\"gameVolume\":7}");
    ::chmod((dir_ / "blocklist.json").c_str(), 0);
    ::chmod((dir_ / "settings.json").c_str(), 0);
    // Declared outside the block so that the same stores, loaded while the files were unreadable,
    // are used again once they can be read.
    std::shared_ptr<AppStores> stores;
    {
        // Mode 0 does not stop a process with root's rights over files, so the load and the
        // refused saves run inside this guard.
        testing::WithoutFileOverride as_plain_user;
        auto l = loaded();
        // The notices match those for damaged files, but here nothing may be moved aside or
        // replaced. The identity from the earlier load is still readable and adds no notice.
        EXPECT_THAT(l.startup_notices, ElementsAre(StoreNotice::SettingsReset, StoreNotice::BlockListReset));
        stores = l.stores;
        EXPECT_EQ(persist_block(*stores, peer(1)), StoreNotice::SaveFailed);
        // The two settings calls below receive the data without its mutex, so the caller holds the
        // lock around them.
        std::lock_guard lock(stores->mutex);
        EXPECT_FALSE(refresh_held_settings(stores->data));
        stores->data.settings.tray_hint_shown =
            true;  // a change made in memory first is not saved over the file
        EXPECT_FALSE(save_settings_in_place(stores->data));
    }
    // Being unreadable is no proof of damage, so the file is not set aside.
    EXPECT_FALSE(testing::exists(dir_ / "blocklist.json.bad"));
    ::chmod((dir_ / "blocklist.json").c_str(), 0600);
    ::chmod((dir_ / "settings.json").c_str(), 0600);
    EXPECT_EQ(testing::read_file(dir_ / "blocklist.json"), blocked);

    // Readable again: the change goes ahead on the file's content, which it keeps.
    EXPECT_EQ(persist_block(*stores, peer(1)), std::nullopt);
    // Peer 42 was never in memory before this call. Its presence shows that the file was read
    // first and the new peer added to what it held.
    EXPECT_EQ(stores->data.block_list, (BlockList{peer(1), peer(42)}));
    std::lock_guard lock(stores->mutex);
    // Now the read succeeds, the volume from the file replaces the default and the unsaved mark is
    // cleared, after which a normal save is allowed.
    EXPECT_TRUE(refresh_held_settings(stores->data));
    EXPECT_EQ(stores->data.settings.game_volume, 7);
    EXPECT_FALSE(stores->data.settings_unsaved);
    EXPECT_TRUE(save_settings_in_place(stores->data));
}

// A live stream, with the share notice already shown, so that new viewers may be added.
void live_with_notice_shown(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    stores.data.stream_tally.emplace();
    stores.data.settings.share_notice_shown = true;
}

TEST_F(AppStoresTest, SeenViewerRuleCountsNewViewersPerStreamAndWritesOnlyChanges) {
    auto stores = loaded().stores;
    // Creates the late part of the data, which the checks below reach through data.late.
    install_late_stores(*stores, dir_.path());
    const auto file = dir_ / "seen_viewers.json";
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "Ana", 10), std::nullopt);  // no stream live: nothing
    EXPECT_TRUE(stores->data.late->seen_viewers.empty());

    stores->data.stream_tally.emplace();  // live, share notice not shown yet: new viewers are skipped
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "Ana", 10), std::nullopt);
    EXPECT_TRUE(stores->data.late->seen_viewers.empty());
    // The viewer is not recorded but is counted as skipped, which adds to the total checked
    // further down.
    EXPECT_EQ(stores->data.stream_tally->skipped, 1u);

    stores->data.settings.share_notice_shown = true;
    // Viewers 1 to 16 use up the allowance for one stream and the 17th is turned away.
    for (std::uint8_t i = 1; i <= 17; ++i)
        EXPECT_EQ(record_seen_viewer(*stores, peer(i), "V", 10), std::nullopt);
    EXPECT_EQ(stores->data.late->seen_viewers.size(), 16u);  // the 17th new viewer is not recorded
    // Sixteen were added. The two skipped are the one from before the notice was shown and the
    // 17th.
    EXPECT_EQ(stores->data.stream_tally, (StreamViewerTally{16, 2}));
    EXPECT_FALSE(find_viewer_index(stores->data.late->seen_viewers, peer(17)).has_value());

    // The viewer already first with today's day: no write at all.
    std::filesystem::remove(file);
    // Peer 16 was recorded last and so stands first, already with day 10. With the file deleted
    // beforehand, a needless write would bring it back.
    EXPECT_EQ(record_seen_viewer(*stores, peer(16), "V", 10), std::nullopt);
    EXPECT_FALSE(testing::exists(file));
    // A known viewer is refreshed even past the 16 (and while the notice is not shown).
    stores->data.settings.share_notice_shown = false;
    // Peer 1 gets a new day and moves to the front, and the file is written again. The allowance
    // limits new viewers, not known ones.
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "V", 11), std::nullopt);
    EXPECT_EQ(stores->data.late->seen_viewers.front().last_seen_day, 11u);
    EXPECT_TRUE(testing::exists(file));

    // A new stream may add 16 more; with the setting off nothing changes at all.
    stores->data.stream_tally.emplace();
    stores->data.settings.share_notice_shown = true;
    // Emplacing the tally again replaced the old counts with fresh ones, so peer 17, refused in
    // the last stream, now fits.
    EXPECT_EQ(record_seen_viewer(*stores, peer(17), "V", 11), std::nullopt);
    EXPECT_EQ(stores->data.stream_tally->added, 1u);
    stores->data.settings.seen_viewers_enabled = false;
    const auto before = stores->data.late->seen_viewers;
    // One new and one known viewer are tried, since the setting must stop both. The tally stays at
    // one added and none skipped, so ignored viewers are not counted either.
    EXPECT_EQ(record_seen_viewer(*stores, peer(18), "V", 11), std::nullopt);
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "V", 12), std::nullopt);
    EXPECT_EQ(stores->data.late->seen_viewers, before);
    EXPECT_EQ(stores->data.stream_tally, (StreamViewerTally{1, 0}));
}

TEST_F(AppStoresTest, SeenViewersChangeOnlyAfterASuccessfulSave) {
    auto stores = loaded().stores;
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "Ana", 10), std::nullopt);  // not installed yet: ignored
    EXPECT_FALSE(testing::exists(dir_ / "seen_viewers.json"));
    install_late_stores(*stores, dir_.path());
    live_with_notice_shown(*stores);
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), "Ana", 10), std::nullopt);
    // Reading the file back must give the same list as memory, in the same order.
    EXPECT_EQ(load_seen_viewers(dir_ / "seen_viewers.json").list, stores->data.late->seen_viewers);

    std::filesystem::create_directories(dir_ / "seen_viewers.json.tmp" / "busy");  // the save cannot start
    EXPECT_EQ(record_seen_viewer(*stores, peer(2), "Bo", 11), StoreNotice::SaveFailed);
    // Peer 2 is missing from memory after the failed save, so memory never runs ahead of the file.
    EXPECT_EQ(stores->data.late->seen_viewers.size(), 1u);
    std::filesystem::remove_all(dir_ / "seen_viewers.json.tmp");
    EXPECT_EQ(forget_seen_viewer(*stores, peer(1)), std::nullopt);
    EXPECT_TRUE(stores->data.late->seen_viewers.empty());
}

// A viewer's hello name may be longer than a stored name (126 bytes against 64) or not cleaned at all: it is
// stored in the 64-byte form, or not at all, so that the file always reads back.
TEST_F(AppStoresTest, SeenViewerNamesAreStoredInTheFormTheFileReadsBack) {
    auto stores = loaded().stores;
    install_late_stores(*stores, dir_.path());
    live_with_notice_shown(*stores);
    std::string long_name;
    for (int i = 0; i < 32; ++i) long_name += "\xE5\xB1\xB1";  // 96 bytes, 32 characters
    EXPECT_EQ(record_seen_viewer(*stores, peer(1), long_name, 10), std::nullopt);
    // A name of blanks has nothing left once cleaned. The viewer is still recorded, without a
    // name.
    EXPECT_EQ(record_seen_viewer(*stores, peer(2), std::string(" \t "), 10), std::nullopt);
    const auto load = load_seen_viewers(dir_ / "seen_viewers.json");
    ASSERT_EQ(load.status, store::LoadStatus::Loaded);
    EXPECT_EQ(load.list, stores->data.late->seen_viewers);
    ASSERT_EQ(load.list.size(), 2u);
    // Each character takes 3 bytes, so 21 of them fill 63 bytes and a 22nd would pass 64. Cutting
    // at exactly 64 would split a character and leave invalid UTF-8. This viewer was recorded
    // first and so comes second in the list.
    EXPECT_EQ(load.list[1].name, long_name.substr(0, 63));  // 21 whole characters
    EXPECT_EQ(load.list[0].name, std::nullopt);
}

}  // namespace
}  // namespace qm::portable
