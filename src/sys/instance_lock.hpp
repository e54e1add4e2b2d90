#pragma once
// The instance lock file: opened without following a link and without blocking (so a FIFO in its place
// cannot hang the start), owner-only, held with flock for as long as the descriptor is open. Its content is
// never read or written.
//
// `try_lock_instance_file` gives one of:
// - Acquired, with the descriptor that holds the lock;
// - Busy: another open file description holds the lock;
// - Missing: no such file (or folder) and creating it was not asked for;
// - AccessDenied: the system refused to open an ordinary file;
// - Unusable: a link, a folder, a FIFO or anything but a regular file, another user's file, or any other
//   failure. A link's target is never touched.

#include <cstdint>
#include <filesystem>
#include <variant>

#include "sys/unique_fd.hpp"

namespace qm::sys {

enum class LockRefusal : std::uint8_t { Busy, Missing, Unusable, AccessDenied };

using LockAttempt = std::variant<UniqueFd, LockRefusal>;

LockAttempt try_lock_instance_file(const std::filesystem::path& path, bool create);

}  // namespace qm::sys
