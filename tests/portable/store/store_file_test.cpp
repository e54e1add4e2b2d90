#include "portable/store/store_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "portable/fixtures.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable::store {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Pointee;
using ::testing::Property;
using testing::TempDir;

auto io_error(const std::string& op, const std::filesystem::path& path, const std::string& text) {
    return Property(&StoreError::text, op + " " + path.string() + ": " + text);
}

TEST(ReadStoreFile, OutcomesOfEveryKindOfFile) {
    TempDir dir;
    testing::write_file(dir / "exact", std::string(100, 'x'));
    testing::write_file(dir / "over", std::string(101, 'x'));
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "exact", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);

    EXPECT_EQ(read_store_file(dir / "absent", 100), FileRead(NoFile{}));
    EXPECT_EQ(read_store_file(dir / "no-folder" / "absent", 100), FileRead(NoFile{}));
    EXPECT_EQ(read_store_file(dir / "exact", 100), FileRead(std::string(100, 'x')));
    EXPECT_EQ(read_store_file(dir / "over", 100), FileRead(LoadProblem{TooLarge{101, 100}}));
    EXPECT_EQ(read_store_file(dir / "folder", 100), FileRead(LoadProblem{Unreadable{IoKind::InvalidInput}}));
    EXPECT_EQ(read_store_file(dir / "link", 100), FileRead(LoadProblem{Unreadable{IoKind::InvalidInput}}));
    EXPECT_EQ(read_store_file(dir / "fifo", 100), FileRead(LoadProblem{Unreadable{IoKind::InvalidInput}}));

    ::chmod((dir / "exact").c_str(), 0);
    testing::WithoutFileOverride as_plain_user;
    EXPECT_EQ(read_store_file(dir / "exact", 100),
              FileRead(LoadProblem{Unreadable{IoKind::PermissionDenied}}));
}

// A file can hold more than its size said when it was opened (it grew, or it is a kernel file whose size
// reads 0): the limit is kept on what is read, and such a file is refused whole, never cut to the limit.
TEST(ReadStoreFile, AFileLongerThanItsSizeSaidIsRefusedNotCut) {
    const std::filesystem::path status = "/proc/self/status";
    ASSERT_EQ(std::filesystem::file_size(status), 0u);
    EXPECT_EQ(read_store_file(status, 16), FileRead(LoadProblem{TooLarge{17, 16}}));
    const FileRead whole = read_store_file(status, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<std::string>(whole));
    EXPECT_TRUE(std::get<std::string>(whole).starts_with("Name:"));

    // The kernel's symbol list comes a page at a time: when the pages read so far end exactly at the limit,
    // the read still asks for the byte beyond it.
    const std::filesystem::path symbols = "/proc/kallsyms";
    const int fd = ::open(symbols.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "/proc/kallsyms cannot be opened";
    char page[16384];
    const ssize_t first = ::read(fd, page, sizeof page);
    ::close(fd);
    ASSERT_GT(first, 0);
    ASSERT_LT(static_cast<std::size_t>(first), sizeof page);  // a page, not the whole list
    const auto limit = static_cast<std::uint64_t>(first);
    EXPECT_EQ(read_store_file(symbols, limit), FileRead(LoadProblem{TooLarge{limit + 1, limit}}));
}

TEST(SaveStoreFile, RefusesEmptyAndOversizeBytesBeforeWritingAnything) {
    TempDir dir;
    const auto path = dir / "settings.json";
    testing::write_file(path, "old");
    EXPECT_THAT(save_store_file(path, "", 65536),
                HoldsError(io_error("encode", path, "the store could not be encoded")));
    EXPECT_THAT(
        save_store_file(path, std::string(65537, ' '), 65536),
        HoldsError(io_error("refuse oversize save", path, "65537 bytes, more than the 65536-byte limit")));
    EXPECT_EQ(testing::read_file(path), "old");
    EXPECT_FALSE(testing::exists(dir / "settings.json.tmp"));
    EXPECT_THAT(save_store_file(path, std::string(65536, ' '), 65536), HoldsValue());
    EXPECT_EQ(testing::read_file(path).size(), 65536u);
}

TEST(WriteTmpAndReplace, RemovesAStaleTemporaryFileAndLeavesNoneAfterAFailure) {
    TempDir dir;
    const auto path = dir / "layouts.json";
    const auto tmp = dir / "layouts.json.tmp";
    EXPECT_EQ(sibling_path_with_suffix(path, ".bad"), dir / "layouts.json.bad");

    testing::write_file(tmp, "left by a crash");
    ASSERT_THAT(write_tmp_and_replace(path, "new"), HoldsValue());
    EXPECT_EQ(testing::read_file(path), "new");
    EXPECT_FALSE(testing::exists(tmp));

    // A link at the temporary name is removed, never written through.
    testing::write_file(dir / "elsewhere", "keep");
    std::filesystem::create_symlink(dir / "elsewhere", tmp);
    ASSERT_THAT(write_tmp_and_replace(path, "newer"), HoldsValue());
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "keep");

    // A target that cannot be replaced (a folder holding a file) fails with "replace" and no ".tmp" stays.
    const auto blocked = dir / "blocked.json";
    std::filesystem::create_directory(blocked);
    testing::write_file(blocked / "inside", "x");
    EXPECT_THAT(write_tmp_and_replace(blocked, "x"),
                HoldsError(Property(&StoreError::as_io, Pointee(Field(&IoError::op, "replace")))));
    EXPECT_FALSE(testing::exists(dir / "blocked.json.tmp"));
}

TEST(WriteTmpAndReplace, FailsWhenTheFolderRefusesWritesAndKeepsTheOldFile) {
    TempDir dir;
    const auto path = dir / "blocklist.json";
    testing::write_file(path, "old");
    ::chmod(dir.path().c_str(), 0500);
    testing::WithoutFileOverride as_plain_user;
    EXPECT_THAT(write_tmp_and_replace(path, "new"),
                HoldsError(Property(&StoreError::as_io, Pointee(Field(&IoError::op, "create")))));
    EXPECT_EQ(testing::read_file(path), "old");
}

TEST(ForgetFile, DeletesReadOnlyFilesAndTakesMissingOnesAsDone) {
    TempDir dir;
    testing::write_file(dir / "a", "x");
    ::chmod((dir / "a").c_str(), 0400);
    EXPECT_THAT(forget_file(dir / "a"), HoldsValue());
    EXPECT_FALSE(testing::exists(dir / "a"));
    EXPECT_THAT(forget_file(dir / "a"), HoldsValue());
    std::filesystem::create_directory(dir / "folder");
    EXPECT_THAT(forget_file(dir / "folder"),
                HoldsError(Property(&StoreError::as_io, Pointee(Field(&IoError::op, "forget")))));
}

// strace shows the system calls of one save in order: the temporary file created exclusively, written,
// synced, renamed over the store, and the folder synced.
TEST(WriteTmpAndReplace, SystemCallsOfASaveAsStraceSeesThem) {
    TempDir dir;
    const auto path = dir / "settings.json";
    const auto log = dir / "trace.log";
    testing::write_file(path, "old");
    ASSERT_EQ(testing::strace_save_tool("'" + path.string() + "' '{\"version\":2}'", log), 0);
    EXPECT_EQ(testing::read_file(path), "{\"version\":2}");

    const std::string tmp = (dir / "settings.json.tmp").string();
    // "#" stands for the descriptor that the last open returned.
    const std::vector<std::string> steps = {
        "unlink(\"" + tmp + "\")",
        "openat(AT_FDCWD, \"" + tmp + "\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = ",
        "write(#, \"{\\\"version\\\":2}\", 13) = 13",
        "fsync(#) = 0",
        "close(#) = 0",
        "rename(\"" + tmp + "\", \"" + path.string() + "\") = 0",
        "openat(AT_FDCWD, \"" + dir.path().string() + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = ",
        "fsync(#) = 0",
    };
    const std::string trace = testing::read_file(log);
    EXPECT_EQ(testing::missing_trace_step(trace, steps), std::nullopt) << trace;
}

// A save killed at any moment leaves the old file or the new one whole, never a mix and never nothing.
TEST(WriteTmpAndReplace, ASaveKilledAtAnyMomentLeavesOneWholeFile) {
    TempDir dir;
    const auto path = dir / "known_streamers.json";
    const std::string a(40000, 'a');
    const std::string b(70000, 'b');
    ASSERT_THAT(write_tmp_and_replace(path, a), HoldsValue());
    std::mt19937 random(20261216);
    for (int round = 0; round < 300; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0;; ++i) (void)write_tmp_and_replace(path, i % 2 ? a : b);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = testing::read_file(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

}  // namespace
}  // namespace qm::portable::store
