/*
 * Names the files that a swap places beside the executable and deletes them, either in one pass or
 * with patience for a single file. The sweep gives up at the first error and says which path it
 * was, while the retry loop waits out codes that may pass.
 */
#include "portable/update/swap_files.hpp"

#include <cerrno>
#include <thread>

#include "sys/delete_path.hpp"

namespace qm::portable::update {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
    auto named = path;
    named += suffix;
    return named;
}

// Refusals count as temporary here along with busy files, so even a lasting lack of rights is
// reported only after the full limit.
bool busy_for_now(int code) {
    return code == EACCES || code == EPERM || code == EROFS || code == ETXTBSY || code == EBUSY ||
           code == EAGAIN;
}

}  // namespace

// Keeping all names in the executable's own folder lets the swap work by rename, which cannot
// cross file systems.
SwapFiles swap_file_names(const std::filesystem::path& executable) {
    return SwapFiles{.executable = executable,
                     .old_file = with_suffix(executable, ".old"),
                     .new_file = with_suffix(executable, ".new"),
                     .failed_file = with_suffix(executable, ".failed")};
}

std::expected<void, LeftoverError> delete_swap_leftovers(const SwapFiles& files) {
    for (const auto* path : {&files.old_file, &files.new_file, &files.failed_file}) {
        if (auto deleted = sys::delete_path_by_handle(*path); !deleted) {
            return std::unexpected(LeftoverError{*path, deleted.error()});
        }
    }
    return {};
}

std::expected<void, int> retry_while_locked(const std::filesystem::path& path, const RetryTiming& timing) {
    // A null clock falls back to the real one.
    const auto clock = timing.clock ? timing.clock : rt::real_clock();
    const auto first_try = clock->now();
    for (;;) {
        auto deleted = timing.remove ? timing.remove(path) : sys::delete_path_by_handle(path);
        if (deleted || !busy_for_now(deleted.error())) return deleted;
        // Checked after the attempt, so the file is tried at least once and the caller gets the
        // last errno.
        if (clock->now() - first_try >= kLockedRetryLimit) return deleted;
        if (timing.pause) {
            timing.pause(kLockedRetryPause);
        } else {
            std::this_thread::sleep_for(kLockedRetryPause);
        }
    }
}

}  // namespace qm::portable::update
