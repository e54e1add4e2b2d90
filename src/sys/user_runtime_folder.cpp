/*
 * Picks a folder that belongs to the effective user alone. `user_runtime_folder` tries the
 * environment's runtime folder first and otherwise makes a per-user folder under the temporary
 * one. Both go through `check_private_folder`, but only a failure of the second reaches the
 * caller.
 */
#include "sys/user_runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm::sys {

std::string RuntimeFolderError::text() const {
    return op + " " + path.string() + " (errno " + std::to_string(code) + ")";
}

std::expected<void, RuntimeFolderError> check_private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(RuntimeFolderError{"lstat", errno, folder});
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(RuntimeFolderError{"unsafe runtime folder", ENOTDIR, folder});
    // Mode 0700 passes; 0750 fails, since 0750 & 077 leaves 050.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return std::unexpected(RuntimeFolderError{"unsafe runtime folder", EPERM, folder});
    }
    return {};
}

std::expected<std::filesystem::path, RuntimeFolderError> user_runtime_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const std::filesystem::path folder = runtime;
        if (check_private_folder(folder)) return folder;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    const auto folder = base / ("quillmere-" + std::to_string(::geteuid()));
    // An existing entry is no error yet: a folder from an earlier run is reused, and the check
    // below turns down one with another owner.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(RuntimeFolderError{"mkdir", errno, folder});
    }
    if (auto checked = check_private_folder(folder); !checked) return std::unexpected(checked.error());
    return folder;
}

}  // namespace qm::sys
