#pragma once
// The files an executable swap leaves beside the executable, and their removal.
//
// - `swap_file_names`: the executable's path and the same path with ".old", ".new" and ".failed" appended
//   to its file name (nothing is replaced: "quillmere" gives "quillmere.old").
// - `delete_swap_leftovers`: deletes old, new and failed in this order (a missing file counts as deleted, a
//   link is deleted and not its target); the first failure stops the sweep.
// - `retry_while_locked`: deletes one file, trying again every 10 ms while the system answers that the
//   file is busy, locked or not deletable yet (EACCES, EPERM, EROFS, ETXTBSY, EBUSY, EAGAIN), until 5 s
//   have passed since the first try. Waits read the given clock, so a virtual one drives them in tests.
//
// Errors: the errno of the failing delete (with the path for the sweep).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "rt/clock.hpp"

namespace qm::portable::update {

struct SwapFiles {
    std::filesystem::path executable;
    std::filesystem::path old_file;
    std::filesystem::path new_file;
    std::filesystem::path failed_file;
};

SwapFiles swap_file_names(const std::filesystem::path& executable);

struct LeftoverError {
    std::filesystem::path path;
    int code{0};
};
std::expected<void, LeftoverError> delete_swap_leftovers(const SwapFiles& files);

inline constexpr std::chrono::milliseconds kLockedRetryPause{10};
inline constexpr std::chrono::seconds kLockedRetryLimit{5};

struct RetryTiming {
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    // Blocks the caller for the pause; the default sleeps.
    std::function<void(rt::Duration)> pause;
    // The delete itself (sys::delete_path_by_handle unless a test injects answers).
    std::function<std::expected<void, int>(const std::filesystem::path&)> remove;
};

std::expected<void, int> retry_while_locked(const std::filesystem::path& path,
                                            const RetryTiming& timing = {});

}  // namespace qm::portable::update
