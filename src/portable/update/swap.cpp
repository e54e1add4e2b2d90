/*
 * Puts a downloaded release in the running executable's place and undoes it when the new program
 * does not report back. make_swap_host finds the paths, preflight refuses places where a swap
 * cannot work, and swap_executable does the file work and then starts the new program. Until the
 * executable is moved to ".old", a failure simply returns an error; once the new file has the
 * executable's name, failures go through roll_back. File access goes through one FsOps and waits
 * through one WaitTiming, both held by SwapHost.
 */
#include "portable/update/swap.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "portable/created_files.hpp"
#include "portable/data_folder.hpp"
#include "portable/update/sha256_stream.hpp"
#include "sys/log.hpp"

namespace qm::portable::update {

namespace {

const sys::Log& swap_log() {
    static const sys::Log log("portable::update::swap");
    return log;
}

// Log lines carry the category's name instead of the raw errno or a path.
std::string_view kind_of(int code) {
    return io_category_name(io_category_for(code));
}

// Conditions that can pass by themselves, kept apart from is_denied because only some callers want
// to wait on a refusal.
bool is_busy(int code) {
    return code == ETXTBSY || code == EBUSY || code == EAGAIN;
}
bool is_denied(int code) {
    return code == EACCES || code == EPERM || code == EROFS;
}

void pause(const sys::WaitTiming& timing, sys::Duration step) {
    if (timing.pause) {
        timing.pause(step);
    } else {
        std::this_thread::sleep_for(step);
    }
}

// Tries first and looks at the clock afterwards, so one attempt is made even with a limit of zero.
// A code outside the two groups, such as EEXIST for an occupied target, is returned at once. With
// a limit of 1 s and pauses of 10 ms there are at most about 100 attempts, and the error of the
// last one is the result.
std::expected<void, int> rename_with_retries(sys::FsOps& ops, const std::filesystem::path& from,
                                             const std::filesystem::path& to, const sys::WaitTiming& timing,
                                             sys::Duration limit, bool retry_denied) {
    const auto start = timing.read_now();
    for (;;) {
        auto renamed = ops.rename_noreplace(from, to);
        if (renamed) return renamed;
        const int code = renamed.error();
        if (!(is_busy(code) || (retry_denied && is_denied(code)))) return renamed;
        if (timing.read_now() - start >= limit) return renamed;
        pause(timing, std::chrono::milliseconds(10));
    }
}

// A denied access concerns the folder's rights and gets its own kind, which the user can act on;
// other codes are sorted as I/O errors or a full disk.
UpdateError folder_or_disk(int code) {
    return is_denied(code) ? UpdateError::of(UpdateErrorKind::FolderNotWritable)
                           : io_update_error_or_disk_full(code);
}

// A failed stat of whatever kind counts as absent. Links are not followed, so a dangling link
// still counts as present.
bool path_exists(sys::FsOps& ops, const std::filesystem::path& path) {
    return ops.stat_nofollow(path).has_value();
}

// ".new" while it has no other name: deleted through its handle unless disarmed.
class NewFileGuard {
  public:
    // Takes over the descriptor but only borrows ops, which must outlive the guard.
    NewFileGuard(sys::FsOps& ops, std::filesystem::path path, sys::UniqueFd fd)
        : ops_(ops), path_(std::move(path)), fd_(std::move(fd)) {}
    ~NewFileGuard() {
        if (!armed_) return;
        if (auto deleted = ops_.delete_opened(path_, fd_.get()); !deleted) {
            swap_log().warn("update: .new not deleted (swept at next start)",
                            sys::field("kind", kind_of(deleted.error())));
        }
    }
    int fd() const { return fd_.get(); }
    // Also closes the descriptor, so fd() must not be used afterwards.
    void disarm() {
        armed_ = false;
        fd_.reset();
    }

  private:
    sys::FsOps& ops_;
    std::filesystem::path path_;
    sys::UniqueFd fd_;
    bool armed_{true};
};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues at the filled offset until the token is complete. Another error ends it, and no partly
// filled token is returned.
std::expected<UpdateToken, int> random_token() {
    UpdateToken token{};
    std::size_t filled = 0;
    while (filled < token.size()) {
        const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return token;
}

// A clock set before 1970 gives 0, because a negative count would wrap to a huge unsigned day. For
// example, 172,800 seconds give day 2.
std::uint32_t days_since_epoch() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return seconds <= 0 ? 0u : static_cast<std::uint32_t>(seconds / 86'400);
}

}  // namespace

std::string_view health_outcome_name(HealthOutcome outcome) noexcept {
    switch (outcome) {
        case HealthOutcome::Healthy:
            return "Healthy";
        case HealthOutcome::ChildExited:
            return "ChildExited";
        case HealthOutcome::TimedOut:
            return "TimedOut";
    }
    return "TimedOut";
}

std::vector<std::string> updated_from_arguments(const std::filesystem::path& executable,
                                                const UpdateToken& token) {
    // The event name ends in the token's 32 hex digits, so cutting them from there keeps the
    // argument and the FIFO's name in step.
    const auto name = update_event_name(token);
    return {executable.string(), "--updated-from", name.substr(name.size() - 32)};
}

// Moves the new executable to ".failed", then ".old" back to the executable's name, and then
// deletes ".failed". The first move has to come first because the renames do not replace an
// existing file. Pass a null child when none was started.
SwapOutcome roll_back(const SwapFiles& files, sys::ChildProcess* child, sys::FsOps& ops,
                      const sys::WaitTiming& timing) {
    if (child) sys::kill_and_reap(*child, kKilledChildLimit, timing);
    // ENOENT means that nothing occupies the executable's name, which is just what the next rename
    // needs. After another error the function still goes on, and the second rename shows whether
    // the name is free.
    if (auto aside =
            rename_with_retries(ops, files.executable, files.failed_file, timing, kRollbackRenameLimit, true);
        !aside && aside.error() != ENOENT) {
        swap_log().warn("update: rollback could not move the new exe aside",
                        sys::field("kind", kind_of(aside.error())));
    }
    // The errno of the last failed attempt to put ".old" back, 0 once it is back.
    int back_error = 0;
    if (auto back =
            rename_with_retries(ops, files.old_file, files.executable, timing, kRollbackRenameLimit, true);
        !back) {
        back_error = back.error();
        // With no file at the executable's path the program could not be started again, so one
        // last attempt follows even though the time limit has passed. If a file is there, a
        // further rename without replacing could not succeed.
        if (!path_exists(ops, files.executable)) {
            auto again = ops.rename_noreplace(files.old_file, files.executable);
            back_error = again ? 0 : again.error();
        }
    }
    // Comes after the restore, so cleaning up cannot delay it, and a failure here does not change
    // the outcome.
    if (auto deleted = ops.delete_path(files.failed_file); !deleted) {
        swap_log().info("update: .failed left for the next sweep",
                        sys::field("kind", kind_of(deleted.error())));
    }
    if (back_error != 0) {
        swap_log().error("update: rollback rename failed; manual rename needed",
                         sys::field("kind", kind_of(back_error)));
        return SwapOutcome::RollbackFailed;
    }
    return SwapOutcome::RolledBack;
}

std::expected<void, UpdateError> SwapHost::preflight() const {
    if (executable.empty()) return std::unexpected(UpdateError::of(UpdateErrorKind::NotSupported));
    // make_swap_host resolves links in both paths where it can, so a linked temporary folder is
    // compared by its real location.
    if (!temp_folder.empty() && is_same_or_inside_folder(executable, temp_folder))
        return std::unexpected(UpdateError::of(UpdateErrorKind::RunningFromTemp));
    return {};
}

std::expected<SwapOutcome, UpdateError> SwapHost::swap_executable(const SwapRequest& request,
                                                                  const VerifiedManifest& offer,
                                                                  const std::function<void()>& restarting) {
    auto& ops = *files;
    const auto names = swap_file_names(executable);
    // The steps run in a lambda called on the spot, so that each early return inside still passes
    // the check for a missing executable below it.
    auto result = [&]() -> std::expected<SwapOutcome, UpdateError> {
        // Recorded before any of the files is made, so an interrupted swap has already left its
        // entry.
        if (!update_created_file(created_file, CreatedKind::UpdateLeftover, CreatedState::Pending,
                                 today ? today() : days_since_epoch()))
            return std::unexpected(UpdateError::io_error(IoCategory::Other));
        // A stale ".old" would block the later rename and a stale ".new" the exclusive creation.
        // Deleting them before free space is measured also lets their room count.
        for (const auto* leftover : {&names.old_file, &names.new_file, &names.failed_file}) {
            if (auto deleted = ops.delete_path(*leftover); !deleted)
                return std::unexpected(io_update_error(deleted.error()));
        }
        // This compares only the digest noted while downloading; the bytes that end up on disk are
        // hashed again further down.
        if (request.sha256 != offer.sha256)
            return std::unexpected(UpdateError::of(UpdateErrorKind::ChecksumMismatch));
        if (!executable.has_parent_path())
            return std::unexpected(UpdateError::io_error(IoCategory::InvalidInput));
        const auto folder = executable.parent_path();
        // An early answer only: the space can still run out during the copy, so write errors are
        // checked for a full disk as well.
        auto free = ops.free_space(folder);
        if (!free) return std::unexpected(io_update_error(free.error()));
        if (*free < request.size) return std::unexpected(UpdateError::of(UpdateErrorKind::DiskFull));

        auto download = ops.open_read(request.download);
        if (!download) return std::unexpected(io_update_error(download.error()));
        auto download_facts = ops.stat_open(download->get());
        if (!download_facts) return std::unexpected(io_update_error(download_facts.error()));
        if (!download_facts->is_regular())
            return std::unexpected(UpdateError::io_error(IoCategory::InvalidInput));

        auto created = ops.create_new(names.new_file, 0700);
        if (!created) return std::unexpected(folder_or_disk(created.error()));
        // From here until disarm, each return deletes ".new" through this guard.
        NewFileGuard fresh(ops, names.new_file, std::move(*created));

        std::array<std::uint8_t, 8192> piece{};
        std::uint64_t copied = 0;
        while (copied <= request.size) {
            // Asks for up to one byte more than the expected size, so a download that is too long
            // is noticed without copying all of it. For 10,000 bytes the requests are 8192, then
            // 1809; a correct file gives 1808, then a request for 1 byte reads 0 and ends the
            // loop. One extra byte makes copied 10,001, which fails the comparison after the loop.
            const std::size_t want = std::min<std::uint64_t>(piece.size(), request.size + 1 - copied);
            auto got = ops.read_some(download->get(), std::span(piece.data(), want));
            if (!got) return std::unexpected(io_update_error_or_disk_full(got.error()));
            if (*got == 0) break;
            bool wrote_zero = false;
            if (auto wrote = ops.write_all(fresh.fd(), std::span(piece.data(), *got), &wrote_zero); !wrote) {
                return std::unexpected(wrote_zero ? UpdateError::io_error(IoCategory::WriteZero)
                                                  : io_update_error_or_disk_full(wrote.error()));
            }
            copied += *got;
        }
        if (copied != request.size)
            return std::unexpected(UpdateError::of(UpdateErrorKind::ChecksumMismatch));

        if (auto flushed = ops.flush(fresh.fd()); !flushed)
            return std::unexpected(io_update_error_or_disk_full(flushed.error()));
        // The copy left the file offset at the end; without the rewind the next read would return
        // 0 bytes and the check would see an empty file.
        if (auto rewound = ops.seek_start(fresh.fd()); !rewound)
            return std::unexpected(io_update_error(rewound.error()));
        {
            std::vector<std::uint8_t> block(64 * 1024);
            // Hashes what the new file itself holds, through the same descriptor that is later
            // linked, so errors made while copying are caught too.
            Sha256Stream hash;
            std::uint64_t verified = 0;
            for (;;) {
                auto got = ops.read_some(fresh.fd(), block);
                if (!got) return std::unexpected(io_update_error(got.error()));
                if (*got == 0) break;
                verified += *got;
                hash.update(std::span(block.data(), *got));
            }
            const auto digest = hash.finish();
            if (verified != request.size || digest != offer.sha256)
                return std::unexpected(UpdateError::of(UpdateErrorKind::ChecksumMismatch));
        }
        // The source is closed before its folder is emptied; from here on only ".new" holds the
        // release.
        download->reset();
        if (request.download.has_parent_path()) {
            if (auto emptied = ops.empty_folder(request.download.parent_path()); !emptied) {
                swap_log().warn("update: download folder not emptied (swept at next start)",
                                sys::field("kind", kind_of(emptied.error())));
            }
        }

        // The token is drawn before anything is moved, so that a failing random source leaves the running
        // executable where it is.
        auto token = draw_token ? draw_token() : random_token();
        if (!token) return std::unexpected(UpdateError::io_error(IoCategory::Other));

        // The new file takes the running file's permission bits (0700 until then).
        if (auto running = ops.stat_nofollow(executable); running) {
            // The mask keeps the permission, set-id and sticky bits and drops the file type:
            // 0100755 becomes 0755. If the stat fails, the file keeps 0700.
            if (auto moded = ops.set_mode(fresh.fd(), running->mode & 07777); !moded)
                return std::unexpected(io_update_error(moded.error()));
        }

        // A denied rename is not retried here, since waiting rarely changes folder rights, and the
        // user gets the answer at once. After this succeeds, the executable's path is empty until
        // the link below is made.
        if (auto aside = rename_with_retries(ops, executable, names.old_file, timing, kOldRenameLimit, false);
            !aside)
            return std::unexpected(folder_or_disk(aside.error()));

        // Links by descriptor and not by the name ".new", so a different file put under that name
        // meanwhile cannot become the executable.
        if (auto named = ops.link_opened_as(fresh.fd(), executable); !named) {
            const auto error = folder_or_disk(named.error());
            if (auto back =
                    rename_with_retries(ops, names.old_file, executable, timing, kRollbackRenameLimit, true);
                !back) {
                swap_log().error("update: step 5 failed and .old was not renamed back",
                                 sys::field("kind", kind_of(back.error())));
            }
            // Reports why the link failed, not why the move back failed. If the path stayed empty,
            // the check after the lambda turns this error into RollbackFailed.
            return std::unexpected(error);
        }
        // The verified inode has the executable's name; the ".new" name goes (a failure leaves it to the
        // next sweep, the executable is in place either way).
        if (auto unnamed = ops.delete_opened(names.new_file, fresh.fd()); !unnamed) {
            swap_log().warn("update: .new not deleted (swept at next start)",
                            sys::field("kind", kind_of(unnamed.error())));
        }
        // Must come before the spawn: Linux refuses with ETXTBSY to execute a file that is still
        // open for writing.
        fresh.disarm();
        (void)ops.flush_folder(folder);

        if (restarting) restarting();

        // Created before the new program starts, so the FIFO already exists when that program
        // looks for it.
        auto event = create_update_event(*token);
        if (!event) {
            swap_log().warn("update: hand-off event exists or could not be created; rolling back");
            return roll_back(names, nullptr, ops, timing);
        }
        const auto arguments = updated_from_arguments(executable, *token);
        auto child = spawn ? spawn(executable, arguments) : sys::spawn_process(executable, arguments);
        if (!child) {
            swap_log().warn("update: new exe did not start; rolling back",
                            sys::field("kind", kind_of(child.error())));
            return roll_back(names, nullptr, ops, timing);
        }
        auto first = sys::wait_first(event->fd(), *child, kHandoffLimit, timing);
        // Success leaves ".old" in place; this function does not delete it.
        if (first && *first == sys::FirstReady::Event) return SwapOutcome::Started;
        // A failed wait is treated like a timeout: health is unproven, so the child is ended and
        // the files go back.
        const auto outcome = first && *first == sys::FirstReady::ChildExited ? HealthOutcome::ChildExited
                                                                             : HealthOutcome::TimedOut;
        swap_log().warn("update: new exe not healthy; rolling back",
                        sys::field("outcome", health_outcome_name(outcome)));
        return roll_back(names, &*child, ops, timing);
    }();
    // An error means to the caller that the old program is still in place. With nothing at its
    // path that would be false, so the outcome that calls for a manual rename replaces it.
    if (!result && !path_exists(ops, executable)) return SwapOutcome::RollbackFailed;
    return result;
}

void SwapHost::request_exit() const {
    if (exit_requester) exit_requester(0);
}

std::string SwapHost::manual_rollback_text() const {
    const auto name = executable.filename().string();
    return "The update could not be undone automatically. In the folder Quillmere runs from, rename " + name +
           ".old to " + name + ", then start Quillmere again.";
}

void SwapHost::show_manual_rollback() const {
    if (error_box) error_box(manual_rollback_text());
}

SwapHost make_swap_host(std::filesystem::path created_file, std::function<void(int)> exit_requester,
                        std::function<void(const std::string&)> error_box) {
    SwapHost host;
    std::error_code error;
    auto running = std::filesystem::read_symlink("/proc/self/exe", error);
    // Linux appends " (deleted)" to this link once the running file has been unlinked. The
    // executable then stays empty, and preflight answers NotSupported.
    if (!error && !running.string().ends_with(" (deleted)")) {
        auto canonical = std::filesystem::canonical(running, error);
        if (!error) host.executable = canonical;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, as it would depend on the current directory.
    std::filesystem::path temp = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    // This call sets error anew, so a failure from the executable lookup does not carry over into
    // the choice below.
    auto canonical_temp = std::filesystem::canonical(temp, error);
    host.temp_folder = error ? temp : canonical_temp;
    host.created_file = std::move(created_file);
    host.exit_requester = std::move(exit_requester);
    host.error_box = std::move(error_box);
    return host;
}

}  // namespace qm::portable::update
