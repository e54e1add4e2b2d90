/*
 * Checks which folder is chosen for a user's runtime files: the one XDG_RUNTIME_DIR names if it is
 * private, otherwise a folder per user under TMPDIR. Both variables belong to the whole process,
 * so a guard object saves them, moves TMPDIR into a new folder and restores them when the test
 * ends. One test spoils the first choice in several ways; the other spoils the fallback and
 * expects an error.
 */
#include "sys/user_runtime_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qm::sys {
namespace {

// Sets XDG_RUNTIME_DIR and TMPDIR for one test and puts them back.
class RuntimeEnvironment {
  public:
    RuntimeEnvironment() {
        char pattern[] = "/tmp/qm-runtime-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // Saving must come before TMPDIR is changed, or the destructor would put back the test's
        // own value. XDG_RUNTIME_DIR is only saved here; each test sets or unsets it.
        save("XDG_RUNTIME_DIR", saved_runtime_);
        save("TMPDIR", saved_tmp_);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        std::filesystem::create_directory(root / "tmp");
    }
    ~RuntimeEnvironment() {
        restore("XDG_RUNTIME_DIR", saved_runtime_);
        restore("TMPDIR", saved_tmp_);
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;

  private:
    // A variable that was not set leaves the slot empty, and restore then unsets it, which is not
    // the same as setting it to an empty string.
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* value = std::getenv(name)) slot = value;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            ::setenv(name, slot->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::optional<std::string> saved_runtime_;
    std::optional<std::string> saved_tmp_;
};

TEST(UserRuntimeFolder, OursWhenPrivateElseAChecked0700FolderInTheTemporaryFolder) {
    RuntimeEnvironment environment;
    const auto runtime = environment.root / "run";
    const auto fallback = environment.root / "tmp" / ("quillmere-" + std::to_string(::geteuid()));
    std::filesystem::create_directory(runtime);
    // The link leads to the same folder that the "private" row accepts, so only the link itself
    // can be what sends that row to the fallback.
    std::filesystem::create_symlink(runtime, environment.root / "link");
    struct Case {
        const char* what;
        std::optional<std::filesystem::path> runtime_dir;
        mode_t mode;
        std::filesystem::path expected;
    };
    // The rows share one folder, so its mode is set anew for each; otherwise the 0755 of the
    // second row would spoil the third.
    for (const Case& c : {
             Case{"private", runtime, 0700, runtime},
             Case{"open to others", runtime, 0755, fallback},
             Case{"a link", environment.root / "link", 0700, fallback},
             Case{"relative", std::filesystem::path("run"), 0700, fallback},
             Case{"unset", std::nullopt, 0700, fallback},
         }) {
        ::chmod(runtime.c_str(), c.mode);
        if (c.runtime_dir) {
            ::setenv("XDG_RUNTIME_DIR", c.runtime_dir->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        // The second row makes the fallback folder, and the rows after it must accept the one they
        // find.
        auto folder = user_runtime_folder();
        ASSERT_TRUE(folder) << c.what << ": " << folder.error().text();
        EXPECT_EQ(*folder, c.expected) << c.what;
    }
    struct stat info {};
    // lstat does not follow links, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST(UserRuntimeFolder, AFallbackThatIsNotPrivateIsRefused) {
    RuntimeEnvironment environment;
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto fallback = environment.root / "tmp" / ("quillmere-" + std::to_string(::geteuid()));
    std::filesystem::create_directory(environment.root / "elsewhere");
    std::filesystem::create_symlink(environment.root / "elsewhere", fallback);
    auto linked = user_runtime_folder();
    ASSERT_FALSE(linked);
    // The link leads to a real folder, yet the answer is ENOTDIR: the entry is judged without
    // following it.
    EXPECT_EQ(linked.error().code, ENOTDIR);
    std::filesystem::remove(fallback);
    // The mode is set in a step of its own because the umask would take bits away from a folder
    // being created.
    std::filesystem::create_directory(fallback);
    ::chmod(fallback.c_str(), 0777);
    auto open = user_runtime_folder();
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code, EPERM);
    // EPERM is 1 on Linux, which gives the number in the text.
    EXPECT_EQ(open.error().text(), "unsafe runtime folder " + fallback.string() + " (errno 1)");
}

}  // namespace
}  // namespace qm::sys
