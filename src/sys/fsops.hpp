#pragma once
// The file operations of the updater (download, leftovers, swap), none of which follows a link at the name
// it is given. One class whose calls are virtual, so that tests put chosen failures (busy files, a full
// disk, access denied) at exact steps by overriding a call; `real_fsops()` is the system's.
//
// - `stat_nofollow`: a link is reported as a link, never followed.
// - `create_new`: O_CREAT|O_EXCL|O_NOFOLLOW, read and write; an existing name (a link included) is EEXIST.
// - `open_read`: read-only, refusing a link at the name (ELOOP).
// - `delete_path`: removes the name (a link, not its target; a missing name counts as deleted; a folder
//   is removed when empty).
// - `delete_opened`: removes `path` only while it still names the file open at `fd` (same device and
//   inode), so a file that took the name meanwhile stays.
// - `empty_folder`: deletes everything inside a folder that is not a link, never descending into links; the
//   first failure stops it; the folder stays.
// - `free_space`: bytes available to the caller on the file system of `path`.
// - `rename_noreplace`: never replaces an existing name (renameat2 RENAME_NOREPLACE, else link + unlink).
// - `link_opened_as`: gives the file open at `fd` the name `to` (EEXIST when the name is taken), so the
//   very inode that was checked gets the name.
//
// Errors: the errno of the failing call.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "sys/unique_fd.hpp"

namespace qm::sys {

struct FileFacts {
    mode_t mode{0};
    dev_t device{0};
    ino_t inode{0};
    std::uint64_t size{0};
    bool is_folder() const noexcept;
    bool is_link() const noexcept;
    bool is_regular() const noexcept;
};

class FsOps {
  public:
    virtual ~FsOps() = default;
    virtual std::expected<FileFacts, int> stat_nofollow(const std::filesystem::path& path);
    virtual std::expected<FileFacts, int> stat_open(int fd);
    virtual std::expected<void, int> make_folder(const std::filesystem::path& path, mode_t mode);
    virtual std::expected<UniqueFd, int> create_new(const std::filesystem::path& path, mode_t mode);
    virtual std::expected<UniqueFd, int> open_read(const std::filesystem::path& path);
    virtual std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> into);
    virtual std::expected<std::size_t, int> write_some(int fd, std::span<const std::uint8_t> bytes);
    virtual std::expected<void, int> seek_start(int fd);
    virtual std::expected<void, int> flush(int fd);
    virtual std::expected<void, int> set_mode(int fd, mode_t mode);
    virtual std::expected<void, int> delete_path(const std::filesystem::path& path);
    virtual std::expected<void, int> delete_opened(const std::filesystem::path& path, int fd);
    virtual std::expected<void, int> empty_folder(const std::filesystem::path& path);
    virtual std::expected<std::uint64_t, int> free_space(const std::filesystem::path& path);
    virtual std::expected<void, int> rename_noreplace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
    virtual std::expected<void, int> link_opened_as(int fd, const std::filesystem::path& to);
    virtual std::expected<void, int> flush_folder(const std::filesystem::path& folder);

    // Writes all of `bytes` (a write that accepts nothing is EIO with `wrote_zero` set).
    std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes,
                                       bool* wrote_zero = nullptr);
};

std::shared_ptr<FsOps> real_fsops();

}  // namespace qm::sys
