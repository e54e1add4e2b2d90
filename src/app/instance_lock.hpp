#pragma once
// The data folder's instance lock: "instance.lock", opened without following a link, owner-only, held with
// flock for the life of the process (closing the descriptor or the process's end releases it). Its content
// is never read.

#include <expected>
#include <filesystem>

#include "sys/unique_fd.hpp"

namespace qm::app {

enum class InstanceLockError : std::uint8_t {
    Busy,       // another process holds it
    Unusable,   // a link, not a regular file, or another user's
    OpenFailed  // the system refused to open or create it
};

std::expected<sys::UniqueFd, InstanceLockError> take_instance_lock(const std::filesystem::path& data_folder);

}  // namespace qm::app
