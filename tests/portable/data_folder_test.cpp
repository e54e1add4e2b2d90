/*
 * Runs resolve_data_folder against real folders with real modes, ACLs and links, and checks which
 * folder it picks, why, and what it leaves on disk. The fixture builds a private executable folder
 * and a data home under a temporary folder and describes both in env_. A test spoils one of them
 * or edits env_, then calls resolve() or expect_per_user(), which creates or repairs folders as it
 * answers. Later calls in a test therefore meet what earlier ones made, so changes are undone in
 * between. The plain TESTs at the end cover the path check, the environment lookup and the ACL
 * rule by themselves.
 */
#include "portable/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "portable/fixtures.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using ::testing::Field;
using ::testing::Optional;
using ::testing::Property;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// gives 0, which no expectation of 0700 or 0755 can match.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// FAIL() returns from this helper only: the calling test is marked as failed but goes on. The path
// is put in single quotes for the shell, so spaces in it do no harm.
void setfacl(const std::string& args, const std::filesystem::path& path) {
    const std::string command = "setfacl " + args + " '" + path.string() + "'";
    if (qm::testing::debian_system(command) != 0)
        FAIL() << "setfacl failed (install-deps installs acl): " << command;
}

class DataFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // create_directories is subject to the umask, so the mode is set in a second step. A umask
        // that left group write on would otherwise turn the private starting case into a shared
        // one.
        std::filesystem::create_directories(app_);
        ::chmod(app_.c_str(), 0700);
        std::filesystem::create_directories(home_);
        // Only the folder is created, not a file named quillmere: the tests depend on the folder
        // part of this path.
        env_.exe_path = app_ / "quillmere";
        env_.data_home = home_;
        // Neither folder contains app_, so by default the system folder rule does not apply.
        env_.system_folders = {dir_ / "usr", dir_ / "opt"};
    }
    std::expected<DataFolder, StartupStoreFailure> resolve() { return resolve_data_folder(env_); }
    // Resolves and checks the outcome for a per-user folder, both levels of it on disk included.
    // The ASSERT leaves only this helper when resolving fails, which keeps the lines after it from
    // reading a missing value.
    void expect_per_user(AppDataReason reason) {
        auto folder = resolve();
        ASSERT_THAT(folder, HoldsValue());
        EXPECT_EQ(folder->path, home_ / "Quillmere");
        EXPECT_EQ(folder->kind, DataFolderKind::AppData);
        EXPECT_EQ(folder->app_data_reason, reason);
        EXPECT_EQ(mode_of(home_ / "Quillmere"), 0700u);
        EXPECT_EQ(mode_of(home_ / "Quillmere" / "WebView2"), 0700u);
    }

    // Must stay the first member: app_ and home_ are initialised from it, and members are
    // initialised in order of declaration.
    TempDir dir_;
    std::filesystem::path app_ = dir_ / "games" / "Quillmere";
    std::filesystem::path home_ = dir_ / "home" / ".local" / "share";
    DataFolderEnvironment env_;
};

TEST_F(DataFolderTest, APrivateExecutableFolderGetsThePortableFolder) {
    auto folder = resolve();
    ASSERT_THAT(folder, HoldsValue());
    EXPECT_EQ(folder->path, app_ / "Quillmere-data");
    EXPECT_EQ(folder->kind, DataFolderKind::ExeFolder);
    EXPECT_EQ(folder->app_data_reason, AppDataReason::None);
    EXPECT_FALSE(folder->fallback_detail);
    EXPECT_EQ(mode_of(app_ / "Quillmere-data"), 0700u);
    EXPECT_EQ(mode_of(app_ / "Quillmere-data" / "WebView2"), 0700u);
    // Choosing the portable folder must not leave an empty per-user folder behind.
    EXPECT_FALSE(testing::exists(home_ / "Quillmere"));
}

TEST_F(DataFolderTest, AnExecutableFolderOthersMayOnlyReadStillGetsThePortableFolder) {
    ::chmod(app_.c_str(), 0755);
    // With 0755 others may list and enter the folder but not write to it. It is the write right
    // that rules a folder out, as the 0777 cases show.
    auto folder = resolve();
    ASSERT_THAT(folder, HoldsValue());
    EXPECT_EQ(folder->kind, DataFolderKind::ExeFolder);
    EXPECT_EQ(folder->app_data_reason, AppDataReason::None);
}

// The per-user folder's parent may be a link (a data home kept on another disk); only what lies below it
// is checked for links.
TEST_F(DataFolderTest, APerUserDataHomeReachedThroughALinkIsUsed) {
    ::chmod(app_.c_str(), 0777);
    std::filesystem::create_directories(dir_ / "elsewhere" / "share");
    std::filesystem::create_directory_symlink(dir_ / "elsewhere" / "share", dir_ / "share-link");
    env_.data_home = dir_ / "share-link";
    // The executable's folder is open to all at this point, which forces the choice of the data
    // home.
    auto folder = resolve();
    ASSERT_THAT(folder, HoldsValue());
    // The answer keeps the spelling through the link; the last check goes by the real path to show
    // that the folders were made on the other side.
    EXPECT_EQ(folder->path, dir_ / "share-link" / "Quillmere");
    EXPECT_EQ(folder->kind, DataFolderKind::AppData);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "elsewhere" / "share" / "Quillmere" / "WebView2"));
}

// A parent's default ACL is copied onto a folder made inside it: the new data folder is given to the user
// alone all the same, and so is its WebView2 folder.
TEST_F(DataFolderTest, ANewFolderDoesNotKeepItsParentsDefaultAcl) {
    ::chmod(app_.c_str(), 0777);
    // This has to come before resolving, because default entries are copied only when a folder is
    // created. A numeric id is used so that no account name has to be looked up.
    setfacl("-d -m u:65534:rwx", home_);
    expect_per_user(AppDataReason::ExeFolderShared);
    // Both levels are inspected because a default ACL kept by the outer folder would be passed on
    // to WebView2.
    for (const auto& made : {home_ / "Quillmere", home_ / "Quillmere" / "WebView2"}) {
        auto acl = sys::inspect_folder_acl(made);
        ASSERT_THAT(acl, HoldsValue());
        EXPECT_TRUE(folder_acl_is_private(*acl, sys::current_user_sid())) << made;
        EXPECT_TRUE(acl->dacl_protected) << made;
    }
}

// Each block spoils one condition, checks the reason and then puts the condition right, so that
// the next block again starts from a private executable folder. The per-user folder made by the
// first block stays, so the later ones also show that an existing one is accepted.
TEST_F(DataFolderTest, ReasonsForThePerUserFolder) {
    {
        SCOPED_TRACE("others may write to the executable's folder");
        ::chmod(app_.c_str(), 0777);
        expect_per_user(AppDataReason::ExeFolderShared);
        ::chmod(app_.c_str(), 0700);
    }
    {
        SCOPED_TRACE("a named user may write through an ACL");
        setfacl("-m u:65534:rwx", app_);
        expect_per_user(AppDataReason::ExeFolderShared);
        // Removes the extended entries and leaves the plain mode for the blocks that follow.
        setfacl("-b", app_);
    }
    {
        SCOPED_TRACE("inside a system folder, named in another case with a trailing separator");
        // No folder named GAMES exists here, so the match with games has to come from comparing
        // the text without regard to case.
        env_.system_folders = {std::filesystem::path(dir_.path().string() + "/GAMES/")};
        expect_per_user(AppDataReason::InsideProgramFiles);
        env_.system_folders = {dir_ / "gam"};  // a folder whose name is only a prefix is not a parent
        auto folder = resolve();
        ASSERT_THAT(folder, HoldsValue());
        EXPECT_EQ(folder->kind, DataFolderKind::ExeFolder);
        env_.system_folders = {};
        // The check just above made the portable folder; it goes so that the next blocks do not
        // start with one.
        std::filesystem::remove_all(app_ / "Quillmere-data");
    }
    {
        SCOPED_TRACE("reached through a link");
        std::filesystem::create_directory_symlink(dir_ / "games", dir_ / "linked");
        // The link is an ancestor, while linked/Quillmere itself is a real folder. Looking at the
        // executable's own folder alone would miss it.
        env_.exe_path = dir_ / "linked" / "Quillmere" / "quillmere";
        expect_per_user(AppDataReason::ReparsePoint);
        env_.exe_path = app_ / "quillmere";
    }
    {
        SCOPED_TRACE("an executable folder that cannot be inspected");
        // The folder gone is never created. Failing to inspect it leads to the per-user folder and
        // not to a start failure.
        env_.exe_path = dir_ / "gone" / "quillmere";
        expect_per_user(AppDataReason::ExeFolderAccessUnknown);
        env_.exe_path = app_ / "quillmere";
    }
}

TEST_F(DataFolderTest, AnUnusablePortableFolderFallsBackWithItsDetail) {
    testing::write_file(app_ / "Quillmere-data", "not a folder");
    expect_per_user(AppDataReason::PortableFolderUnusable);
    // Resolves a second time because expect_per_user does not hand its result back. The detail
    // names the exact path and what is wrong with it.
    EXPECT_THAT(resolve()->fallback_detail, Optional((app_ / "Quillmere-data").string() + " exists and is not a folder"));

    std::filesystem::remove(app_ / "Quillmere-data");
    std::filesystem::create_directory(app_ / "Quillmere-data");
    // The portable folder itself is fine this time, but a file occupies the name of its WebView2
    // folder, which makes the whole folder unusable.
    testing::write_file(app_ / "Quillmere-data" / "WebView2", "");
    expect_per_user(AppDataReason::PortableFolderUnusable);

    std::filesystem::remove_all(app_ / "Quillmere-data");
    // The link leads to a real folder and is still refused, with the reason for links and not the
    // one for unusable folders.
    std::filesystem::create_directory_symlink(dir_ / "home", app_ / "Quillmere-data");
    expect_per_user(AppDataReason::ReparsePoint);
}

TEST_F(DataFolderTest, AnOpenDataFolderIsRepairedOnceAndThenAcceptedUnchanged) {
    const auto data = app_ / "Quillmere-data";
    std::filesystem::create_directories(data / "WebView2");
    ::chmod(data.c_str(), 0755);
    // A default entry does not show in the mode bits, so the repair has to be confirmed through
    // the ACL further down as well as by mode_of.
    setfacl("-d -m u:65534:rwx", data);
    // Marks the folder's contents: the repair may change rights but must keep the files.
    testing::write_file(data / "settings.json", "{}");
    ASSERT_THAT(resolve(), HoldsValue());
    auto acl = sys::inspect_folder_acl(data);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_TRUE(folder_acl_is_private(*acl, sys::current_user_sid()));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(testing::read_file(data / "settings.json"), "{}");

    // Owner rights short of full control (no traverse) are repaired too.
    ::chmod(data.c_str(), 0600);
    ASSERT_THAT(resolve(), HoldsValue());
    EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(DataFolderTest, ARepairThatWouldMeetALinkChangesNothing) {
    const auto data = home_ / "Quillmere";
    ::chmod(app_.c_str(), 0777);
    std::filesystem::create_directories(data / "inner");
    ::chmod(data.c_str(), 0755);
    std::filesystem::create_directory_symlink(dir_ / "games", data / "inner" / "junction");
    // The executable's folder is shared, so the per-user folder is the one left to use. When that
    // is refused too there is no further choice, and the result is an error.
    auto folder = resolve();
    ASSERT_THAT(folder, HoldsError(Field(&StartupStoreFailure::error,
                                         Property(&store::StoreError::text,
                                                  "refusing to use " + (data / "inner" / "junction").string() +
                                                      ": it is a junction, symlink or other reparse point"))));
    // Still 0755: although the link sits two levels down, the refusal leaves even the top folder's
    // mode as it was.
    EXPECT_EQ(mode_of(data), 0755u);
}

TEST_F(DataFolderTest, StartFailuresAndTheirTexts) {
    // The executable's folder is still private here, so a missing data home is a failure even when
    // the portable folder could have been used.
    env_.data_home.reset();
    auto failure = resolve();
    ASSERT_THAT(failure, HoldsError());
    EXPECT_EQ(failure.error().text(),
              "Quillmere can't find a folder to keep its data in.\n\n"
              "the per-user data folder ($XDG_DATA_HOME, or ~/.local/share) is not available");

    env_.data_home = home_;
    // The lookup of the executable's path carries an errno value; it comes back as an I/O error
    // that names the operation.
    env_.exe_path = std::unexpected(ENOENT);
    failure = resolve();
    ASSERT_THAT(failure, HoldsError());
    ASSERT_NE(failure.error().error.as_io(), nullptr);
    EXPECT_EQ(failure.error().error.as_io()->op, "current_exe");

    // A bare file name has an empty parent path, so there is no folder to put the data beside.
    env_.exe_path = std::filesystem::path("quillmere");
    failure = resolve();
    ASSERT_THAT(failure, HoldsError());
    // This reads the inner cause alone. The text() of the whole failure, as in the first case,
    // puts a general sentence before it.
    EXPECT_EQ(failure.error().error.text(), "the exe path quillmere has no parent folder");

    // The start-up's report: one line on standard error, the box text, exit status 1.
    std::string boxed;
    // Pushes out anything still buffered, so that the capture holds only what the call below
    // writes.
    std::fflush(stderr);
    ::testing::internal::CaptureStderr();
    // The lambda takes the place of the message box, so the text can be compared without a screen.
    const int status = show_startup_store_error(failure.error(), [&](std::string_view text) { boxed = text; });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(written, "Quillmere: " + failure.error().text() + "\n");
    EXPECT_EQ(boxed, "Quillmere can't use its data folder. Move Quillmere to a folder in your Documents and start it again.");
}

TEST(IsPlainAbsolutePath, OnlyPathsThatNeedNoQuoting) {
    EXPECT_TRUE(is_plain_absolute_path("/opt/quillmere/quillmere"));
    // Only a whole component of two dots is refused; a name that merely begins with them is fine.
    EXPECT_TRUE(is_plain_absolute_path("/home/a/..b/x"));
    // With the slash this makes 4095 characters, the longest path accepted; the next line has 4096
    // and is refused.
    EXPECT_TRUE(is_plain_absolute_path("/" + std::string(4094, 'a')));
    EXPECT_FALSE(is_plain_absolute_path("/" + std::string(4095, 'a')));
    for (const char* bad : {"quillmere", "", "/a/../b", "/a/..", "/a/%u", "/a\\b"}) EXPECT_FALSE(is_plain_absolute_path(bad)) << bad;
}

TEST(CurrentDataFolderEnvironment, XdgDataHomeWhenAbsoluteElseHome) {
    // The values are copied because setenv may invalidate what getenv returned. After that the
    // pointers serve only to tell whether a variable was set.
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved_data = old_data ? old_data : "";
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("XDG_DATA_HOME", "relative/place", 1);
    ::setenv("HOME", "/home/someone", 1);
    // The relative XDG_DATA_HOME is passed over, and the answer is built from HOME.
    EXPECT_EQ(current_data_folder_environment().data_home, std::filesystem::path("/home/someone/.local/share"));
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(current_data_folder_environment().data_home, std::filesystem::path("/data/home"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(current_data_folder_environment().data_home);
    EXPECT_TRUE(current_data_folder_environment().exe_path.has_value());
    // Both variables are unset at this point, so one that was unset before needs nothing. The
    // checks above are EXPECTs, which lets a failing run still get here and restore them.
    if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

// Starts from an ACL that passes and changes one thing at a time, so that each refusal can be
// traced to a single rule.
TEST(FolderAclIsPrivate, EveryRuleMatters) {
    const std::string me = "S-1-22-1-1000";
    const sys::AceEntry full{me, sys::kFullFileAccess, false, false, true};
    // The defaults describe a protected ACL owned by the user; a case passes only the argument it
    // wants to differ.
    auto acl = [&](std::vector<sys::AceEntry> aces, bool protected_ = true, std::string owner = "S-1-22-1-1000") {
        return sys::FolderAcl{std::move(owner), std::move(aces), protected_};
    };
    EXPECT_TRUE(folder_acl_is_private(acl({full}), me));
    // S-1-5-18 is the local system account, which may hold full access beside the user.
    EXPECT_TRUE(folder_acl_is_private(acl({full, {"S-1-5-18", sys::kFullFileAccess}}), me));
    EXPECT_TRUE(folder_acl_is_private(acl({full, {"S-1-1-0", 0x2, true}}), me));  // deny entries are ignored
    EXPECT_FALSE(folder_acl_is_private(acl({full}, false), me));
    EXPECT_FALSE(folder_acl_is_private(acl({full}, true, "S-1-22-1-1001"), me));
    // S-1-1-0 is everyone: a single right bit granted to it is enough to refuse.
    EXPECT_FALSE(folder_acl_is_private(acl({full, {"S-1-1-0", 0x20, false, true, true}}), me));
    EXPECT_FALSE(folder_acl_is_private(acl({{me, 0x1301BF, false, false, true}}), me));  // modify, not full
    // Full rights do not count when the entry's last flag is off.
    EXPECT_FALSE(folder_acl_is_private(acl({{me, sys::kFullFileAccess, false, false, false}}), me));
    EXPECT_TRUE(folder_acl_is_private(acl({{me, sys::kGenericAll, false, false, true}}), me));
    // A deny entry for everyone was ignored above, but one that takes write access from the user
    // counts, even with a full grant after it.
    EXPECT_FALSE(folder_acl_is_private(acl({{me, sys::kWriteLikeAccess, true}, full}), me));
    // An ACL without any list is refused, although its owner and protection are right.
    EXPECT_FALSE(folder_acl_is_private(sys::FolderAcl{me, std::nullopt, true}, me));
}

}  // namespace
}  // namespace qm::portable
