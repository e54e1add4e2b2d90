/*
 * Exercises the jobs that change the stores: each checks a request, saves the file, updates the
 * record in memory and answers with engine commands or with the remaining layouts. The fixture
 * loads real stores from a temporary folder. Layouts and seen viewers belong to the late stores,
 * which exist only after install; until then their jobs answer NotAvailable. Save failures are
 * provoked by blocking a temporary or companion file name with a folder. The tests then compare
 * the file and the memory, since for most jobs a failed save must leave both as they were.
 */
#include "portable/jobs.hpp"

#include <gtest/gtest.h>

#include <latch>

#include "portable/fixtures.hpp"
#include "rt/blocking_pool.hpp"
#include "portable/settings/settings_file.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using settings::AudioMode;
using testing::TempDir;
using Kind = EngineCommand::Kind;

class JobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // stores_.
        auto loaded = load_stores(DataFolder{dir_.path(), std::nullopt, DataFolderKind::ExeFolder, AppDataReason::None},
                                  IdentityContext{{dir_ / "keys", ::geteuid(), "00112233445566778899aabbccddeeff"}});
        ASSERT_THAT(loaded, HoldsValue());
        stores_ = loaded->stores;
    }
    // Returns the live record without taking the lock, so the concurrent test holds stores_->mutex
    // before it calls this. Writing through it changes memory only, not the file.
    settings::Settings& current() { return stores_->data.settings; }
    std::string settings_file() { return testing::read_file(dir_ / "settings.json"); }
    // The inner folder matters: an empty folder could simply be removed, but one with content
    // resists both a plain remove and a rename over it, so a save through that name fails.
    void block(const char* name) { std::filesystem::create_directories(dir_ / name / "busy"); }
    void unblock(const char* name) { std::filesystem::remove_all(dir_ / name); }
    // Slots count up from 0, which makes them the permutation that a valid layout needs. The tiles
    // share one rectangle, so two layouts differ only in name and slot count.
    NamedLayout layout(std::string name, std::uint8_t slots = 1) {
        NamedLayout l{std::move(name), slots, {}};
        for (std::uint8_t s = 0; s < slots; ++s) l.tiles.push_back({s, 0, 0, 100, 100, 0, true});
        return l;
    }
    // The late stores have to be created before the lists can be assigned. The lists go into
    // memory only: layouts.json does not appear until a job saves it.
    void install(LayoutLists lists) {
        install_late_stores(*stores_, dir_.path());
        stores_->data.late->layouts = std::move(lists);
    }

    TempDir dir_;
    std::shared_ptr<AppStores> stores_;
};

TEST_F(JobsTest, SettingsChangesAreSavedBeforeTheyTakeEffect) {
    // An empty patch still writes the whole record, which creates the file with the defaults, but
    // it gives the engine nothing to do.
    auto answer = update_settings_job({}, *stores_);
    ASSERT_THAT(answer, HoldsValue());
    EXPECT_TRUE(answer->commands.empty());
    EXPECT_EQ(settings_file(), settings::encode_settings(settings::Settings{}));
    EXPECT_FALSE(stores_->data.settings_unsaved);

    SettingsPatch volume;
    volume.game_volume = 40;
    answer = update_settings_job(volume, *stores_);
    ASSERT_THAT(answer, HoldsValue());
    EXPECT_THAT(answer->commands, ElementsAre(EngineCommand{Kind::SetGameVolume, {}, AudioMode::None, 40}));

    // The command carries the effective mode, not the requested one: a request for AllPcAudio
    // becomes GameOnly while game audio is supported, and stays AllPcAudio once the flag is
    // cleared below.
    current().audio_mode = AudioMode::None;
    SettingsPatch all_pc;
    all_pc.audio_mode = AudioMode::AllPcAudio;
    answer = update_settings_job(all_pc, *stores_);
    ASSERT_THAT(answer, HoldsValue());
    EXPECT_THAT(answer->commands, ElementsAre(Field(&EngineCommand::mode, AudioMode::GameOnly)));
    // Back to None, so that the same patch is a change again and yields a command.
    current().audio_mode = AudioMode::None;
    stores_->data.game_audio_supported = false;
    EXPECT_THAT(update_settings_job(all_pc, *stores_)->commands, ElementsAre(Field(&EngineCommand::mode, AudioMode::AllPcAudio)));

    SettingsPatch game_only;
    game_only.audio_mode = AudioMode::GameOnly;
    // Game audio is still marked unsupported here, so a request for GameOnly is refused before
    // anything is written.
    const std::string before = settings_file();
    EXPECT_THAT(update_settings_job(game_only, *stores_), HoldsError(AppCommandError::InvalidInput));
    EXPECT_EQ(settings_file(), before);
    current().audio_mode = AudioMode::GameOnly;  // a stored game-only mode may stay
    EXPECT_THAT(update_settings_job(volume, *stores_), HoldsValue());

    SettingsPatch named;
    // The field is an optional within an optional. The outer one tells whether the patch touches
    // the name, and an empty inner one clears it.
    named.name = std::optional<std::string>("Mira");
    EXPECT_THAT(update_settings_job(named, *stores_)->commands, ElementsAre(EngineCommand{Kind::SetName, "Mira"}));
    // The name is already "Mira", so nothing changed and no command is sent. Clearing it below
    // sends none either, although the stored name does go.
    EXPECT_TRUE(update_settings_job(named, *stores_)->commands.empty());
    named.name = std::optional<std::string>();
    EXPECT_TRUE(update_settings_job(named, *stores_)->commands.empty());
    EXPECT_FALSE(current().name);

    // A settings file that cannot be replaced: saveFailed, and memory keeps the old values.
    block("settings.json.tmp");
    volume.game_volume = 10;
    EXPECT_THAT(update_settings_job(volume, *stores_), HoldsError(AppCommandError::SaveFailed));
    // Put into memory directly, so that the reset has something to clear.
    current().relay_urls = {"https://relay.example.org"};
    EXPECT_THAT(reset_relays_job(*stores_), HoldsError(AppCommandError::SaveFailed));
    // 40 is the last volume that was saved; the 10 from the failed job must not show.
    EXPECT_EQ(current().game_volume, 40);
    unblock("settings.json.tmp");
    EXPECT_THAT(reset_relays_job(*stores_), HoldsValue(Field(&SettingsJobAnswer::commands, ::testing::IsEmpty())));
    EXPECT_TRUE(current().relay_urls.empty());
}

// A patch value that the settings file's reader would refuse is refused at once: saved, it would reset every
// setting at the next start.
TEST_F(JobsTest, APatchValueTheFileCouldNotReadBackIsRefused) {
    // Saves the defaults first, so there is a file whose text can be compared after each refusal.
    ASSERT_THAT(update_settings_job({}, *stores_), HoldsValue());
    const std::string before = settings_file();
    SettingsPatch name;
    name.name = std::optional<std::string>("  Bob");
    SettingsPatch volume;
    volume.game_volume = 101;
    SettingsPatch relays;
    relays.relay_urls = std::vector<std::string>{"http://relay.example.org"};
    // Each patch breaks one rule: a name with leading spaces, a volume of 101, a relay address
    // with http. After each refusal the memory must still equal the defaults, so no part of the
    // patch was applied.
    for (const SettingsPatch* patch : {&name, &volume, &relays}) {
        EXPECT_THAT(update_settings_job(*patch, *stores_), HoldsError(AppCommandError::InvalidInput));
        EXPECT_EQ(settings_file(), before);
        EXPECT_EQ(current(), settings::Settings{});
    }
    EXPECT_EQ(store::status_of(settings::load_settings(dir_ / "settings.json")), store::LoadStatus::Loaded);
}

// Jobs run on the blocking pool's threads at once: their saves never interleave, and the file always holds
// the record in memory.
TEST_F(JobsTest, ConcurrentJobsOnTheBlockingPoolLeaveFileAndMemoryInAgreement) {
    install({});
    rt::BlockingPool pool("store-jobs", 4);
    // Of the numbers 0 to 23, the eight divisible by 3 save a layout under a name of its own and
    // the other sixteen set a volume. Eight layouts are within the limit, so none may be missing
    // at the end.
    constexpr int kJobs = 24;
    std::latch done(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        (void)pool.spawn_blocking([&, i] {
            if (i % 3 == 0) {
                (void)save_layout_job(layout("L" + std::to_string(i)), true, *stores_);
            } else {
                SettingsPatch patch;
                patch.game_volume = static_cast<std::uint8_t>(i);
                (void)update_settings_job(patch, *stores_);
            }
            done.count_down();
        });
    }
    // The reads below must wait until each job has counted down, which it does only after its save
    // has returned.
    done.wait();
    std::lock_guard lock(stores_->mutex);
    // Which volume wins depends on thread timing, so the file is compared with the memory and not
    // with a fixed value.
    EXPECT_EQ(settings_file(), settings::encode_settings(current()));
    EXPECT_EQ(testing::read_file(dir_ / "layouts.json"), encode_layouts(stores_->data.late->layouts));
    EXPECT_EQ(stores_->data.late->layouts.named.size(), 8u);
}

TEST_F(JobsTest, TheDefaultLayoutMustNameASavedLayout) {
    SettingsPatch patch;
    patch.default_layout = std::optional<std::string>("Quad");
    EXPECT_THAT(update_settings_job(patch, *stores_), HoldsError(AppCommandError::InvalidInput));  // no store yet
    install({{layout("quad")}, {}});
    // The lookup ignores case, so "QUAD" finds the layout "quad", but the setting keeps the
    // spelling it was given.
    patch.default_layout = std::optional<std::string>("QUAD");
    ASSERT_THAT(update_settings_job(patch, *stores_), HoldsValue());
    EXPECT_EQ(current().default_layout, "QUAD");
    patch.default_layout = std::optional<std::string>("Duo");
    EXPECT_THAT(update_settings_job(patch, *stores_), HoldsError(AppCommandError::InvalidInput));
    // An empty inner value clears the default and needs no saved layout to match.
    patch.default_layout = std::optional<std::string>();
    ASSERT_THAT(update_settings_job(patch, *stores_), HoldsValue());
    EXPECT_FALSE(current().default_layout);
}

TEST_F(JobsTest, SavingLayouts) {
    EXPECT_THAT(save_layout_job(layout("A"), false, *stores_), HoldsError(AppCommandError::NotAvailable));
    install({});
    ASSERT_THAT(save_layout_job(layout("Quad"), false, *stores_), HoldsValue());
    ASSERT_THAT(save_layout_job(layout("Duo", 2), false, *stores_), HoldsValue());
    // Kept to show that the refused save below does not rewrite the file.
    const std::string file = testing::read_file(dir_ / "layouts.json");
    // Names that differ only in case count as the same, so without permission to overwrite this is
    // a clash.
    EXPECT_THAT(save_layout_job(layout("QUAD"), false, *stores_), HoldsError(AppCommandError::NameTaken));
    EXPECT_EQ(testing::read_file(dir_ / "layouts.json"), file);

    auto reply = save_layout_job(layout("QUAD", 3), true, *stores_);
    ASSERT_THAT(reply, HoldsValue());
    ASSERT_EQ(reply->layouts.size(), 2u);
    EXPECT_EQ(reply->layouts[0], layout("QUAD", 3));  // same place, the new text
    EXPECT_EQ(load_layouts(dir_ / "layouts.json").lists.named, reply->layouts);

    // Room for a 16th named layout is taken from the group layout used longest ago, the first on a tie.
    LayoutLists lists;
    // 15 named and 17 group layouts make 32, so one more named layout has to push out a group.
    for (int i = 0; i < 15; ++i) lists.named.push_back(layout("L" + std::to_string(i)));
    for (int i = 0; i < 17; ++i) {
        GroupLayout g{{static_cast<std::uint8_t>(i)}, 2, layout("g", 2).tiles, static_cast<std::uint32_t>(100 + i)};
        // Groups 5 and 9 share the lowest day, 3, while the others have 100 and up. Index 5 must
        // go, which moves group 6 to index 5 and group 9 to index 8, as checked below by the first
        // key byte.
        if (i == 5 || i == 9) g.used_day = 3;
        lists.groups.push_back(g);
    }
    stores_->data.late->layouts = lists;
    ASSERT_THAT(save_layout_job(layout("New"), true, *stores_), HoldsValue());
    const auto& groups = stores_->data.late->layouts.groups;
    ASSERT_EQ(groups.size(), 16u);
    EXPECT_EQ(groups[5].group[0], 6);
    EXPECT_EQ(groups[8].group[0], 9);
    // There are 16 named layouts now. Evicting groups makes no room beyond that, so the job
    // answers Full.
    EXPECT_THAT(save_layout_job(layout("Newer"), false, *stores_), HoldsError(AppCommandError::Full));

    lists.groups.pop_back();  // 15 named and 16 groups: nothing to evict
    stores_->data.late->layouts = lists;
    ASSERT_THAT(save_layout_job(layout("New"), false, *stores_), HoldsValue());
    EXPECT_EQ(stores_->data.late->layouts.groups.size(), 16u);

    block("layouts.json.tmp");
    // A copy, not a reference, so that it can show whether the failed job changed the lists.
    const auto kept = stores_->data.late->layouts;
    EXPECT_THAT(save_layout_job(layout("L0", 2), true, *stores_), HoldsError(AppCommandError::SaveFailed));
    EXPECT_EQ(stores_->data.late->layouts, kept);
}

TEST_F(JobsTest, DeletingLayoutsAndTheDefaultWithThem) {
    EXPECT_THAT(delete_layout_job("A", *stores_), HoldsError(AppCommandError::NotAvailable));
    install({{layout("Quad"), layout("Duo")}, {}});
    EXPECT_THAT(delete_layout_job("Trio", *stores_), HoldsError(AppCommandError::NotFound));
    // A name that isn't found ends the job before any save.
    EXPECT_FALSE(testing::exists(dir_ / "layouts.json"));

    // The default goes first: when its settings cannot be saved, the layout stays too.
    current().default_layout = "Quad";
    block("settings.json.tmp");
    EXPECT_THAT(delete_layout_job("quad", *stores_), HoldsError(AppCommandError::SaveFailed));
    EXPECT_EQ(stores_->data.late->layouts.named.size(), 2u);
    EXPECT_EQ(current().default_layout, "Quad");
    EXPECT_FALSE(testing::exists(dir_ / "layouts.json"));
    unblock("settings.json.tmp");

    // Now the settings can be saved but the layouts can't. The order leaves a layout that is no
    // longer the default, never a default that names a deleted layout.
    block("layouts.json.tmp");
    EXPECT_THAT(delete_layout_job("quad", *stores_), HoldsError(AppCommandError::SaveFailed));
    EXPECT_EQ(stores_->data.late->layouts.named.size(), 2u);
    EXPECT_FALSE(current().default_layout);  // the settings were saved first
    EXPECT_EQ(settings::load_settings(dir_ / "settings.json").index(), 0u);
    unblock("layouts.json.tmp");

    // The failed attempt above has already cleared the default, so it is set again for the delete
    // that succeeds.
    current().default_layout = "Quad";
    auto reply = delete_layout_job("QUAD", *stores_);
    ASSERT_THAT(reply, HoldsValue());
    EXPECT_EQ(reply->layouts, (std::vector<NamedLayout>{layout("Duo")}));
    EXPECT_FALSE(reply->default_layout);

    // The name is cleaned before it is looked up, for the default as for the layout.
    current().default_layout = "Duo";
    reply = delete_layout_job(" duo\t", *stores_);
    ASSERT_THAT(reply, HoldsValue());
    EXPECT_TRUE(reply->layouts.empty());
    EXPECT_FALSE(reply->default_layout);
    // Asking for the layouts separately must give the same list as the delete job's own answer.
    EXPECT_THAT(layouts_reply(*stores_), HoldsValue(Field(&LayoutsReply::layouts, reply->layouts)));
}

TEST_F(JobsTest, ForgettingAllSeenViewers) {
    EXPECT_THAT(forget_seen_viewers_job(*stores_), HoldsError(AppCommandError::NotAvailable));
    install({});
    // The file is written even when there was no viewer to forget.
    EXPECT_THAT(forget_seen_viewers_job(*stores_), HoldsValue());
    EXPECT_EQ(testing::read_file(dir_ / "seen_viewers.json"), "{\"version\":1,\"viewers\":[]}");

    stores_->data.late->seen_viewers.push_back({"Ana", {}, 1, false});
    testing::write_file(dir_ / "seen_viewers.json.bad", "old");
    block("seen_viewers.json.bak");  // a companion that cannot be deleted
    // Unlike the other jobs, this one clears the memory and the main file even though it reports
    // SaveFailed. The error tells that a companion file, here the .bak, is still there; the .bad
    // file was deleted all the same.
    EXPECT_THAT(forget_seen_viewers_job(*stores_), HoldsError(AppCommandError::SaveFailed));
    EXPECT_TRUE(stores_->data.late->seen_viewers.empty());
    EXPECT_FALSE(testing::exists(dir_ / "seen_viewers.json.bad"));
    EXPECT_EQ(testing::read_file(dir_ / "seen_viewers.json"), "{\"version\":1,\"viewers\":[]}");
}

}  // namespace
}  // namespace qm::portable
