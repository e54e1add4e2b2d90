#pragma once
// Who may do what to a folder, in the terms the data folder's checks use: an owner, a list of access
// entries with masks, and whether the folder passes extra rights on to what is created inside it.
//
// Principals are written as SID-style texts so that one classification serves every check:
//   the user with uid N is "S-1-22-1-N" (root, uid 0, is "S-1-5-18", the trusted system account),
//   the group with gid N is "S-1-22-2-N", everybody else ("other") is "S-1-1-0",
//   the owner of something created inside (a default ACL's owner entry) is "S-1-3-0".
// The entries of a folder, in this order: the owner, each named user of its POSIX ACL, the owning group,
// each named group, others; then, flagged inherit-only, the entries of its default ACL. Named entries and
// the owning group are limited by the ACL's mask; entries that grant nothing are left out.
// The rights of the POSIX bits on a folder, as masks:
//   r: list, read attributes and extended attributes, read control, synchronise (0x120089)
//   w: add files and folders, delete children, write attributes and extended attributes (0x156)
//   x: traverse (0x20)
//   the owner also holds delete, write-DAC and write-owner (0xD0000), since it may change the mode.
// So rwx for the owner is full access, 0x1F01FF. `daclProtected` holds when the folder has no default ACL.
//
// Errors are AccessFailure values: the failing call's name, its errno and the path.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sys {

inline constexpr std::uint32_t kWriteLikeAccess = 0x500D0046;
inline constexpr std::uint32_t kFullFileAccess = 0x1F01FF;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

struct AceEntry {
    std::string sid;
    std::uint32_t mask{0};
    bool deny{false};
    bool inherit_only{false};
    bool inherited_by_files_and_folders{false};
    friend bool operator==(const AceEntry&, const AceEntry&) = default;
};

struct FolderAcl {
    std::string owner;
    std::optional<std::vector<AceEntry>> aces;  // absent: no access list at all (grants everything)
    bool dacl_protected{false};
};

enum class SidClass : std::uint8_t { CurrentUser, TrustedSystem, Everyone, Users, AuthenticatedUsers, Other };

struct AccessFailure {
    std::string op;
    int code{0};
    std::filesystem::path path;
};

std::string uid_sid(uid_t uid);
std::string gid_sid(gid_t gid);
// The effective user.
std::string current_user_sid();

// The user at the other end of a connected Unix socket (SO_PEERCRED); the errno on failure.
std::expected<std::string, int> peer_user_sid(int socket_fd);

// Opens the folder without following a link at its own name.
std::expected<FolderAcl, AccessFailure> inspect_folder_acl(const std::filesystem::path& path);

// The whole text is compared, ignoring ASCII case; the empty text is Other.
SidClass classify_well_known_sid(std::string_view sid, std::string_view user);

// What the entries allow `sid` on the object itself: in order, for every entry of that SID that is not
// inherit-only, a deny takes the bits not yet allowed and an allow takes the bits not yet denied.
std::uint32_t access_mask_for_sid(std::span<const AceEntry> aces, std::string_view sid);

// Gives the folder to its owner alone: removes its access and default ACLs and sets mode 0700. A folder
// that another user owns is given to the effective user when the process may (root), else it fails.
std::expected<void, AccessFailure> make_folder_private(const std::filesystem::path& path);

struct FileId {
    std::uint64_t device{0};
    std::uint64_t inode{0};
    friend bool operator==(const FileId&, const FileId&) = default;
};

// Follows links; the errno on failure.
std::expected<FileId, int> file_id_of_path(const std::filesystem::path& path);

}  // namespace qm::sys
