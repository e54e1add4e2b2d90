/*
 * Opens the parent folder and unlinks the name relative to that descriptor, so both steps act on
 * the same folder even if its path is renamed in between.
 */
#include "sys/delete_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unique_fd.hpp"

namespace qm::sys {

std::expected<void, int> delete_path_by_handle(const std::filesystem::path& path) {
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const auto name = path.filename();
    // A path ending in a slash, such as "a/b/", has an empty filename and is refused here.
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace qm::sys
