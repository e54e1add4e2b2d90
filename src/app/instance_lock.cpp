#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::app {

std::expected<sys::UniqueFd, InstanceLockError> take_instance_lock(const std::filesystem::path& data_folder) {
    const auto path = data_folder / "instance.lock";
    sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(errno == ELOOP || errno == EISDIR ? InstanceLockError::Unusable
                                                                 : InstanceLockError::OpenFailed);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::unexpected(InstanceLockError::Unusable);
    }
    ::fchmod(fd.get(), 0600);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(errno == EWOULDBLOCK ? InstanceLockError::Busy
                                                    : InstanceLockError::OpenFailed);
    }
    return fd;
}

}  // namespace qm::app
