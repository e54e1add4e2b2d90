/*
 * Exercises a one-shot signal between two processes, carried by a FIFO whose name is derived from
 * a token. The owner creates the FIFO, the other side opens it and writes a byte, and the owner
 * polls is_set(). Here both sides run in one process, inside a temporary runtime folder that each
 * test builds first, because the path depends on XDG_RUNTIME_DIR.
 */
#include "portable/update/update_event.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qm::portable::update {
namespace {

// A private XDG_RUNTIME_DIR for one test.
class PrivateRuntimeFolder {
  public:
    // An ASSERT macro returns from its function and can't be used in a constructor, hence EXPECT.
    PrivateRuntimeFolder() {
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qm-update-event-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        path = pattern;
        if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~PrivateRuntimeFolder() {
        if (saved_) {
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(path);
    }
    std::filesystem::path path;

  private:
    // Empty when the variable was not set before, so that the destructor unsets it and does not
    // leave an empty value behind.
    std::optional<std::string> saved_;
};

// Bytes such as 0x00, 0x01 and 0x0f show that each byte becomes two hex digits: 0x0f must end the
// name as "0f", not "f".
constexpr UpdateToken kToken = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x0f};

TEST(UpdateEvent, NameAndPlace) {
    PrivateRuntimeFolder runtime;
    EXPECT_EQ(update_event_name(kToken), "quillmere-update-00017f80abcdefff102030405060700f");
    auto path = update_event_path(kToken);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime.path / "quillmere-update-00017f80abcdefff102030405060700f");
}

TEST(UpdateEvent, TheNewProcessSetsWhatTheInstallerWaitsOn) {
    PrivateRuntimeFolder runtime;
    auto owner = create_update_event(kToken);
    ASSERT_TRUE(owner) << owner.error().text();
    struct stat info {};
    ASSERT_EQ(::lstat(owner->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_FALSE(owner->is_set());

    // A writer that leaves without a byte is no signal.
    {
        // The writer's end closes with this block, before is_set() is asked again.
        auto silent = open_update_event(kToken);
        ASSERT_TRUE(silent);
    }
    EXPECT_FALSE(owner->is_set());

    auto second = create_update_event(kToken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, UpdateEventError::Kind::AlreadyExists);
    EXPECT_EQ(second.error().text(), "already exists");

    auto event = open_update_event(kToken);
    ASSERT_TRUE(event) << event.error().text();
    ASSERT_TRUE(set_update_event(*event));
    event->fd.reset();
    EXPECT_TRUE(owner->is_set());  // the byte stays until read

    // Copied before the move below, because the path is needed after the owner is gone.
    const auto path = owner->path();
    { auto gone = std::move(*owner); }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UpdateEvent, OpeningFindsOnlyAHeldFifoOfOurs) {
    PrivateRuntimeFolder runtime;
    const auto path = runtime.path / update_event_name(kToken);
    using Kind = UpdateEventError::Kind;
    // ASSERT inside a lambda leaves only the lambda, so the later cases still run after a failure.
    auto expect_refused = [&](Kind kind, const char* what) {
        auto opened = open_update_event(kToken);
        ASSERT_FALSE(opened) << what;
        EXPECT_EQ(opened.error().kind, kind) << what << ": " << opened.error().text();
    };
    expect_refused(Kind::NotFound, "no FIFO");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    expect_refused(Kind::NotFound, "a FIFO its maker no longer holds");
    std::filesystem::remove(path);
    std::ofstream(path) << "";
    expect_refused(Kind::NotOurs, "a regular file");
    // Still empty, so the refused open wrote nothing to the file.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::filesystem::remove(path);
    // The target does not exist. NotOurs instead of NotFound shows that the link itself is judged,
    // not what it points to.
    std::filesystem::create_symlink(runtime.path / "elsewhere", path);
    expect_refused(Kind::NotOurs, "a link");

    ::chmod(runtime.path.c_str(), 0755);  // a runtime folder open to others is not used
    ::setenv("TMPDIR", (runtime.path / "missing").c_str(), 1);
    expect_refused(Kind::NoRuntimeFolder, "no private folder");
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qm::portable::update
