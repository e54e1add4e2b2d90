/*
 * Opens the lock file, checks through the descriptor that it is the user's own regular file, and
 * then takes the lock. Checking the descriptor rather than the path ensures that the file examined
 * is the file locked. Early returns close the descriptor but leave the file in place.
 */
#include "sys/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::sys {

LockAttempt try_lock_instance_file(const std::filesystem::path& path, bool create) {
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (create) flags |= O_CREAT;
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
        if (errno == ENOENT && !create) return LockRefusal::Missing;
        if (errno == EACCES) return LockRefusal::AccessDenied;
        return LockRefusal::Unusable;  // ELOOP (a link), EISDIR, ENXIO (a socket), ...
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return LockRefusal::Unusable;
    }
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return LockRefusal::Unusable;
    // LOCK_NB reports a held lock at once instead of waiting for its holder.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? LockRefusal::Busy : LockRefusal::Unusable;
    }
    return fd;
}

}  // namespace qm::sys
