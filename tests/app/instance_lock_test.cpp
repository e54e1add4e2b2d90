/*
 * Tests that take_instance_lock lets one holder in at a time, creates its file for the owner alone
 * and refuses a symbolic link in its place.
 */
#include "app/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qm::app {
namespace {

TEST(InstanceLock, HeldOnceAndNeverThroughALink) {
    char pattern[] = "/tmp/qm-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    {
        auto first = take_instance_lock(folder);
        ASSERT_TRUE(first);
        struct stat info {};
        ASSERT_EQ(::stat((folder / "instance.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        // Must fail within one process too; a plain POSIX fcntl lock would let the same process
        // take it twice.
        auto second = take_instance_lock(folder);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), InstanceLockError::Busy);
    }
    EXPECT_TRUE(take_instance_lock(folder));  // released with its descriptor

    std::filesystem::remove(folder / "instance.lock");
    // The link's target does not exist, so an open that followed it would create "elsewhere",
    // which is checked below.
    std::filesystem::create_symlink(folder / "elsewhere", folder / "instance.lock");
    auto linked = take_instance_lock(folder);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), InstanceLockError::Unusable);
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qm::app
