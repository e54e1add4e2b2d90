/*
 * Runs the executable swap on real files in a temporary folder, with a real program as the new
 * version, and checks which file holds the executable's name after success, rollback or failure.
 * The fixture prepares a swap that would succeed; a test then spoils something through the
 * environment, FaultyFiles, the host's hooks or the files themselves, and calls swap().
 * FaultyFiles passes calls on to the real operations unless a failure is set, and StepTime makes
 * long waits instant. The counters of spawns and restart callbacks tell how far a swap got.
 */
#include "portable/update/swap.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "portable/created_files.hpp"
#include "portable/update/support/release_keys.hpp"
#include "support/test_dirs.hpp"

namespace qm::portable::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void put_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Computed from the bytes at run time, so the offer matches whatever program the build produced.
Sha256 digest_of(const std::string& bytes) {
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return digest;
}

// Time that passes only when a wait pauses, so 20 s of waiting take no time.
struct StepTime {
    // Both functions in timing() hold a share of the counter, so a timing given to the host stays
    // valid after its StepTime is gone. The atomic lets them be called from different threads.
    std::shared_ptr<std::atomic<std::int64_t>> elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
    sys::WaitTiming timing() const {
        // The added hour keeps every reading apart from a default Instant; passed() leaves it out
        // and counts pauses alone.
        return {.now = [e = elapsed] { return sys::Instant{} + std::chrono::nanoseconds(e->load()) + 1h; },
                .pause = [e = elapsed](sys::Duration step) { e->fetch_add(step.count()); }};
    }
    sys::Duration passed() const { return std::chrono::nanoseconds(elapsed->load()); }
};

// File operations with failures put at chosen calls.
class FaultyFiles final : public sys::FsOps {
  public:
    // The error fields hold the errno value to answer with in place of the real operation; 0 lets
    // the real one run.
    int create_error{0};
    int aside_error{0};      // renaming the executable to ".old"
    int aside_failures{-1};  // how many times (-1: always)
    int back_error{0};       // renaming ".old" to the executable
    int link_error{0};
    // When set, free_space answers with this number and does not ask the file system.
    std::optional<std::uint64_t> free_bytes;
    int aside_attempts{0};

    ino_t created_inode{0};  // of the last file made, as its handle saw it
    std::expected<sys::UniqueFd, int> create_new(const fs::path& path, mode_t mode) override {
        if (create_error) return std::unexpected(create_error);
        auto created = FsOps::create_new(path, mode);
        // Read through the open handle, so it identifies the file itself whatever name it gets
        // later. A test compares it with the inode found under the executable's name.
        if (created) created_inode = FsOps::stat_open(created->get())->inode;
        return created;
    }
    std::expected<void, int> rename_noreplace(const fs::path& from, const fs::path& to) override {
        // The extension tells the direction: a target ending in ".old" is the move aside, a source
        // ending in ".old" is the move back. Other renames go straight through.
        if (to.extension() == ".old") {
            // Counted before the check, so with aside_failures at 50 attempts 1 to 50 fail and
            // attempt 51 reaches the real rename.
            ++aside_attempts;
            if (aside_error && (aside_failures < 0 || aside_attempts <= aside_failures))
                return std::unexpected(aside_error);
        }
        if (from.extension() == ".old" && back_error) return std::unexpected(back_error);
        return FsOps::rename_noreplace(from, to);
    }
    std::expected<void, int> link_opened_as(int fd, const fs::path& to) override {
        if (link_error) return std::unexpected(link_error);
        return FsOps::link_opened_as(fd, to);
    }
    std::expected<std::uint64_t, int> free_space(const fs::path& path) override {
        if (free_bytes) return *free_bytes;
        return FsOps::free_space(path);
    }
};

class SwapTest : public ::testing::Test {
  public:
    SwapTest() {
        fs::create_directories(app_);
        fs::create_directories(update_);
        put_file(exe_, old_bytes_);
        // An uncommon mode, so finding it on the new executable shows that it was taken over from
        // the old one and is no default.
        fs::permissions(exe_, fs::perms(0751));
        new_bytes_ = file_text(qm::testing::in_binary_dir(QM_NEW_VERSION_PROGRAM));
        put_file(download_, new_bytes_);
        offer_.size = static_cast<std::uint32_t>(new_bytes_.size());
        offer_.sha256 = digest_of(new_bytes_);
        // The request repeats the offer's digest and size; a test can alter one side to make them
        // disagree.
        request_ = {download_, offer_.sha256, offer_.size};
        host_.executable = exe_;
        // The fixture's own folder lies under the real temporary folder, and preflight refuses an
        // executable running from there.
        host_.temp_folder = "/nonexistent-temporary-folder";
        host_.created_file = root_.path / "data" / "created.json";
        // The host and the test share this object, so a failure set through files_ takes effect in
        // the next swap.
        host_.files = files_;
        // Counts the start and then really makes it. The program's behaviour is chosen by
        // QM_NEW_VERSION_MODE, and it leaves its arguments in the file named by
        // QM_NEW_VERSION_MARK.
        host_.spawn = [this](const fs::path& exe, const std::vector<std::string>& args) {
            ++spawned_;
            return sys::spawn_process(exe, args);
        };
        ::setenv("QM_NEW_VERSION_MARK", mark_.c_str(), 1);
        ::setenv("QM_NEW_VERSION_MODE", "healthy", 1);
    }
    ~SwapTest() override {
        ::unsetenv("QM_NEW_VERSION_MARK");
        ::unsetenv("QM_NEW_VERSION_MODE");
    }

    std::expected<SwapOutcome, UpdateError> swap() {
        return host_.swap_executable(request_, offer_, [this] { ++restarting_; });
    }
    // symlink_status does not follow links, so even a dangling link left under one of the names is
    // noticed.
    void expect_old_in_place_and_no_companions() {
        EXPECT_EQ(file_text(exe_), old_bytes_);
        for (const char* suffix : {".old", ".new", ".failed"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(exe_.string() + suffix))) << suffix;
    }

    // Declared first because the paths below are built from it, and members are initialised in the
    // order of declaration.
    testing::TempFolder root_;
    fs::path app_ = root_.path / "app";
    fs::path update_ = root_.path / "data" / "update";
    fs::path exe_ = app_ / "quillmere";
    fs::path download_ = update_ / "quillmere-linux-x86_64.download";
    fs::path mark_ = root_.path / "mark";
    std::string old_bytes_ = "the running executable";
    std::string new_bytes_;
    VerifiedManifest offer_;
    SwapRequest request_;
    std::shared_ptr<FaultyFiles> files_ = std::make_shared<FaultyFiles>();
    SwapHost host_;
    int spawned_{0};
    int restarting_{0};
};

TEST_F(SwapTest, AHealthyStartHandsOver) {
    // A fixed token makes both the FIFO's path and the argument given to the new process
    // predictable.
    const UpdateToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    host_.draw_token = [&]() -> std::expected<UpdateToken, int> { return token; };
    // Companions an interrupted update left behind do not stand in the way.
    for (const char* suffix : {".old", ".new", ".failed"}) put_file(exe_.string() + suffix, "leftover");
    auto result = swap();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, SwapOutcome::Started);
    EXPECT_EQ(restarting_, 1);
    EXPECT_EQ(file_text(exe_), new_bytes_);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0751));
    // Debian's stat reads the mode and the inode: the very file that was verified took the name.
    EXPECT_EQ(testing::run_command("stat -c '%a %i' " + exe_.string()),
              "751 " + std::to_string(files_->created_inode) + "\n");
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_FALSE(fs::exists(exe_.string() + ".failed"));
    EXPECT_TRUE(fs::is_empty(update_));
    EXPECT_FALSE(fs::exists(*update_event_path(token)));  // the FIFO went with the wait
    // The new process deletes ".old" in its own time, possibly after swap() has returned, so the
    // test polls for up to 500 × 20 ms = 10 s of real time.
    for (int i = 0; i < 500 && fs::exists(exe_.string() + ".old"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));  // the new process deleted it
    // The token is passed as two lower-case hex digits per byte: 10 becomes 0a and 16 becomes 10.
    EXPECT_EQ(file_text(mark_), exe_.string() + "\n--updated-from\n0102030405060708090a0b0c0d0e0f10\n");
    auto ledger = read_created_file(file_text(host_.created_file));
    ASSERT_TRUE(ledger);
    ASSERT_EQ(ledger->size(), 1u);
    EXPECT_EQ((*ledger)[0].kind, CreatedKind::UpdateLeftover);
}

TEST_F(SwapTest, ANewExecutableThatFailsIsRolledBack) {
    ::setenv("QM_NEW_VERSION_MODE", "exit", 1);
    EXPECT_EQ(swap(), SwapOutcome::RolledBack);  // at once: no 20 s wait
    expect_old_in_place_and_no_companions();
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0751));

    // One that never signals is ended after 20 s (on the test's own time).
    ::setenv("QM_NEW_VERSION_MODE", "silent", 1);
    // Written again so that the second swap starts from the same input as the first.
    put_file(download_, new_bytes_);
    StepTime time;
    host_.timing = time.timing();
    EXPECT_EQ(swap(), SwapOutcome::RolledBack);
    EXPECT_GE(time.passed(), kHandoffLimit);
    expect_old_in_place_and_no_companions();
}

TEST_F(SwapTest, AnExistingHandOffNameRollsBackWithoutStarting) {
    const UpdateToken token{9, 9, 9};
    host_.draw_token = [&]() -> std::expected<UpdateToken, int> { return token; };
    const auto fifo = *update_event_path(token);
    // With the name already taken the swap cannot make its own FIFO, and without one it could not
    // hear from a new process, so it goes back before starting any.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(swap(), SwapOutcome::RolledBack);
    EXPECT_EQ(spawned_, 0);
    // The callback has run although nothing was spawned: it comes before the hand-off is set up.
    EXPECT_EQ(restarting_, 1);
    expect_old_in_place_and_no_companions();
    fs::remove(fifo);
}

TEST_F(SwapTest, FailuresBeforeTheStartKeepTheOldExecutable) {
    using K = UpdateErrorKind;
    // Each case spoils one step and names the error expected for it. The changed download keeps
    // its length and differs in the first byte, while the short one lacks that byte and is one
    // smaller than offered. In the busy case aside_failures stays at -1, so the retries run until
    // their limit. The disk case reports one byte less than the program needs.
    const struct {
        const char* what;
        std::function<void(SwapTest&)> arrange;
        UpdateError error;
    } cases[] = {
        {"folder not writable", [](SwapTest& t) { t.files_->create_error = EACCES; },
         UpdateError::of(K::FolderNotWritable)},
        {"executable busy for 1 s", [](SwapTest& t) { t.files_->aside_error = ETXTBSY; },
         UpdateError::io_error(IoCategory::ResourceBusy)},
        {"moving aside denied", [](SwapTest& t) { t.files_->aside_error = EACCES; },
         UpdateError::of(K::FolderNotWritable)},
        {"the new name refused", [](SwapTest& t) { t.files_->link_error = EACCES; },
         UpdateError::of(K::FolderNotWritable)},
        {"the new name on a full disk", [](SwapTest& t) { t.files_->link_error = ENOSPC; },
         UpdateError::of(K::DiskFull)},
        {"random source",
         [](SwapTest& t) {
             t.host_.draw_token = [] { return std::expected<UpdateToken, int>(std::unexpected(EIO)); };
         },
         UpdateError::io_error(IoCategory::Other)},
        {"digest of the download", [](SwapTest& t) { t.request_.sha256[0] ^= 1; },
         UpdateError::of(K::ChecksumMismatch)},
        {"changed download", [](SwapTest& t) { put_file(t.download_, "x" + t.new_bytes_.substr(1)); },
         UpdateError::of(K::ChecksumMismatch)},
        {"short download", [](SwapTest& t) { put_file(t.download_, t.new_bytes_.substr(1)); },
         UpdateError::of(K::ChecksumMismatch)},
        {"download is a link",
         [](SwapTest& t) {
             // The link leads to the right program with the right bytes, so the refusal can come
             // only from its being a link.
             fs::remove(t.download_);
             fs::create_symlink(qm::testing::in_binary_dir(QM_NEW_VERSION_PROGRAM), t.download_);
         },
         UpdateError::io_error(IoCategory::InvalidInput)},
        {"no space", [](SwapTest& t) { t.files_->free_bytes = t.new_bytes_.size() - 1; },
         UpdateError::of(K::DiskFull)},
    };
    for (const auto& c : cases) {
        *files_ = FaultyFiles{};  // a fresh script for each case
        host_.draw_token = nullptr;
        // The cases share one fixture, so the request and the download are put back before the
        // next one is arranged.
        request_ = {download_, offer_.sha256, offer_.size};
        put_file(download_, new_bytes_);
        StepTime time;
        host_.timing = time.timing();
        c.arrange(*this);
        auto result = swap();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().text();
        expect_old_in_place_and_no_companions();
        EXPECT_EQ(spawned_, 0) << c.what;
    }
}

TEST_F(SwapTest, ABriefBusySpellIsWaitedOut) {
    files_->aside_error = ETXTBSY;
    files_->aside_failures = 50;  // half a second of retries every 10 ms
    ::setenv("QM_NEW_VERSION_MODE", "exit", 1);
    StepTime time;
    host_.timing = time.timing();
    // The program is told to fail, so the swap ends in a rollback even though the busy spell
    // passed. Since RolledBack can also come without a start, the spawn count below is what shows
    // that the swap got that far.
    EXPECT_EQ(swap(), SwapOutcome::RolledBack);
    EXPECT_EQ(files_->aside_attempts, 51);
    EXPECT_EQ(spawned_, 1);
    expect_old_in_place_and_no_companions();
}

TEST_F(SwapTest, AFailedRenameBackNeedsTheManualText) {
    // Two failures together: the old file moves aside, the new one is refused the name, and the
    // move back fails as well. The executable's name is then left empty, with the old bytes still
    // under ".old".
    files_->link_error = EACCES;
    files_->back_error = EIO;
    StepTime time;
    host_.timing = time.timing();
    EXPECT_EQ(swap(), SwapOutcome::RollbackFailed);
    EXPECT_FALSE(fs::exists(exe_));
    EXPECT_EQ(file_text(exe_.string() + ".old"), old_bytes_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_EQ(host_.manual_rollback_text(),
              "The update could not be undone automatically. In the folder Quillmere runs from, rename "
              "quillmere.old to quillmere, then start Quillmere again.");

    // The same after a new executable that fails, when ".old" cannot be put back.
    fs::rename(exe_.string() + ".old", exe_);
    *files_ = FaultyFiles{};
    // The fresh object has no link_error, so this time the new file gets the name, starts and
    // fails, and only the move back is refused. The rename above is the standard library's own and
    // does not pass through FaultyFiles.
    files_->back_error = EIO;
    put_file(download_, new_bytes_);
    ::setenv("QM_NEW_VERSION_MODE", "exit", 1);
    EXPECT_EQ(swap(), SwapOutcome::RollbackFailed);
    EXPECT_FALSE(fs::exists(exe_));
    EXPECT_EQ(file_text(exe_.string() + ".old"), old_bytes_);
}

TEST_F(SwapTest, AFullDiskWhileCopyingLeavesNoNewFile) {
    // A real full file system: a small tmpfs holds the executable's folder.
    ASSERT_EQ(::mount("tmpfs", app_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The mount hides what the fixture put into the folder, so the old executable is written again
    // on the new file system.
    put_file(exe_, old_bytes_);
    // Reports 1 TiB, so the check of free space passes and the failure has to come from the
    // copying itself.
    files_->free_bytes = std::uint64_t{1} << 40;  // as a quota that reports more than there is would
    auto result = swap();
    // Checked before its error is read; the tmpfs still comes off below whatever the swap did.
    EXPECT_FALSE(result) << "a swap onto a full disk succeeded";
    if (!result) {
        EXPECT_EQ(result.error(), UpdateError::of(UpdateErrorKind::DiskFull));
    }
    expect_old_in_place_and_no_companions();
    // Taken off before the fixture is destroyed, since a folder cannot be removed while something
    // is mounted on it.
    ASSERT_EQ(::umount(app_.c_str()), 0);
}

TEST_F(SwapTest, PreflightRefusesUnknownAndTemporaryLocations) {
    EXPECT_TRUE(host_.preflight());
    // The executable lies below root_, so naming that as the temporary folder is enough to have it
    // refused.
    host_.temp_folder = root_.path;
    EXPECT_EQ(host_.preflight().error(), UpdateError::of(UpdateErrorKind::RunningFromTemp));
    host_.executable.clear();
    EXPECT_EQ(host_.preflight().error(), UpdateError::of(UpdateErrorKind::NotSupported));
}

}  // namespace
}  // namespace qm::portable::update
