// Every kind of damage to every store file, through the entry points the application uses: an unusable
// file is moved aside and the store starts empty (or with defaults) with its notice or line; a file that
// cannot be read stays in place, and no later save overwrites it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "portable/app_stores.hpp"
#include "portable/created_files.hpp"
#include "portable/fixtures.hpp"
#include "portable/jobs.hpp"
#include "portable/settings/settings_file.hpp"
#include "portable/text_util.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using testing::TempDir;

// One byte is enough to tell apart the few peers used in this test.
proto::PeerId peer(std::uint8_t n) {
    proto::PeerId id;
    id.bytes[0] = n;
    return id;
}

// One row of the test table: a store file, its size limit, a text that loads without complaint,
// and how to load and change that store.
struct Store {
    const char* file;
    // In bytes. The oversize case inserts this many spaces, which takes any valid text past the
    // limit.
    std::uint64_t limit;
    std::string valid;
    // Loads the store as the application does; true when it came up empty or with defaults.
    std::function<bool(AppStores&, const std::filesystem::path&)> load;
    // A later change that would save the file; true when the change reports its save as done.
    std::function<bool(AppStores&, const std::filesystem::path&)> change;
};

// Each valid text differs from an empty or default store, for example volume 33 or one blocked
// peer. If a damaged file were accepted after all, load would see that content and return false.
std::vector<Store> stores() {
    settings::Settings custom;
    custom.game_volume = 33;
    SeenViewerList viewers = {{"Ana", peer(1), 10, false}};
    LayoutLists layouts{{NamedLayout{"Solo", 1, {LayoutTile{0, 0, 0, 10000, 10000, 0, true}}}}, {}};
    return {
        {"settings.json", 65536, settings::encode_settings(custom),
         [](AppStores& s, auto&) { return s.data.settings == settings::Settings{}; },
         [](AppStores& s, auto&) { return update_settings_job({}, s).has_value(); }},
        {"blocklist.json", 131072, encode_blocklist({peer(1)}),
         [](AppStores& s, auto&) { return s.data.block_list.empty(); },
         [](AppStores& s, auto&) { return !persist_block(s, peer(2)); }},
        {"known_streamers.json", 262144, encode_known_streamers({{peer(1), "Mira"}}),
         [](AppStores& s, auto&) { return s.data.known_streamers.empty(); },
         [](AppStores& s, auto&) {
             // The persist and record calls return a notice on failure and nothing on success,
             // hence the negation. The job calls return a result that is tested with has_value
             // instead.
             return !persist_known_streamer(s, encode_hex_lower(peer(2).bytes), "Bo");
         }},
        {"seen_viewers.json", 262144, encode_seen_viewers(viewers),
         [](AppStores& s, const std::filesystem::path& dir) {
             // This store is not read by load_stores but when the late stores are installed, so
             // the reading has to happen inside this function.
             install_late_stores(s, dir);
             return s.data.late->seen_viewers.empty();
         },
         [](AppStores& s, auto&) {
             s.data.stream_tally.emplace();  // a stream is live
             s.data.settings.share_notice_shown = true;
             return !record_seen_viewer(s, peer(2), "Bo", 11);
         }},
        {"layouts.json", 65536, encode_layouts(layouts),
         [](AppStores& s, const std::filesystem::path& dir) {
             install_late_stores(s, dir);
             return s.data.late->layouts.named.empty();
         },
         [](AppStores& s, auto&) {
             // Uses a name other than the one in the valid text, so this is a new layout and not a
             // replacement.
             return save_layout_job(NamedLayout{"Duo", 1, {LayoutTile{0, 0, 0, 1, 1, 0, true}}}, false, s)
                 .has_value();
         }},
        {"created.json", 16384, encode_created_file({{CreatedKind::StartupEntry, CreatedState::Created, 1}}),
         [](AppStores&, auto&) { return true; },
         [](AppStores&, const std::filesystem::path& dir) {
             // AppStores holds nothing of this ledger. The update reads and writes the file
             // itself, which is why the load function above has nothing to check.
             return update_created_file(dir / "created.json", CreatedKind::LinkRegistration,
                                        CreatedState::Pending, 2)
                 .has_value();
         }},
    };
}

enum class Damage {
    Truncated,
    Oversize,
    WrongVersion,
    DuplicateKey,
    ByteOrderMark,
    // A raw NUL byte: first, inside the "version" key, between the first two tokens, last, and between the
    // file and a second object (which a reader that stops at the NUL never sees).
    NulFirst,
    NulInString,
    NulBetweenTokens,
    NulLast,
    NulThenText,
    Folder,
    UnreadableMode,
};
// Kept by hand beside the enum: a new kind of damage is tested only once it is listed here too.
constexpr Damage kEveryDamage[] = {Damage::Truncated,    Damage::Oversize,         Damage::WrongVersion,
                                   Damage::DuplicateKey, Damage::ByteOrderMark,    Damage::NulFirst,
                                   Damage::NulInString,  Damage::NulBetweenTokens, Damage::NulLast,
                                   Damage::NulThenText,  Damage::Folder,           Damage::UnreadableMode};

// Works on a copy of the valid text and spoils it in one way, so that a rejection can be traced to
// that single fault.
std::string damaged(const Store& store, Damage damage) {
    std::string text = store.valid;
    switch (damage) {
        case Damage::Truncated:
            // The first half lacks the closing brace, so the JSON is incomplete.
            return text.substr(0, text.size() / 2);
        case Damage::Oversize:
            // Spaces after the opening brace are legal JSON. Only the size is wrong, so a reader
            // without a limit would accept the text.
            return text.insert(1, store.limit, ' ');
        case Damage::WrongVersion: {
            const auto at = text.find("\"version\"");
            // Searching from the key finds the first digit of its value, so "version": 1 becomes
            // "version": 99 and the rest stays valid.
            const auto digit = text.find_first_of("0123456789", at);
            return text.replace(digit, 1, "99");
        }
        case Damage::DuplicateKey:
            // Adds a second version key in front of the existing one, which many JSON readers
            // would silently accept.
            return text.insert(1, "\"version\":1,");
        case Damage::ByteOrderMark:
            return "\xEF\xBB\xBF" + text;
        case Damage::NulFirst:
            // The count-and-character form is needed, because a C string holding a NUL would be
            // taken as empty and insert nothing.
            return text.insert(0, 1, '\0');
        case Damage::NulInString:
            // Offset 4 counts the opening quote, so the NUL lands between "ver" and "sion".
            return text.insert(text.find("\"version\"") + 4, 1, '\0');
        case Damage::NulBetweenTokens:
            return text.insert(1, 1, '\0');
        case Damage::NulLast:
            return text + '\0';
        case Damage::NulThenText:
            return text + '\0' + "{\"version\":1}";
        default:
            // Reached for UnreadableMode, where the content stays valid and the file mode alone
            // causes the failure. The folder case never asks for a text.
            return text;
    }
}

TEST(Damage, EveryStoreFileEveryKindOfDamage) {
    for (const Store& store : stores()) {
        for (const Damage damage : kEveryDamage) {
            // The number is the position in the enum, counted from 0: 0 is Truncated and 11 is
            // UnreadableMode.
            SCOPED_TRACE(std::string(store.file) + " damage " + std::to_string(static_cast<int>(damage)));
            TempDir dir;
            const auto path = dir / store.file;
            // Splits the cases by outcome: content that was read and refused is moved aside,
            // content that could not be read must stay put.
            const bool unreadable = damage == Damage::Folder || damage == Damage::UnreadableMode;
            if (damage == Damage::Folder) {
                // The inner folder lets the end of the test check that the content survived, not
                // just the outer name.
                std::filesystem::create_directories(path / "inside");
            } else {
                testing::write_file(path, damaged(store, damage));
            }
            if (damage == Damage::UnreadableMode) ::chmod(path.c_str(), 0);
            // Taken before the guard below starts, since mode 0 would refuse the read from then
            // on.
            const std::string before = damage == Damage::Folder ? "" : testing::read_file(path);

            // Optional so that the guard covers only the mode case and can be ended early, before
            // the file is checked.
            std::optional<testing::WithoutFileOverride> as_plain_user;
            if (damage == Damage::UnreadableMode) as_plain_user.emplace();
            auto loaded = load_stores(
                DataFolder{dir.path(), std::nullopt, DataFolderKind::ExeFolder, AppDataReason::None},
                IdentityContext{{dir / "keys", ::geteuid(), "00112233445566778899aabbccddeeff"}});
            // A damaged store must not keep the application from starting, so the load as a whole
            // succeeds for every row.
            ASSERT_TRUE(loaded.has_value());
            ::testing::internal::CaptureStderr();
            // Capture surrounds this call alone, because the late stores report their reset as a
            // line on stderr and not as a startup notice.
            EXPECT_TRUE(store.load(*loaded->stores, dir.path()));
            const std::string lines = ::testing::internal::GetCapturedStderr();
            if (std::string_view(store.file) == "settings.json") {
                // Comparing the whole list also shows that the undamaged stores stay quiet. The
                // folder has no identity yet, but creating the first one raises no notice.
                EXPECT_EQ(loaded->startup_notices, std::vector<StoreNotice>{StoreNotice::SettingsReset});
            } else if (std::string_view(store.file) == "blocklist.json") {
                EXPECT_EQ(loaded->startup_notices, std::vector<StoreNotice>{StoreNotice::BlockListReset});
            } else if (std::string_view(store.file) == "known_streamers.json") {
                EXPECT_EQ(loaded->startup_notices,
                          std::vector<StoreNotice>{StoreNotice::KnownStreamersReset});
            } else if (std::string_view(store.file) != "created.json") {
                // Covers the two late stores. The ledger is left out because nothing has read it
                // at this point.
                EXPECT_NE(lines.find("file was unusable and starts empty"), std::string::npos);
            }

            const bool saved = store.change(*loaded->stores, dir.path());
            if (unreadable) {
                // The change must report its failure, or the user would take it as saved while the
                // file still holds the old content.
                EXPECT_FALSE(saved);
                EXPECT_FALSE(testing::exists(std::filesystem::path(path.string() + ".bad")));
                // Ends the guard first, so that the checks run with the rights the test started
                // with.
                as_plain_user.reset();
                if (damage == Damage::Folder) {
                    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
                } else {
                    ::chmod(path.c_str(), 0600);
                    EXPECT_EQ(testing::read_file(path), before);
                }
            } else {
                EXPECT_TRUE(saved);
                // Checked after the change and not after the load, since the ledger is moved aside
                // only when it is updated. The copy must hold the damaged bytes exactly, NULs
                // included.
                EXPECT_EQ(testing::read_file(dir / (std::string(store.file) + ".bad")), before);
            }
        }
    }
}

}  // namespace
}  // namespace qm::portable
