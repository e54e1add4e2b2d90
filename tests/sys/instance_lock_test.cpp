/*
 * Checks who gets the instance lock file and what is refused. Each test works in a temporary
 * folder of its own and compares attempts by name, through attempt_name. The lock lives as long as
 * the descriptor in the attempt, so the scopes in the first test decide when it is free again.
 */
#include "sys/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qm::sys {
namespace {

// The caller removes the folder.
std::filesystem::path fresh_lock_folder() {
    char pattern[] = "/tmp/qm-lock-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    return pattern;
}

// Turns either side of the variant into a word, so that a failed comparison prints something
// readable.
std::string attempt_name(const LockAttempt& attempt) {
    if (std::holds_alternative<UniqueFd>(attempt)) return "Acquired";
    switch (std::get<LockRefusal>(attempt)) {
        case LockRefusal::Busy:
            return "Busy";
        case LockRefusal::Missing:
            return "Missing";
        case LockRefusal::Unusable:
            return "Unusable";
        case LockRefusal::AccessDenied:
            return "AccessDenied";
    }
    return "?";
}

TEST(InstanceLockFile, HeldOnceOwnerOnlyAndReleasedWithItsDescriptor) {
    const auto folder = fresh_lock_folder();
    const auto path = folder / "instance.lock";
    // Without leave to create, an absent file is reported and not made.
    EXPECT_EQ(attempt_name(try_lock_instance_file(path, false)), "Missing");
    {
        // The file starts with wider rights than the lock allows, so the 0600 below shows that
        // locking narrows an existing file.
        std::ofstream(path) << "";
        ::chmod(path.c_str(), 0644);
        auto first = try_lock_instance_file(path, false);
        ASSERT_EQ(attempt_name(first), "Acquired");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U);
        // This attempt comes from the same process, so the lock must also conflict within one
        // process, which classic POSIX record locks do not.
        EXPECT_EQ(attempt_name(try_lock_instance_file(path, true)), "Busy");
    }
    // The first attempt's descriptor closed with the block above, while the file stayed in place.
    EXPECT_EQ(attempt_name(try_lock_instance_file(path, false)), "Acquired");
    std::filesystem::remove_all(folder);
}

TEST(InstanceLockFile, AnythingButOurRegularFileIsUnusable) {
    const auto folder = fresh_lock_folder();
    const auto path = folder / "instance.lock";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { std::filesystem::create_symlink(folder / "target", path); }},
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"another user's file",
         [&] {
             std::ofstream(path) << "";
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the suite runs as root";
         }},
    };
    for (const auto& c : cases) {
        // Written anew for each case; reading it back shows that the link was not used to empty or
        // change its target.
        std::ofstream(folder / "target") << "kept";
        c.make();
        for (bool create : {false, true}) {
            EXPECT_EQ(attempt_name(try_lock_instance_file(path, create)), "Unusable") << c.what;
        }
        std::ifstream target(folder / "target");
        std::string content;
        target >> content;
        EXPECT_EQ(content, "kept") << c.what;
        // Removes a link itself and not what it points to.
        std::filesystem::remove_all(path);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qm::sys
