#pragma once
// Deletes one name without following a link at it: the parent folder is opened without following a link
// at its own name, and the name is removed inside it. A link is removed, never its target; a missing name
// counts as deleted. Folders are not removed.
//
// Errors: the errno of the failing call (EISDIR for a folder).

#include <expected>
#include <filesystem>

namespace qm::sys {

std::expected<void, int> delete_path_by_handle(const std::filesystem::path& path);

}  // namespace qm::sys
