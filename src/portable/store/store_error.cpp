/*
 * Turns errno values into the portable `IoKind` and turns errors into display text. `from_errno`
 * classifies a kernel error once and keeps its number, so `SystemError::text` can later show the
 * kernel's own wording. `StoreError::text` picks a sentence by the variant's alternative and, for
 * I/O errors, embeds the `SystemError` text after the operation and path.
 */
#include "portable/store/store_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "portable/text_util.hpp"

namespace qm::portable::store {

const char* io_kind_text(IoKind kind) noexcept {
    switch (kind) {
        case IoKind::NotFound: return "entity not found";
        case IoKind::PermissionDenied: return "permission denied";
        case IoKind::InvalidInput: return "invalid input parameter";
        case IoKind::InvalidData: return "invalid data";
        case IoKind::FileTooLarge: return "file too large";
        case IoKind::WriteZero: return "write zero";
        case IoKind::AlreadyExists: return "entity already exists";
        case IoKind::Interrupted: return "operation interrupted";
        case IoKind::Other: return "other error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can warn when a new kind lacks a text.
    return "other error";
}

IoKind io_kind_of_errno(int error) noexcept {
    switch (error) {
        case ENOENT:
        // A path component that is not a folder means the file cannot exist, so it counts as not
        // found.
        case ENOTDIR: return IoKind::NotFound;
        case EACCES:
        case EPERM:
        // A read-only file system is reported as a refusal to write, like missing rights.
        case EROFS: return IoKind::PermissionDenied;
        case EISDIR:
        case ELOOP:
        case EINVAL:
        case ENAMETOOLONG: return IoKind::InvalidInput;
        case EFBIG: return IoKind::FileTooLarge;
        case EEXIST:
        case ENOTEMPTY: return IoKind::AlreadyExists;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

SystemError SystemError::from_errno(int error) { return {io_kind_of_errno(error), error, {}}; }

SystemError SystemError::of_kind(IoKind kind, std::string message) { return {kind, 0, std::move(message)}; }

// The kernel's number wins over a message, and the message over the kind's text. An error built
// with `of_kind` has code 0 and so never shows an errno suffix.
std::string SystemError::text() const {
    if (os_code != 0) return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
    if (!message.empty()) return message;
    return io_kind_text(kind);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string StoreError::text() const {
    // `std::visit` needs an overload for each alternative, so adding one to `StoreErrorValue`
    // without a sentence here does not compile.
    struct Visitor {
        std::string operator()(const ReparsePointError& e) const {
            return "refusing to use " + display_path(e.path) +
                   ": it is a junction, symlink or other reparse point";
        }
        std::string operator()(const NotAFolderError& e) const {
            return display_path(e.path) + " exists and is not a folder";
        }
        std::string operator()(const ExeWithoutFolderError& e) const {
            return "the exe path " + display_path(e.path) + " has no parent folder";
        }
        std::string operator()(const AppDataUnavailableError&) const {
            return "the per-user data folder ($XDG_DATA_HOME, or ~/.local/share) is not available";
        }
        std::string operator()(const IoError& e) const {
            // A save of 300 bytes against a limit of 256 reads "refuse oversize save store.json:
            // 300 bytes, more than the 256-byte limit".
            return e.op + " " + display_path(e.path) + ": " + e.error.text();
        }
        std::string operator()(const OsCallError& e) const {
            // Room for "0x", at most eight hex digits of a 32-bit code and the terminator; code 13
            // prints as 0xd.
            char code[16];
            std::snprintf(code, sizeof code, "0x%x", e.code);
            return e.op + " failed for " + display_path(e.path) + ": OS error " + code;
        }
        std::string operator()(const UnsupportedError&) const { return "not supported on this platform"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace qm::portable::store
