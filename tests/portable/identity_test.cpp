/*
 * Drives load_identity_key against a real temporary folder and compares the origin or error it
 * returns with the files it leaves behind. The fixture gives each test its own folder and a
 * context whose master key lies in a subfolder named after an account, so one test can act as two
 * accounts. A test usually puts identity.dpapi into some state, loads, and then looks at the key
 * file and its backups. One test runs the load in a separate process under strace instead, because
 * the order of system calls can't be seen from the files.
 */
#include "portable/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "portable/data_folder.hpp"
#include "portable/fixtures.hpp"
#include "portable/store/store_file.hpp"
#include "portable/text_util.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;
using ::testing::Property;
using testing::TempDir;

class IdentityTest : public ::testing::Test {
  protected:
    // Contexts differ in the key folder alone: the user id and the hex text are the same for each
    // account. That is enough to make a file sealed under "other" fail to open under "me".
    IdentityContext context_for(const std::string& account) {
        return {{dir_ / "keys" / account, ::geteuid(), "00112233445566778899aabbccddeeff"}};
    }
    // For loads that should succeed. A failure is recorded without ending the test, and a default
    // LoadedIdentity is returned so that the error is not dereferenced. Tests that expect an error
    // call load_identity_key themselves.
    LoadedIdentity load(const IdentityContext& context) {
        auto loaded = load_identity_key(dir_.path(), context);
        EXPECT_THAT(loaded, HoldsValue());
        return loaded ? std::move(*loaded) : LoadedIdentity{};
    }
    std::filesystem::path file() const { return dir_ / "identity.dpapi"; }
    // Gives an empty string for success and also for an error that is not an I/O error. Comparing
    // the result with an operation name therefore proves both that the load failed and that it
    // failed in that I/O step.
    std::string op_of(const store::StoreResult<LoadedIdentity>& r) {
        return r || !r.error().as_io() ? "" : r.error().as_io()->op;
    }

    // Must stay above context_, whose initializer calls context_for and so reads dir_; members are
    // initialized in the order of declaration.
    TempDir dir_;
    IdentityContext context_ = context_for("me");
};

TEST_F(IdentityTest, AFirstStartCreatesTheKeyAndLaterStartsLoadIt) {
    const auto first = load(context_);
    EXPECT_EQ(first.origin, IdentityOrigin::Created);
    EXPECT_TRUE(testing::exists(file()));
    // The first eight raw key bytes must not occur anywhere in the file, which shows that the key
    // is not stored in plain form.
    EXPECT_EQ(
        testing::read_file(file()).find(std::string(reinterpret_cast<const char*>(first.key.data()), 8)),
        std::string::npos);
    const auto again = load(context_);
    EXPECT_EQ(again.origin, IdentityOrigin::Loaded);
    EXPECT_TRUE(again.key == first.key);
}

// The public key derived independently from the same seed, by Python's nacl.
TEST_F(IdentityTest, PublicKeyMatchesAnIndependentEd25519) {
    const auto identity = load(context_);
    const std::string seed_hex = encode_hex_lower(identity.key.span());
    int status = 0;
    // The end="" argument keeps a newline out of the output, so it can be compared directly.
    // Standard error is merged in so that a failed assertion shows Python's own message.
    const std::string python = testing::run_command(
        "/usr/bin/python3 -c 'import sys, nacl.signing; "
        "print(nacl.signing.SigningKey(bytes.fromhex(sys.argv[1]))"
        ".verify_key.encode().hex(), end=\"\")' " +
            seed_hex + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "python3-nacl is missing (scripts/install-deps installs it): " << python;
    EXPECT_EQ(python, proto::key_to_hex(identity_public_key(identity.key)));
}

TEST_F(IdentityTest, UnusableFilesAreReplacedAfterABackupInTheFirstFreeName) {
    const auto original = load(context_);
    const std::string blob = testing::read_file(file());

    // Sealed for another account: it does not open here.
    IdentityContext other = context_for("other");
    // With the old file gone, "other" creates its key as on a first start. Otherwise it would find
    // a file it can't open, and its backup would take the .bak name before the step under test.
    std::filesystem::remove(file());
    (void)load(other);
    const std::string foreign = testing::read_file(file());
    const auto replaced = load(context_);
    EXPECT_EQ(replaced.origin, IdentityOrigin::Replaced);
    // A replacement is a newly generated identity, so peers see a different public key from then
    // on.
    EXPECT_NE(identity_public_key(replaced.key), identity_public_key(original.key));
    EXPECT_EQ(testing::read_file(dir_ / "identity.dpapi.bak"), foreign);

    // Too large: the next free name.
    testing::write_file(file(), std::string(4097, 'x'));
    EXPECT_EQ(load(context_).origin, IdentityOrigin::Replaced);
    EXPECT_EQ(testing::read_file(dir_ / "identity.dpapi.bak1"), std::string(4097, 'x'));

    // Opens, but to 31 bytes.
    auto short_blob = sys::protect_data(context_.scope, std::vector<std::uint8_t>(31, 7),
                                        kIdentityDescription, kIdentityEntropyLabel);
    // Sealed with the same scope, description and entropy label as a real key, so only the length
    // is wrong: 31 bytes, one short of an Ed25519 seed.
    ASSERT_THAT(short_blob, HoldsValue());
    testing::write_file(file(), {reinterpret_cast<const char*>(short_blob->data()), short_blob->size()});
    EXPECT_EQ(load(context_).origin, IdentityOrigin::Replaced);
    EXPECT_TRUE(testing::exists(dir_ / "identity.dpapi.bak2"));

    // All three names taken: replaced without a backup.
    testing::write_file(file(), "damaged");
    EXPECT_EQ(load(context_).origin, IdentityOrigin::Replaced);
    EXPECT_NE(testing::read_file(file()), "damaged");
    (void)blob;
}

// strace of a start that replaces an unusable key file: the backup copy is written and synced before the
// new key is moved over the old one, so that a crash between them cannot lose both.
TEST_F(IdentityTest, TheBackupIsSyncedBeforeTheNewKeyReplacesTheOld) {
    load(context_);  // makes the master key
    // This text has 20 characters, the count that the write step below expects.
    testing::write_file(file(), "not a protected blob");
    const auto log = dir_ / "trace.log";
    ASSERT_EQ(
        testing::strace_save_tool(
            "--identity '" + dir_.path().string() + "' '" + context_.scope.key_folder.string() + "'", log),
        0);
    EXPECT_EQ(testing::read_file(file().string() + ".bak"), "not a protected blob");
    const std::string backup = file().string() + ".bak";
    // Listed in the order in which the calls must come. O_EXCL makes the open fail if the backup
    // name exists, so an earlier backup can't be overwritten.
    const std::vector<std::string> steps = {
        "openat(AT_FDCWD, \"" + backup + "\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = ",
        "write(#, \"not a protected blob\", 20) = 20",
        "fsync(#) = 0",
        "close(#) = 0",
        "rename(\"" + file().string() + ".tmp\", \"" + file().string() + "\") = 0",
    };
    const std::string trace = testing::read_file(log);
    EXPECT_EQ(testing::missing_trace_step(trace, steps), std::nullopt) << trace;
}

TEST_F(IdentityTest, AFileThatCannotBeReadStopsTheStartAndStaysAsItWas) {
    // A folder in the file's place fails to read for every user, root included, which permission
    // bits alone would not achieve.
    std::filesystem::create_directory(file());
    auto loaded = load_identity_key(dir_.path(), context_);
    ASSERT_THAT(loaded, HoldsError());
    EXPECT_EQ(op_of(loaded), "read");
    // The box shows a fixed sentence, while the longer text goes on with the error itself,
    // starting with the failed operation.
    const StartupStoreFailure failure{StartupStoreFailure::Kind::IdentityUnusable, loaded.error()};
    EXPECT_STREQ(failure.box_text(), "Quillmere can't read or create its identity key and will not start.");
    EXPECT_TRUE(failure.text().starts_with("Quillmere can't read or create its identity key.\n\nread "));
    // Deletes a folder only if it is empty and throws otherwise, so this also shows that the
    // failed load put nothing inside.
    std::filesystem::remove(file());

    (void)load(context_);
    const std::string blob = testing::read_file(file());
    ::chmod(file().c_str(), 0);
    {
        // Mode 0 does not stop a process that may override file permissions, as root can. The
        // guard is limited to this block, so it ends before the mode is restored.
        testing::WithoutFileOverride as_plain_user;
        EXPECT_EQ(op_of(load_identity_key(dir_.path(), context_)), "read");
    }
    ::chmod(file().c_str(), 0600);

    // A key store that lets others in is not a reason to throw the identity away.
    ::chmod((context_.scope.key_folder / "master.key").c_str(), 0644);
    // The sealed file itself is readable here; the failure comes from unsealing it, hence the
    // check on the error text instead of op_of.
    auto refused = load_identity_key(dir_.path(), context_);
    EXPECT_THAT(refused,
                HoldsError(Property(&store::StoreError::text,
                                    ::testing::StartsWith("unprotect_data failed for " + file().string()))));
    EXPECT_EQ(testing::read_file(file()), blob);
    EXPECT_FALSE(testing::exists(dir_ / "identity.dpapi.bak"));
}

// Makes key generation fail on demand without disturbing the disk.
struct FailingRandom final : proto::RandomSource {
    bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

TEST_F(IdentityTest, GenerationAndWriteFailuresAreReportedAndLeaveTheOldFile) {
    FailingRandom random;
    IdentityContext failing = context_;
    // The context keeps a pointer, so the random source has to outlive the load.
    failing.random = &random;
    auto loaded = load_identity_key(dir_.path(), failing);
    EXPECT_EQ(op_of(loaded), "generate identity for");
    EXPECT_FALSE(testing::exists(file()));

    // The new key cannot be written: the backup made for it goes, the old file stays.
    testing::write_file(file(), "damaged");
    // A folder with something in it can't be deleted by a plain remove, so the save already fails
    // while clearing the temporary name, before the key file is touched.
    std::filesystem::create_directories(dir_ / "identity.dpapi.tmp" / "busy");
    loaded = load_identity_key(dir_.path(), context_);
    EXPECT_EQ(op_of(loaded), "remove stale");
    EXPECT_EQ(testing::read_file(file()), "damaged");
    EXPECT_FALSE(testing::exists(dir_ / "identity.dpapi.bak"));
}

}  // namespace
}  // namespace qm::portable
