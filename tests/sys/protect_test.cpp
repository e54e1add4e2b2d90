/*
 * Seals data into a blob under a scope, then checks which changes of scope, key store or blob stop
 * it from opening again. The fixture gives each test a new temporary folder with the key folder
 * inside it, so no key outlives its test. Sealing leaves a master key on disk as well as returning
 * the blob, and the tests then alter one of the two and expect one particular error kind. Damage
 * to the key store is mostly mended before the next check, so that each refusal has a single
 * cause.
 */
#include "sys/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/expected_matchers.hpp"

namespace qm::sys {
namespace {

using ::testing::Field;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

class ProtectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-protect-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the string must be mutable and
        // root_ can be taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The key folder is only named here. The first seal makes both the folder and its
        // master.key.
        scope_ = {root_ / "keys", ::geteuid(), "0123456789abcdef0123456789abcdef"};
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::vector<std::uint8_t> seal(const ProtectScope& scope) {
        // The description is 18 bytes long, and the offsets in BytesWithoutTheBlobsForm count on
        // that length.
        auto blob = protect_data(scope, data_, "Quillmere identity", entropy_);
        EXPECT_THAT(blob, HoldsValue());
        // EXPECT_THAT does not stop the test, so a failed seal gives an empty blob here instead of
        // reading a value that does not exist.
        return blob ? *blob : std::vector<std::uint8_t>{};
    }

    std::filesystem::path root_;
    ProtectScope scope_;
    const std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(32, 0xA5);
    const std::vector<std::uint8_t> entropy_ = std::vector<std::uint8_t>(20, 'e');
};

TEST_F(ProtectTest, OpensOnlyForTheSameUserMachineAndLabel) {
    const auto blob = seal(scope_);
    auto opened = unprotect_data(scope_, blob, entropy_);
    ASSERT_THAT(opened, HoldsValue());
    // With both ends of both ranges given, a result of another length is unequal too.
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), data_.begin(), data_.end()));

    // The key lives owner-only; the blob never holds the data in the clear.
    struct stat st {};
    ASSERT_EQ(::stat((scope_.key_folder / "master.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(scope_.key_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), data_.begin(), data_.begin() + 8), blob.end());

    ProtectScope other_machine = scope_;
    other_machine.machine_id = "fedcba9876543210fedcba9876543210";
    ProtectScope other_uid = scope_;
    // The folder and the process stay the same and only the number in the scope differs. The
    // expected kind is therefore NotForThisUser, not KeyStoreUnusable.
    other_uid.uid += 1;
    ProtectScope other_account = scope_;  // another account has a key of its own
    // Without a seal of its own this folder would hold no key, and the check would meet KeyMissing
    // instead, as no_key does below.
    other_account.key_folder = root_ / "other-keys";
    (void)seal(other_account);
    const auto not_for_us = HoldsError(Field(&ProtectFailure::kind, ProtectError::NotForThisUser));
    EXPECT_THAT(unprotect_data(other_machine, blob, entropy_), not_for_us);
    EXPECT_THAT(unprotect_data(other_uid, blob, entropy_), not_for_us);
    EXPECT_THAT(unprotect_data(other_account, blob, entropy_), not_for_us);
    EXPECT_THAT(unprotect_data(scope_, blob, std::vector<std::uint8_t>(20, 'f')), not_for_us);

    auto damaged = blob;
    // One flipped bit leaves the blob's form whole, so it fails as late as a foreign blob does and
    // is reported with the same kind.
    damaged.back() ^= 1;
    EXPECT_THAT(unprotect_data(scope_, damaged, entropy_), not_for_us);
    EXPECT_THAT(unprotect_data(scope_, std::vector<std::uint8_t>(10, 0), entropy_),
                HoldsError(Field(&ProtectFailure::kind, ProtectError::NotABlob)));
    ProtectScope no_key = scope_;
    // Opening does not create a key, whereas sealing into a missing folder does.
    no_key.key_folder = root_ / "never-made";
    EXPECT_THAT(unprotect_data(no_key, blob, entropy_),
                HoldsError(Field(&ProtectFailure::kind, ProtectError::KeyMissing)));
}

TEST_F(ProtectTest, RefusesAKeyStoreThatLetsOthersInOrIsALink) {
    (void)seal(scope_);
    const auto blob = seal(scope_);
    const auto unusable = HoldsError(Field(&ProtectFailure::kind, ProtectError::KeyStoreUnusable));

    ::chmod((scope_.key_folder / "master.key").c_str(), 0640);
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), unusable);
    // Sealing refuses as well, and does not replace the exposed key: the old blob still opens at
    // the end of the test.
    EXPECT_THAT(protect_data(scope_, data_, "x", entropy_), unusable);
    ::chmod((scope_.key_folder / "master.key").c_str(), 0600);

    ::chmod(scope_.key_folder.c_str(), 0755);
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), unusable);
    ::chmod(scope_.key_folder.c_str(), 0700);

    ProtectScope linked = scope_;
    linked.key_folder = root_ / "link";
    // The link's target passes every check by itself, as the last line shows, so being a link is
    // the one cause of the refusal.
    std::filesystem::create_directory_symlink(scope_.key_folder, linked.key_folder);
    EXPECT_THAT(unprotect_data(linked, blob, entropy_), unusable);
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), HoldsValue());
}

// The master key must be the folder's own 32-byte file of this user: not another user's file (the tests run
// as root, which may hand it over), not one byte longer, and not a link to a key kept elsewhere.
TEST_F(ProtectTest, RefusesAKeyOfAnotherOwnerOfAnotherSizeOrBehindALink) {
    const auto blob = seal(scope_);
    const auto key = scope_.key_folder / "master.key";
    const auto unusable = HoldsError(Field(&ProtectFailure::kind, ProtectError::KeyStoreUnusable));

    // A group of -1 leaves the group alone. Giving a file away needs privilege, so an ordinary
    // user's run stops at this assertion.
    ASSERT_EQ(::chown(key.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), unusable);
    ASSERT_EQ(::chown(key.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_THAT(unprotect_data(scope_, blob, entropy_), HoldsValue());

    const auto real = scope_.key_folder / "master.key.real";
    std::filesystem::rename(key, real);
    // The target keeps the right owner, mode and size, so a check that followed the link would
    // accept it.
    std::filesystem::create_symlink(real, key);
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), unusable);
    std::filesystem::remove(key);
    std::filesystem::rename(real, key);

    {
        // Appending keeps the file's owner and mode and makes it 33 bytes long. The inner block
        // closes the stream, so the byte is on disk before the blob is tried.
        std::ofstream longer(key, std::ios::app | std::ios::binary);
        longer.put('x');
    }
    EXPECT_THAT(unprotect_data(scope_, blob, entropy_), unusable);
}

// Only bytes of the blob's whole form reach the key: the magic, the description's length and a tag's room.
TEST_F(ProtectTest, BytesWithoutTheBlobsFormAreNoBlob) {
    const auto blob = seal(scope_);
    const auto not_a_blob = HoldsError(Field(&ProtectFailure::kind, ProtectError::NotABlob));
    auto other_magic = blob;
    other_magic[0] ^= 1;
    EXPECT_THAT(unprotect_data(scope_, other_magic, entropy_), not_a_blob);
    EXPECT_THAT(unprotect_data(scope_, std::vector<std::uint8_t>{'Q', 'M', 'P', '1'}, entropy_), not_a_blob);
    // "QMP1", 2 length bytes, the 18-byte description and the 24-byte nonce, then one byte short of a tag.
    const std::vector<std::uint8_t> short_of_a_tag(blob.begin(), blob.begin() + 4 + 2 + 18 + 24 + 15);
    EXPECT_THAT(unprotect_data(scope_, short_of_a_tag, entropy_), not_a_blob);
}

// Fails each draw and leaves the buffer untouched, so a caller that ignored the result would go on
// with unfilled bytes.
struct FailingRandom final : proto::RandomSource {
    bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

TEST_F(ProtectTest, AFailingRandomSourceIsReported) {
    FailingRandom random;
    // No key exists yet at this point, so the draw that fails here is the one for the master key.
    EXPECT_THAT(protect_data(scope_, data_, "x", entropy_, random),
                HoldsError(Field(&ProtectFailure::kind, ProtectError::RandomUnavailable)));
    // With the key already made, the nonce's draw is the one that fails: nothing is sealed without it.
    (void)seal(scope_);
    EXPECT_THAT(protect_data(scope_, data_, "x", entropy_, random),
                HoldsError(Field(&ProtectFailure::kind, ProtectError::RandomUnavailable)));
}

}  // namespace
}  // namespace qm::sys
