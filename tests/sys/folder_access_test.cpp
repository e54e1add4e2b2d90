/*
 * Checks how folder permissions on Linux are turned into Windows-style access entries, and how
 * those entries are judged. The first tests feed hand-made SIDs and entry lists to the pure
 * functions. The FolderAccessTest cases shape a real temporary folder with chmod and setfacl, then
 * read it back through inspect_folder_acl, so each expectation depends on the mode and ACL steps
 * just before it. The last test asks for the user at the other end of a socket pair.
 */
#include "sys/folder_access.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

namespace qm::sys {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::Not;
using qm::testing::HoldsValue;

TEST(ClassifyWellKnownSid, WholeTextIgnoringAsciiCase) {
    const std::string user = "S-1-22-1-1000";
    EXPECT_EQ(classify_well_known_sid("s-1-5-18", user), SidClass::TrustedSystem);
    // One digit longer than the Users SID below, so a comparison by prefix would wrongly take it
    // for Users.
    EXPECT_EQ(classify_well_known_sid("S-1-5-32-5450", user), SidClass::Other);
    EXPECT_EQ(classify_well_known_sid("s-1-22-1-1000", user), SidClass::CurrentUser);
    EXPECT_EQ(classify_well_known_sid("S-1-1-0", user), SidClass::Everyone);
    EXPECT_EQ(classify_well_known_sid("S-1-5-32-545", user), SidClass::Users);
    EXPECT_EQ(classify_well_known_sid("S-1-5-11", user), SidClass::AuthenticatedUsers);
    EXPECT_EQ(classify_well_known_sid("", ""), SidClass::Other);
    EXPECT_EQ(classify_well_known_sid("?3", user), SidClass::Other);
}

TEST(AccessMaskForSid, DenyAndAllowInListOrder) {
    // The third field marks a deny entry. Standing first, it takes its bits away from the wider
    // allow entry that follows.
    const std::vector<AceEntry> deny_first = {{"S-1-1-0", kWriteLikeAccess, true}, {"S-1-1-0", 0x1F01FF, false}};
    EXPECT_EQ(access_mask_for_sid(deny_first, "S-1-1-0") & kWriteLikeAccess, 0u);
    // The other order: bit 0x2 is settled by the allow entry, and the later deny does not take it
    // back.
    const std::vector<AceEntry> allow_first = {{"X", 0x2, false}, {"X", 0x2, true}};
    EXPECT_EQ(access_mask_for_sid(allow_first, "X"), 0x2u);
    // An entry that is only passed on to what is made inside counts for nothing on the folder
    // itself, however wide its mask.
    const std::vector<AceEntry> inherit_only = {{"S-1-1-0", 0x1F01FF, false, true, true}};
    EXPECT_EQ(access_mask_for_sid(inherit_only, "S-1-1-0"), 0u);
}

// Gives each test a fresh folder of its own, so that ACL entries left by one test cannot reach the
// next.
class FolderAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-access-XXXXXX").string();
        // mkdtemp writes the final name into the string in place, so dir_ can be taken from it
        // only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static void setfacl(const std::string& args, const std::filesystem::path& path) {
        const std::string command = "setfacl " + args + " '" + path.string() + "'";
        // FAIL returns from this helper only; the calling test goes on, already marked as failed.
        if (qm::testing::debian_system(command) != 0)
            FAIL() << "setfacl failed (install-deps installs acl): " << command;
    }
    std::filesystem::path dir_;
};

TEST_F(FolderAccessTest, ModeAndAclEntriesBecomeAccessEntries) {
    ::chmod(dir_.c_str(), 0750);
    auto acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_EQ(acl->owner, current_user_sid());
    EXPECT_TRUE(acl->dacl_protected);
    ASSERT_TRUE(acl->aces);
    ASSERT_EQ(acl->aces->size(), 2u);  // others get nothing and are left out
    EXPECT_EQ((*acl->aces)[0], (AceEntry{current_user_sid(), kFullFileAccess, false, false, true}));
    EXPECT_EQ((*acl->aces)[1].mask, 0x1200A9u);  // r-x: no write-like bit
    EXPECT_EQ((*acl->aces)[1].mask & kWriteLikeAccess, 0u);

    setfacl("-m u:65534:rwx", dir_);
    // A default entry for others comes back for S-1-1-0 with both inheritance fields set, next to
    // the plain entry of the named user. The folder no longer counts as protected.
    setfacl("-d -m o::rx", dir_);
    acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_FALSE(acl->dacl_protected);
    EXPECT_THAT(*acl->aces, Contains(AceEntry{"S-1-22-1-65534", 0x1201FF, false, false, false}));
    EXPECT_THAT(*acl->aces, Contains(AceEntry{"S-1-1-0", 0x1200A9, false, true, true}));

    // The entry itself still says rwx, but rwx limited by r-x leaves r-x, so the reported mask
    // falls from 0x1201FF to 0x1200A9.
    setfacl("-m m::r-x", dir_);  // the mask limits the named user
    acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_THAT(*acl->aces, Contains(AceEntry{"S-1-22-1-65534", 0x1200A9, false, false, false}));
}

TEST_F(FolderAccessTest, EachClassGetsItsOwnRights) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The group is read from the folder, not assumed: a parent with the setgid bit would pass on
    // its own group.
    const std::string group = gid_sid(st.st_gid);

    ::chmod(dir_.c_str(), 0757);  // others may write
    auto acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_THAT(*acl->aces, Contains(AceEntry{"S-1-1-0", 0x1201FF, false, false, false}));

    // With an ACL the mode's group bits are its mask (rwx here); the owning group keeps its own r-x.
    ::chmod(dir_.c_str(), 0750);
    setfacl("-m u:65534:rwx", dir_);
    acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_THAT(*acl->aces, Contains(AceEntry{group, 0x1200A9, false, false, false}));

    // A default ACL's named user is passed on to what is made inside, not granted on the folder.
    setfacl("-b", dir_);
    // The access entries were cleared first, so the named user can now come only from the default
    // ACL.
    setfacl("-d -m u:65534:rwx", dir_);
    acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_THAT(*acl->aces, Contains(AceEntry{"S-1-22-1-65534", 0x1201FF, false, true, true}));
    EXPECT_EQ(access_mask_for_sid(*acl->aces, "S-1-22-1-65534"), 0u);
}

// An ACL of more entries than the first read's buffer holds is read whole.
TEST_F(FolderAccessTest, ALargeAclIsReadWhole) {
    std::string entries;
    // 70 named users, 20000 to 20069. With the owner, group, mask and others entries that makes
    // 74, or 4 + 74 * 8 = 596 bytes in the kernel's ACL attribute. Finding the last uid shows that
    // the end was read too.
    for (int uid = 20000; uid < 20070; ++uid) entries += (entries.empty() ? "u:" : ",u:") + std::to_string(uid) + ":rx";
    setfacl("-m " + entries, dir_);
    auto acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_THAT(*acl->aces, Contains(Field(&AceEntry::sid, "S-1-22-1-20069")));
}

TEST_F(FolderAccessTest, MakeFolderPrivateStripsAclsAndMode) {
    ::chmod(dir_.c_str(), 0777);
    // Both an access entry and a default entry are set, since removing one kind leaves the other
    // in place.
    setfacl("-m u:65534:rwx", dir_);
    setfacl("-d -m u:65534:rwx", dir_);
    ASSERT_THAT(make_folder_private(dir_), HoldsValue());
    auto acl = inspect_folder_acl(dir_);
    ASSERT_THAT(acl, HoldsValue());
    EXPECT_TRUE(acl->dacl_protected);
    EXPECT_EQ(*acl->aces, (std::vector<AceEntry>{{current_user_sid(), kFullFileAccess, false, false, true}}));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // 07777 also covers the setuid, setgid and sticky bits, so none of them may remain.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FolderAccessTest, ALinkIsNotFollowed) {
    // The link leads to an existing folder, so the refusals below come from the link itself and
    // not from a missing target. file_id_of_path does follow it, which is why both ids agree.
    std::filesystem::create_directory_symlink(dir_, dir_ / "link");
    EXPECT_FALSE(inspect_folder_acl(dir_ / "link").has_value());
    EXPECT_FALSE(make_folder_private(dir_ / "link").has_value());
    EXPECT_EQ(file_id_of_path(dir_ / "link"), file_id_of_path(dir_));
}

TEST(PeerUserSid, TheOtherEndOfAUnixSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_THAT(peer_user_sid(fds[0]), HoldsValue(current_user_sid()));
    ::close(fds[0]);
    ::close(fds[1]);
    // The number no longer names an open descriptor, so the lookup has to fail and not name a
    // user.
    EXPECT_FALSE(peer_user_sid(fds[0]).has_value());
}

}  // namespace
}  // namespace qm::sys
