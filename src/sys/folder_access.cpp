/*
 * Expresses a Linux folder's owner, mode bits and POSIX ACLs as Windows-style SIDs and access
 * masks, and can reduce a folder to owner-only access. inspect_folder_acl reads everything through
 * one descriptor, turns each permission triple into a mask and collects the results as a list of
 * entries. classify_well_known_sid and access_mask_for_sid then work on such strings and entries
 * without touching the file system. Folder operations report the failing call with its errno and
 * path.
 */
#include "sys/folder_access.hpp"
#include "sys/unique_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace qm::sys {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The kernel's form of a POSIX ACL: a version word, then {u16 tag, u16 perm, u32 id} entries, little-endian.
constexpr std::uint32_t kAclVersion = 2;
enum Tag : std::uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

// One decoded entry; the id is used only for User and Group entries, since the other tags name
// nobody in particular.
struct PosixEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

using Fd = UniqueFd;

// The top byte is widened to unsigned before its shift, because 0x80 << 24 does not fit a signed
// int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The entries of one ACL attribute; none when the folder has no such ACL or the file system keeps none.
std::expected<std::vector<PosixEntry>, int> read_acl(int fd, const char* name) {
    // The first buffer holds 64 entries. A larger attribute fails with ERANGE, and the size is
    // then queried for a second read; if the ACL grows again in between, that read's error is
    // returned.
    std::vector<std::uint8_t> raw(4 + 8 * 64);
    ssize_t n = ::fgetxattr(fd, name, raw.data(), raw.size());
    if (n < 0 && errno == ERANGE) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return std::unexpected(errno);
        raw.resize(static_cast<std::size_t>(size));
        n = ::fgetxattr(fd, name, raw.data(), raw.size());
    }
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::vector<PosixEntry>{};
        return std::unexpected(errno);
    }
    // A valid value is the version word plus whole entries: 28 bytes make three entries, while 30
    // bytes give EINVAL.
    if (n < 4 || (n - 4) % 8 != 0 || le32(raw.data()) != kAclVersion) return std::unexpected(EINVAL);
    std::vector<PosixEntry> entries;
    for (ssize_t at = 4; at < n; at += 8) entries.push_back({le16(&raw[at]), le16(&raw[at + 2]), le32(&raw[at + 4])});
    return entries;
}

// Combines one rwx triple into a mask: r-x (5) gives 0x1200A9, and rwx for the owner gives
// 0x1F01FF. The owner's extra bits are added even when the triple is 0, so the owner's mask is
// never empty.
std::uint32_t mask_of_bits(unsigned bits, bool owner) {
    std::uint32_t mask = 0;
    if (bits & 4) mask |= 0x120089;
    if (bits & 2) mask |= 0x156;
    if (bits & 1) mask |= 0x20;
    if (owner) mask |= 0xD0000;
    return mask;
}

// A triple without rights leaves no entry at all, so a folder of mode 0700 without ACLs lists only
// its owner.
void add(std::vector<AceEntry>& aces, std::string sid, std::uint32_t mask, bool inherit_only, bool inherited) {
    if (mask == 0) return;
    aces.push_back({std::move(sid), mask, false, inherit_only, inherited});
}

// Callers pass 7 as the fallback, which leaves permissions unchanged when the ACL has no Mask
// entry.
unsigned mask_bits(const std::vector<PosixEntry>& acl, unsigned fallback) {
    for (const auto& e : acl) {
        if (e.tag == Mask) return e.perm & 7;
    }
    return fallback;
}

}  // namespace

// Root gets the SID that classify_well_known_sid counts as TrustedSystem; uid 1000 becomes
// S-1-22-1-1000. Group 0 has no such special case.
std::string uid_sid(uid_t uid) { return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid); }
std::string gid_sid(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }
std::string current_user_sid() { return uid_sid(::geteuid()); }

std::expected<std::string, int> peer_user_sid(int socket_fd) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    // For a connected Unix socket the kernel reports the credentials recorded when the connection
    // was made, not the peer's present ones.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::unexpected(errno);
    return uid_sid(credentials.uid);
}

std::expected<FolderAcl, AccessFailure> inspect_folder_acl(const std::filesystem::path& path) {
    // Only a link at the last path component is refused; links in earlier components are still
    // followed.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(AccessFailure{"open", errno, path});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AccessFailure{"fstat", errno, path});
    auto access = read_acl(fd.get(), kAccessAcl);
    if (!access) return std::unexpected(AccessFailure{"fgetxattr", access.error(), path});
    auto defaults = read_acl(fd.get(), kDefaultAcl);
    if (!defaults) return std::unexpected(AccessFailure{"fgetxattr", defaults.error(), path});

    FolderAcl acl;
    acl.owner = uid_sid(st.st_uid);
    // Depends on the default ACL alone: a folder with nothing to hand down is reported as
    // protected.
    acl.dacl_protected = defaults->empty();
    std::vector<AceEntry> aces;
    const unsigned mode = st.st_mode;
    // With an ACL, the group bits of the mode are its mask and the owning group's own entry holds its rights.
    const unsigned limit = mask_bits(*access, 7);
    // The ACL mask does not limit the owner or the others entry, so both come straight from the
    // mode.
    add(aces, acl.owner, mask_of_bits(mode >> 6 & 7, true), false, true);
    for (const auto& e : *access)
        if (e.tag == User) add(aces, uid_sid(e.id), mask_of_bits(e.perm & limit, false), false, false);
    // The mode's group triple stands unless an ACL supplies GroupObj. With mode 0770, GroupObj r-x
    // and mask rwx, the group gets 5 rather than the mode's 7.
    unsigned group_bits = mode >> 3 & 7;
    for (const auto& e : *access)
        if (e.tag == GroupObj) group_bits = e.perm & limit;
    add(aces, gid_sid(st.st_gid), mask_of_bits(group_bits, false), false, false);
    for (const auto& e : *access)
        if (e.tag == Group) add(aces, gid_sid(e.id), mask_of_bits(e.perm & limit, false), false, false);
    add(aces, "S-1-1-0", mask_of_bits(mode & 7, false), false, false);

    const unsigned default_limit = mask_bits(*defaults, 7);
    // Default entries affect only what is created inside the folder, so they are marked
    // inherit-only and access_mask_for_sid skips them. The future owner and group are not known
    // yet, hence the creator SIDs S-1-3-0 and S-1-3-1. The Mask entry falls to the default label
    // because default_limit already holds it.
    for (const auto& e : *defaults) {
        switch (e.tag) {
            case UserObj: add(aces, "S-1-3-0", mask_of_bits(e.perm & 7, true), true, true); break;
            case User: add(aces, uid_sid(e.id), mask_of_bits(e.perm & default_limit, false), true, true); break;
            case GroupObj: add(aces, "S-1-3-1", mask_of_bits(e.perm & default_limit, false), true, true); break;
            case Group: add(aces, gid_sid(e.id), mask_of_bits(e.perm & default_limit, false), true, true); break;
            case Other: add(aces, "S-1-1-0", mask_of_bits(e.perm & 7, false), true, true); break;
            default: break;
        }
    }
    acl.aces = std::move(aces);
    return acl;
}

// Compares without regard to ASCII case. The user is tested before the fixed lists, so a process
// running as root sees S-1-5-18 as CurrentUser, not TrustedSystem.
SidClass classify_well_known_sid(std::string_view sid, std::string_view user) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
            if (fold(a[i]) != fold(b[i])) return false;
        }
        return true;
    };
    // Must come first, or an empty SID would match an empty user.
    if (sid.empty()) return SidClass::Other;
    if (same(sid, user)) return SidClass::CurrentUser;
    for (std::string_view trusted : {"S-1-5-18", "S-1-5-32-544",
                                     "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "S-1-3-0",
                                     "S-1-3-4"}) {
        if (same(sid, trusted)) return SidClass::TrustedSystem;
    }
    if (same(sid, "S-1-1-0")) return SidClass::Everyone;
    if (same(sid, "S-1-5-32-545")) return SidClass::Users;
    if (same(sid, "S-1-5-11")) return SidClass::AuthenticatedUsers;
    return SidClass::Other;
}

// The first entry to mention a bit decides it: deny 0x1 then allow 0x3 yields 0x2, while the
// reverse order yields 0x3. Only entries naming exactly this SID count; rights held through a
// group or S-1-1-0 are not added.
std::uint32_t access_mask_for_sid(std::span<const AceEntry> aces, std::string_view sid) {
    std::uint32_t allowed = 0;
    std::uint32_t denied = 0;
    for (const AceEntry& ace : aces) {
        if (ace.sid != sid || ace.inherit_only) continue;
        if (ace.deny) {
            denied |= ace.mask & ~allowed;
        } else {
            allowed |= ace.mask & ~denied;
        }
    }
    return allowed;
}

std::expected<void, AccessFailure> make_folder_private(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(AccessFailure{"open", errno, path});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AccessFailure{"fstat", errno, path});
    // A gid of -1 leaves the group as it is. Taking over another user's folder needs the privilege
    // to change owners, otherwise this fails.
    if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), static_cast<gid_t>(-1)) != 0)
        return std::unexpected(AccessFailure{"fchown", errno, path});
    // The ACLs go before the mode is set, because with an access ACL present fchmod would change
    // its mask instead of the owning group's entry. A missing or unsupported attribute is already
    // the wanted state. A later failure does not undo earlier steps.
    for (const char* name : {kDefaultAcl, kAccessAcl}) {
        if (::fremovexattr(fd.get(), name) != 0 && errno != ENODATA && errno != ENOTSUP)
            return std::unexpected(AccessFailure{"fremovexattr", errno, path});
    }
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(AccessFailure{"fchmod", errno, path});
    return {};
}

// Unlike the folder functions this follows a link to its target. Hard links to one file give equal
// ids, and an inode number can be reused once its file is gone.
std::expected<FileId, int> file_id_of_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace qm::sys
