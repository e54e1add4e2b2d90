#pragma once
// The folder for this user's sockets and FIFOs, which no other user can list, enter or write.
//
// - `$XDG_RUNTIME_DIR` when it is set, absolute, a folder (not a link), owned by the effective user and
//   closed to group and others (no bit of 077).
// - Otherwise "quillmere-<uid>" in the temporary folder (`$TMPDIR` when absolute, else /tmp): made with mode
//   0700 when missing, and used only when it then passes the same checks.
//
// Errors: the failing call and its errno; a folder that fails the checks is "unsafe runtime folder" with
// EPERM (another owner or open bits) or ENOTDIR (a link or not a folder).

#include <expected>
#include <filesystem>
#include <string>

namespace qm::sys {

struct RuntimeFolderError {
    std::string op;
    int code{0};
    std::filesystem::path path;
    std::string text() const;  // "<op> <path> (errno N)"
};

std::expected<std::filesystem::path, RuntimeFolderError> user_runtime_folder();

// The checks on one folder, for the callers that were given a path.
std::expected<void, RuntimeFolderError> check_private_folder(const std::filesystem::path& folder);

}  // namespace qm::sys
