/*
 * Carries a single yes-or-no signal from one process to another through a FIFO whose path both
 * derive from the same token. The owner must create it before the other side opens it, and must
 * still hold it when the byte is written. Nothing here reads that byte, so once set the event
 * stays set for as long as the owner keeps its descriptor.
 */
#include "portable/update/update_event.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/user_runtime_folder.hpp"

namespace qm::portable::update {

std::string UpdateEventError::text() const {
    const char* what = "i/o error";
    switch (kind) {
        case Kind::NoRuntimeFolder:
            what = "no private runtime folder";
            break;
        case Kind::AlreadyExists:
            // Returns without the errno, which for this kind is EEXIST each time.
            return "already exists";
        case Kind::NotFound:
            what = "not found";
            break;
        case Kind::NotOurs:
            what = "not this user's hand-off FIFO";
            break;
        case Kind::Io:
            break;
    }
    return std::string(what) + " (errno " + std::to_string(code) + ")";
}

std::string update_event_name(const UpdateToken& token) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "quillmere-update-";
    for (std::uint8_t byte : token) {
        // High half first and zeros kept, so 0x0a gives "0a" and each name has 17 + 32 = 49
        // characters.
        name += kHex[byte >> 4];
        name += kHex[byte & 0xF];
    }
    return name;
}

std::expected<std::filesystem::path, UpdateEventError> update_event_path(const UpdateToken& token) {
    auto folder = sys::user_runtime_folder();
    if (!folder)
        return std::unexpected(
            UpdateEventError{UpdateEventError::Kind::NoRuntimeFolder, folder.error().code});
    return *folder / update_event_name(token);
}

UpdateEventOwner::~UpdateEventOwner() {
    // An owner whose descriptor was moved on leaves the name to its new holder.
    if (fd_) ::unlink(path_.c_str());
}

bool UpdateEventOwner::is_set() const {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // A zero timeout makes this return at once; a failed poll counts as not set.
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

std::expected<UpdateEventOwner, UpdateEventError> create_update_event(const UpdateToken& token) {
    auto path = update_event_path(token);
    if (!path) return std::unexpected(path.error());
    // mkfifo refuses any existing name, even a dangling link, so nothing already there is reused.
    if (::mkfifo(path->c_str(), 0600) != 0) {
        const int code = errno;
        return std::unexpected(UpdateEventError{
            code == EEXIST ? UpdateEventError::Kind::AlreadyExists : UpdateEventError::Kind::Io, code});
    }
    // On Linux, opening a FIFO with O_RDWR succeeds without waiting for a peer.
    sys::UniqueFd fd(::open(path->c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved first, because unlink may overwrite errno.
        const int code = errno;
        ::unlink(path->c_str());
        return std::unexpected(UpdateEventError{UpdateEventError::Kind::Io, code});
    }
    return UpdateEventOwner(std::move(fd), std::move(*path));
}

std::expected<UpdateEvent, UpdateEventError> open_update_event(const UpdateToken& token) {
    auto path = update_event_path(token);
    if (!path) return std::unexpected(path.error());
    // Write-only and non-blocking: the open fails with ENXIO at once when nobody holds the FIFO for
    // reading, and a regular file in its place is refused after the open without being written.
    sys::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int code = errno;
        using Kind = UpdateEventError::Kind;
        const Kind kind = code == ENOENT || code == ENXIO ? Kind::NotFound
                          : code == ELOOP                 ? Kind::NotOurs
                                                          : Kind::Io;
        return std::unexpected(UpdateEventError{kind, code});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(UpdateEventError{UpdateEventError::Kind::Io, errno});
    // Checks the opened descriptor, not the path, so a swapped name can't change the answer. No
    // call failed here, so EPERM is supplied as the code.
    if (!S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected(UpdateEventError{UpdateEventError::Kind::NotOurs, EPERM});
    }
    return UpdateEvent{std::move(fd)};
}

std::expected<void, UpdateEventError> set_update_event(UpdateEvent& event) {
    const char byte = 1;
    for (;;) {
        const ssize_t written = ::write(event.fd.get(), &byte, 1);
        if (written == 1) return {};
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, hence EIO.
        return std::unexpected(UpdateEventError{UpdateEventError::Kind::Io, written < 0 ? errno : EIO});
    }
}

}  // namespace qm::portable::update
