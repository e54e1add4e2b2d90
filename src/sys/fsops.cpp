/*
 * Wraps POSIX file calls so that a caller gets either a result or an errno value. Deletions open
 * the parent folder first and then work on the last name relative to that descriptor, so the check
 * and the removal happen in the same folder even if the path is renamed between them. Emptying a
 * folder recurses the same way, from descriptor to descriptor. Descriptors created here are owned
 * by UniqueFd, while a plain int descriptor parameter is borrowed and stays open for the caller.
 */
#include "sys/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace qm::sys {

namespace {

// Reads errno at the moment of the call, so it has to come directly after the failing call, before
// any cleanup that could overwrite the value.
std::expected<void, int> failed() {
    return std::unexpected(errno);
}

FileFacts facts_of(const struct stat& info) {
    return FileFacts{.mode = info.st_mode,
                     .device = info.st_dev,
                     .inode = info.st_ino,
                     .size = static_cast<std::uint64_t>(info.st_size)};
}

// A bare name such as "a.txt" has no parent part, and an empty path cannot be opened, so "." takes
// its place.
std::filesystem::path parent_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// O_NOFOLLOW covers the last component alone; links earlier in the path are still followed.
// O_DIRECTORY makes anything but a folder fail at the open.
std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Deletes everything inside the open folder `dir`; links are removed, never followed.
std::expected<void, int> empty_open_folder(int dir) {
    // closedir also closes the descriptor its stream was made from. The stream gets a duplicate so
    // that `dir` stays usable for the calls below and for the caller that owns it.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return failed();
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int code = errno;
        ::close(listing_fd);
        return std::unexpected(code);
    }
    std::expected<void, int> result;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since it was listed is already in the wanted state; the
            // removals below treat ENOENT the same way.
            if (errno == ENOENT) continue;
            result = failed();
            break;
        }
        if (S_ISDIR(info.st_mode)) {
            // Opened relative to `dir` and without following links: if the folder was swapped for
            // a link after the fstatat, this fails instead of emptying the link's target.
            const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                result = failed();
                break;
            }
            UniqueFd child_fd(child);
            // Children go first because AT_REMOVEDIR accepts only an empty folder. Each level
            // keeps its own descriptor and its listing open while the deeper ones run.
            if (auto emptied = empty_open_folder(child); !emptied) {
                result = emptied;
                break;
            }
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                result = failed();
                break;
            }
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            result = failed();
            break;
        }
        errno = 0;
    }
    ::closedir(listing);
    return result;
}

}  // namespace

bool FileFacts::is_folder() const noexcept {
    return S_ISDIR(mode);
}
// True only for facts taken without following, as in stat_nofollow; there a link to a folder is a
// link and not a folder.
bool FileFacts::is_link() const noexcept {
    return S_ISLNK(mode);
}
bool FileFacts::is_regular() const noexcept {
    return S_ISREG(mode);
}

std::expected<FileFacts, int> FsOps::stat_nofollow(const std::filesystem::path& path) {
    struct stat info {};
    if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return facts_of(info);
}

std::expected<FileFacts, int> FsOps::stat_open(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    return facts_of(info);
}

std::expected<void, int> FsOps::make_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return failed();
    return {};
}

// The umask still narrows `mode`: 0666 under umask 022 gives 0644. set_mode is not subject to the
// umask.
std::expected<UniqueFd, int> FsOps::create_new(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno);
    return fd;
}

std::expected<UniqueFd, int> FsOps::open_read(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is not
    // checked here; stat_open on the result tells it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Retries when a signal interrupts the call before any data came. The count may be smaller than
// the span, and 0 for a non-empty span means the end of the file.
std::expected<std::size_t, int> FsOps::read_some(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> FsOps::write_some(int fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote >= 0) return static_cast<std::size_t>(wrote);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<void, int> FsOps::seek_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return failed();
    return {};
}

std::expected<void, int> FsOps::flush(int fd) {
    if (::fsync(fd) != 0) return failed();
    return {};
}

std::expected<void, int> FsOps::set_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return failed();
    return {};
}

std::expected<void, int> FsOps::delete_path(const std::filesystem::path& path) {
    const auto name = path.filename();
    // A path ending in a slash, such as "a/b/", has an empty filename and is refused here with
    // EINVAL.
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    auto folder = open_folder(parent_of(path));
    if (!folder)
        return folder.error() == ENOENT ? std::expected<void, int>() : std::unexpected(folder.error());
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, int>() : failed();
    // The kind found just above picks the flag, since unlinkat removes a folder only with
    // AT_REMOVEDIR and other entries only without it.
    if (::unlinkat(folder->get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return errno == ENOENT ? std::expected<void, int>() : failed();
    return {};
}

// While `fd` is open its inode cannot be reused, so an equal device and inode pair means the same
// file. Unlike in delete_path, a missing parent folder is an error here.
std::expected<void, int> FsOps::delete_opened(const std::filesystem::path& path, int fd) {
    auto folder = open_folder(parent_of(path));
    if (!folder) return std::unexpected(folder.error());
    struct stat open_info {};
    struct stat named {};
    if (::fstat(fd, &open_info) != 0) return failed();
    const auto name = path.filename();
    if (::fstatat(folder->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, int>() : failed();
    if (named.st_dev != open_info.st_dev || named.st_ino != open_info.st_ino) return {};  // not ours any more
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0)
        return errno == ENOENT ? std::expected<void, int>() : failed();
    return {};
}

std::expected<void, int> FsOps::empty_folder(const std::filesystem::path& path) {
    auto facts = stat_nofollow(path);
    if (!facts) return std::unexpected(facts.error());
    if (facts->is_link() || !facts->is_folder()) return std::unexpected(EINVAL);
    auto folder = open_folder(path);
    if (!folder) return std::unexpected(folder.error());
    return empty_open_folder(folder->get());
}

std::expected<std::uint64_t, int> FsOps::free_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(errno);
    // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize:
    // 1000 blocks of 4096 give 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::expected<void, int> FsOps::rename_noreplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These two codes mean that the flag or the call is not supported. Others, EEXIST among them,
    // are real answers and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return failed();
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return failed();
    // By now `to` exists, so an error from this step leaves the file under both names.
    if (::unlink(from.c_str()) != 0) return failed();
    return {};
}

std::expected<void, int> FsOps::link_opened_as(int fd, const std::filesystem::path& to) {
    // This entry is itself a link to the open file; AT_SYMLINK_FOLLOW makes linkat name the file
    // behind it rather than the entry.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) return failed();
    return {};
}

// Syncs the folder's entries, such as a new or renamed name, which flushing the file alone does
// not guarantee.
std::expected<void, int> FsOps::flush_folder(const std::filesystem::path& folder) {
    auto fd = open_folder(folder);
    if (!fd) return std::unexpected(fd.error());
    if (::fsync(fd->get()) != 0) return failed();
    return {};
}

// Goes on after short writes: of 10 bytes, a write of 4 leaves a span of 6 for the next round.
// `wrote_zero` is set but not cleared, so the caller initialises it.
std::expected<void, int> FsOps::write_all(int fd, std::span<const std::uint8_t> bytes, bool* wrote_zero) {
    while (!bytes.empty()) {
        auto wrote = write_some(fd, bytes);
        if (!wrote) return std::unexpected(wrote.error());
        // Without this check a write that accepts nothing would loop forever.
        if (*wrote == 0) {
            if (wrote_zero) *wrote_zero = true;
            return std::unexpected(EIO);
        }
        bytes = bytes.subspan(*wrote);
    }
    return {};
}

std::shared_ptr<FsOps> real_fsops() {
    static const auto ops = std::make_shared<FsOps>();
    return ops;
}

}  // namespace qm::sys
