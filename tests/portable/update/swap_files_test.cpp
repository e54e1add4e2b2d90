/*
 * Checks the names of the files kept beside an executable, the sweep that deletes them and the
 * loop that retries a delete while a file is in use. The sweep runs on real files in a temporary
 * folder. The retry loop gets its clock, pause and delete from the test, so five seconds of
 * retries take no real time.
 */
#include "portable/update/swap_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qm::portable::update {
namespace {

TEST(SwapFiles, CompanionsAreNamedAfterTheExecutable) {
    const auto files = swap_file_names("/opt/q/quillmere-linux-x86_64");
    EXPECT_EQ(files.executable, "/opt/q/quillmere-linux-x86_64");
    EXPECT_EQ(files.old_file, "/opt/q/quillmere-linux-x86_64.old");
    EXPECT_EQ(files.new_file, "/opt/q/quillmere-linux-x86_64.new");
    EXPECT_EQ(files.failed_file, "/opt/q/quillmere-linux-x86_64.failed");
    // The suffix is added to the whole name and does not replace an extension, so quill.bin does
    // not become quill.old.
    EXPECT_EQ(swap_file_names("/opt/q/quill.bin").old_file, "/opt/q/quill.bin.old");
}

TEST(SwapFiles, TheSweepDeletesLinksNotTargetsAndMissingFilesCount) {
    char pattern[] = "/tmp/qm-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const auto files = swap_file_names(folder / "quillmere");
    std::ofstream(folder / "target") << "kept";
    std::ofstream(files.old_file) << "old";
    std::filesystem::create_symlink(folder / "target", files.new_file);
    ASSERT_TRUE(delete_swap_leftovers(files));
    EXPECT_FALSE(std::filesystem::exists(files.old_file));
    // is_symlink looks at the link itself, while exists would follow it to the target, which is
    // still there.
    EXPECT_FALSE(std::filesystem::is_symlink(files.new_file));
    EXPECT_TRUE(std::filesystem::exists(folder / "target"));
    EXPECT_TRUE(delete_swap_leftovers(files));  // nothing left: every delete succeeds

    std::filesystem::create_directory(files.new_file);  // cannot be deleted as a file: the sweep stops there
    std::ofstream(files.failed_file) << "failed";
    auto stopped = delete_swap_leftovers(files);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().path, files.new_file);
    // The file survives because the sweep reaches it after new_file and returns at the first
    // error.
    EXPECT_TRUE(std::filesystem::exists(files.failed_file));
    std::filesystem::remove_all(folder);
}

TEST(SwapFiles, ABusyFileIsRetriedEvery10msForFiveSeconds) {
    struct Case {
        const char* what;
        int busy_answers;  // how many tries answer ETXTBSY before the delete succeeds
        int other_error;   // answered after the busy ones, 0 for success
        bool deleted;
        int tries;
        int locked_code = ETXTBSY;  // what a locked file answers
    };
    // The first try comes at 0 s and one more follows each 10 ms pause. So 300 busy answers take 3
    // s and try 301 succeeds, while 5 s allow 500 pauses and 501 tries. In the fourth case tries 1
    // and 2 are busy and try 3 gets a code that does not mean a locked file, which ends the loop
    // at once.
    for (const Case& c : {
             Case{"free at once", 0, 0, true, 1},
             Case{"freed after 3 s", 300, 0, true, 301},
             Case{"still busy after 5 s", 100000, 0, false, 501},
             Case{"another error ends it", 2, ENOENT + 1000, false, 3},
             Case{"denied while a scanner holds it", 3, 0, true, 4, EACCES},
         }) {
        auto clock = std::make_shared<rt::VirtualClock>();
        int tries = 0;
        RetryTiming timing;
        timing.clock = clock;
        // Pausing moves the same clock that the time limit is measured on; without this the busy
        // case would not reach its limit.
        timing.pause = [&](rt::Duration pause) { clock->advance(pause); };
        timing.remove = [&](const std::filesystem::path&) -> std::expected<void, int> {
            ++tries;
            if (tries <= c.busy_answers) return std::unexpected(c.locked_code);
            if (c.other_error != 0) return std::unexpected(c.other_error);
            return {};
        };
        // No such file is needed, since the delete function above ignores the path and answers
        // from the case.
        const auto deleted = retry_while_locked("/nowhere/quillmere.old", timing);
        EXPECT_EQ(deleted.has_value(), c.deleted) << c.what;
        EXPECT_EQ(tries, c.tries) << c.what;
    }
}

}  // namespace
}  // namespace qm::portable::update
