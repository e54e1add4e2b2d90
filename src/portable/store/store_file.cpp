/*
 * Reads, saves, sets aside, deletes and copies store files through POSIX calls. A load opens the
 * file without following a final symlink, checks it through the open descriptor and reads it under
 * a size limit. A save writes a sibling temporary file, flushes it and renames it over the target,
 * so readers see either the old or the new contents. Failures come back as values: a `LoadProblem`
 * for loads, a `StoreError` for saves, a bare errno for copies.
 */
#include "portable/store/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unique_fd.hpp"

namespace qm::portable::store {

namespace {

using sys::UniqueFd;

// A bare name such as store.json has an empty parent, which cannot be opened; "." names the same
// folder.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Writes everything; the errno, or -1 for a write that made no progress.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        // A write may take only part: if 60 of 100 bytes were accepted, the next round offers the
        // remaining 40.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Expects a nonzero result of `write_all`; -1 cannot collide with an errno, as those are positive.
SystemError write_error(int code) {
    if (code == -1) return SystemError::of_kind(IoKind::WriteZero, "failed to write whole buffer");
    return SystemError::from_errno(code);
}

}  // namespace

// An absent file is `NoFile`, not a problem, while an existing empty file yields an empty string.
FileRead read_store_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NONBLOCK: a FIFO at the store's name must not hang the start; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return NoFile{};
        if (error == ELOOP) return LoadProblem{Unreadable{IoKind::InvalidInput}};
        return LoadProblem{Unreadable{io_kind_of_errno(error)}};
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the checks apply to the very file that is read even if
    // the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return LoadProblem{Unreadable{io_kind_of_errno(errno)}};
    if (!S_ISREG(st.st_mode)) return LoadProblem{Unreadable{IoKind::InvalidInput}};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Refuses early, with the real size, before reading anything. A size equal to the limit is
    // accepted.
    if (size > limit) return LoadProblem{TooLarge{size, limit}};

    std::string bytes;
    char chunk[16384];
    while (bytes.size() <= limit) {
        // The file can grow after the size check, so at most one byte beyond the limit is read.
        // With limit 10 and a file grown to 50 bytes, 11 are read and the result is `TooLarge`
        // with size 11.
        const std::uint64_t room = limit + 1 - bytes.size();
        const ssize_t n = ::read(fd.get(), chunk, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof chunk)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return LoadProblem{Unreadable{io_kind_of_errno(errno)}};
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    fd.reset();
    if (bytes.size() > limit) return LoadProblem{TooLarge{bytes.size(), limit}};
    return bytes;
}

StoreResult<void> save_store_file(const std::filesystem::path& path, std::string_view bytes, std::uint64_t limit) {
    // No JSON document is empty, so empty bytes are taken as a failed encoding and the existing
    // file stays untouched.
    if (bytes.empty()) {
        return std::unexpected(StoreError::io(
            "encode", SystemError::of_kind(IoKind::InvalidData, "the store could not be encoded"), path));
    }
    // Uses the same boundary as `read_store_file`, so with equal limits a file saved here is not
    // refused for its size on loading.
    if (bytes.size() > limit) {
        return std::unexpected(StoreError::io(
            "refuse oversize save",
            SystemError::of_kind(IoKind::FileTooLarge, std::to_string(bytes.size()) + " bytes, more than the " +
                                                           std::to_string(limit) + "-byte limit"),
            path));
    }
    return write_tmp_and_replace(path, bytes);
}

StoreResult<void> write_tmp_and_replace(const std::filesystem::path& path, std::string_view bytes) {
    // Kept in the target's folder because a rename cannot cross file systems.
    const auto tmp = sibling_path_with_suffix(path, ".tmp");
    auto fail = [&](StoreError error) -> StoreResult<void> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(error));
    };
    // A leftover from an interrupted save would make the exclusive create below fail; its absence
    // is the normal case.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(StoreError::io_errno("remove stale", errno, tmp));

    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // EEXIST here means another writer raced us for the name: never touch its file.
        const int error = errno;
        return std::unexpected(StoreError::io_errno("create", error, tmp));
    }
    if (const int error = write_all(fd.get(), bytes); error != 0) {
        // Closes the descriptor before `fail` unlinks the name; the error is already held in a
        // local.
        fd.reset();
        return fail(StoreError::io("write", write_error(error), tmp));
    }
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // incomplete contents.
    if (::fsync(fd.get()) != 0) {
        const int error = errno;
        fd.reset();
        return fail(StoreError::io_errno("flush", error, tmp));
    }
    // `release` gives up ownership so that the descriptor is not closed twice. The close is
    // explicit because it can still report a failed write.
    if (::close(fd.release()) != 0) return fail(StoreError::io_errno("flush", errno, tmp));
    // An error here may also come from the folder flush, after the rename took effect, so it does
    // not prove that the old contents are still in place.
    if (auto replaced = replace_file(tmp, path); !replaced) return fail(std::move(replaced.error()));
    return {};
}

StoreResult<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(StoreError::io_errno("replace", errno, target));
    // The rename reaches the disk only with the folder's entry: commit it, as a write-through move would.
    UniqueFd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the open fails, `||` skips the flush, so errno belongs to whichever call failed.
    if (!folder || ::fsync(folder.get()) != 0) return std::unexpected(StoreError::io_errno("replace", errno, target));
    return {};
}

// Best effort: a failure is ignored and the bad file then keeps its name. An earlier .bad file is
// overwritten.
void quarantine_bad_file(const std::filesystem::path& path) {
    (void)replace_file(path, sibling_path_with_suffix(path, ".bad"));
}

// Appends to the whole file name instead of replacing the extension: store.json with ".tmp" gives
// store.json.tmp.
std::filesystem::path sibling_path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    std::string name = path.filename().native();
    name += suffix;
    out.replace_filename(name);
    return out;
}

StoreResult<void> forget_file(const std::filesystem::path& path) {
    // A file that is already gone counts as forgotten.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(StoreError::io_errno("forget", errno, path));
    return {};
}

// Copies without a size limit and returns a plain errno on failure. An existing target is never
// overwritten: the exclusive create fails with EEXIST.
std::expected<void, int> copy_file_exclusive(const std::filesystem::path& source,
                                             const std::filesystem::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(errno);
    // Defined only once the target has been created here, so the cleanup cannot delete a file that
    // was there before.
    auto fail = [&](int error) -> std::expected<void, int> {
        out.reset();
        ::unlink(target.c_str());
        return std::unexpected(error);
    };
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        // The caller expects an errno, so the -1 of a write without progress is turned into EIO.
        if (const int error = write_all(out.get(), {chunk, static_cast<std::size_t>(n)}); error != 0)
            return fail(error == -1 ? EIO : error);
    }
    if (::fsync(out.get()) != 0) return fail(errno);
    if (::close(out.release()) != 0) {
        ::unlink(target.c_str());
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace qm::portable::store
