/*
 * Chooses the folder the application keeps its data in and makes it private to the user. The
 * folder beside the executable is used only when no link leads to it, it lies outside the system
 * folders and nobody else can write there; otherwise the choice falls on the user's data home, and
 * the reason is returned with it. Both candidates go through prepare_data_folder, which creates or
 * repairs the folder and its web view subfolder. Failures travel up as StoreError and leave as
 * StartupStoreFailure, whose two texts serve the console and the message box.
 */
#include "portable/data_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "portable/text_util.hpp"

namespace qm::portable {

namespace {

using store::StoreError;
using store::StoreResult;

StoreError os_call(const sys::AccessFailure& failure) {
    return {store::OsCallError{static_cast<std::uint32_t>(failure.code), failure.op, failure.path}};
}

// Compares text only: "/a/x/../b" equals "/a/b", and no link is resolved.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

// The repair must not change rights through a link anywhere inside: walk the whole tree first.
StoreResult<void> refuse_links_inside(const std::filesystem::path& root) {
    // Subfolders wait on this stack until the current listing is closed, so one directory handle
    // is open at a time and a deep tree cannot exhaust the call stack.
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        const auto folder = std::move(stack.back());
        stack.pop_back();
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) return std::unexpected(StoreError::io_errno("list", errno, folder));
        while (true) {
            // readdir returns null both at the end and on failure. Only errno tells them apart, so
            // it must be zero before each call.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                // Saved first because closedir may change errno.
                const int error = errno;
                ::closedir(listing);
                if (error != 0) return std::unexpected(StoreError::io_errno("list", error, folder));
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const auto path = folder / name;
            struct stat st {};
            // lstat describes the link itself; stat would follow it and the link would go
            // unnoticed.
            if (::lstat(path.c_str(), &st) != 0) {
                const int error = errno;
                ::closedir(listing);
                return std::unexpected(StoreError::io_errno("inspect", error, path));
            }
            if (S_ISLNK(st.st_mode)) {
                ::closedir(listing);
                return std::unexpected(StoreError{store::ReparsePointError{path}});
            }
            if (S_ISDIR(st.st_mode)) stack.push_back(path);
        }
    }
    return {};
}

struct Classification {
    bool everyone{false};
    bool users{false};
    bool authenticated_users{false};
    bool other{false};
    bool any() const { return everyone || users || authenticated_users || other; }
};

// Finds who besides the user can write to the folder. Nothing returned means the access list could
// not be read, which the caller reports separately from a shared folder.
std::optional<Classification> classify_exe_folder(const std::filesystem::path& folder) {
    auto acl = sys::inspect_folder_acl(folder);
    if (!acl) return std::nullopt;
    const std::string user = sys::current_user_sid();
    Classification c;
    // A folder without an access list counts as open to everybody.
    if (!acl->aces) return Classification{true, true, true, true};
    for (const auto& ace : *acl->aces) {
        // The whole list is passed, not this entry's mask alone, so the SID's combined rights
        // decide.
        if ((sys::access_mask_for_sid(*acl->aces, ace.sid) & sys::kWriteLikeAccess) == 0) continue;
        switch (sys::classify_well_known_sid(ace.sid, user)) {
            case sys::SidClass::Everyone: c.everyone = true; break;
            case sys::SidClass::Users: c.users = true; break;
            case sys::SidClass::AuthenticatedUsers: c.authenticated_users = true; break;
            case sys::SidClass::Other: c.other = true; break;
            default: break;
        }
    }
    // An owner can change the rights later, so a foreign owner counts as `other` even when no
    // entry lets it write now.
    const auto owner = sys::classify_well_known_sid(acl->owner, user);
    if (owner != sys::SidClass::CurrentUser && owner != sys::SidClass::TrustedSystem) c.other = true;
    return c;
}

StartupStoreFailure folder_failure(StoreError error) {
    return {StartupStoreFailure::Kind::DataFolderUnusable, std::move(error)};
}

}  // namespace

const char* data_folder_kind_text(DataFolderKind kind) noexcept {
    return kind == DataFolderKind::ExeFolder ? "ExeFolder" : "AppData";
}

std::string StartupStoreFailure::text() const {
    const char* head = kind == Kind::DataFolderUnusable ? "Quillmere can't find a folder to keep its data in.\n\n"
                                                        : "Quillmere can't read or create its identity key.\n\n";
    return head + error.text();
}

const char* StartupStoreFailure::box_text() const noexcept {
    return kind == Kind::DataFolderUnusable
               ? "Quillmere can't use its data folder. Move Quillmere to a folder in your Documents and start it again."
               : "Quillmere can't read or create its identity key and will not start.";
}

DataFolderEnvironment current_data_folder_environment() {
    DataFolderEnvironment env;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        env.exe_path = std::unexpected(error.value());
    } else {
        env.exe_path = exe;
    }
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is passed over: with "data" there and HOME "/home/u", the result is
    // "/home/u/.local/share". If neither is absolute, `data_home` stays unset and
    // resolve_data_folder fails.
    if (data_home && data_home[0] == '/') {
        env.data_home = std::filesystem::path(data_home);
    } else if (home && home[0] == '/') {
        env.data_home = std::filesystem::path(home) / ".local" / "share";
    }
    env.system_folders = {"/usr", "/opt", "/usr/local"};
    return env;
}

std::expected<DataFolder, StartupStoreFailure> resolve_data_folder() {
    return resolve_data_folder(current_data_folder_environment());
}

std::expected<DataFolder, StartupStoreFailure> resolve_data_folder(const DataFolderEnvironment& env) {
    if (!env.exe_path) return std::unexpected(folder_failure(StoreError::io_errno("current_exe", env.exe_path.error(), {})));
    // Required even when the folder beside the executable would do, so a missing data home always
    // stops the start.
    if (!env.data_home || !env.data_home->is_absolute())
        return std::unexpected(folder_failure(StoreError{store::AppDataUnavailableError{}}));
    const auto exe_folder = env.exe_path->parent_path();
    if (exe_folder.empty()) return std::unexpected(folder_failure(StoreError{store::ExeWithoutFolderError{*env.exe_path}}));

    const auto classification = classify_exe_folder(exe_folder);
    bool inside_system = false;
    for (const auto& folder : env.system_folders) {
        if (is_same_or_inside_folder(exe_folder, folder)) {
            inside_system = true;
            break;
        }
    }
    // Without a stop the walk goes up to the root. A component that cannot be inspected gives an
    // error too, so it also counts as a reparse point here.
    const bool reparse = !check_no_reparse_points(exe_folder, std::nullopt).has_value();

    std::optional<std::string> detail;
    AppDataReason reason = AppDataReason::None;
    // The first match gives the reason: a folder under "/opt" that is reached through a link is
    // reported as ReparsePoint, not InsideProgramFiles.
    if (reparse) {
        reason = AppDataReason::ReparsePoint;
    } else if (inside_system) {
        reason = AppDataReason::InsideProgramFiles;
    } else if (!classification) {
        reason = AppDataReason::ExeFolderAccessUnknown;
    } else if (classification->any()) {
        reason = AppDataReason::ExeFolderShared;
    } else {
        const auto portable = exe_folder / kPortableFolderName;
        // A failure here does not stop the start; its text goes into `detail` and the data home is
        // tried next.
        auto prepared = prepare_data_folder(portable, std::nullopt);
        if (prepared) return DataFolder{portable, std::nullopt, DataFolderKind::ExeFolder, AppDataReason::None};
        reason = std::holds_alternative<store::ReparsePointError>(prepared.error().value) ? AppDataReason::ReparsePoint
                                                                                         : AppDataReason::PortableFolderUnusable;
        detail = prepared.error().text();
    }

    // A fresh account may not have its data folder yet; its missing parts are made owner-only.
    const auto& data_home = *env.data_home;
    std::error_code ignored;
    // Errors are ignored because prepare_data_folder below fails if the data home is still
    // missing. A data home that already exists keeps its rights.
    if (!std::filesystem::exists(data_home, ignored)) {
        std::filesystem::create_directories(data_home, ignored);
        std::filesystem::permissions(data_home, std::filesystem::perms::owner_all, ignored);
    }
    const auto user_folder = data_home / kUserFolderName;
    // With the data home as the stop, links at or above it are accepted, such as a ".local/share"
    // that points to another disk; only the parts below it are checked.
    if (auto prepared = prepare_data_folder(user_folder, data_home); !prepared)
        return std::unexpected(folder_failure(std::move(prepared.error())));
    return DataFolder{user_folder, std::move(detail), DataFolderKind::AppData, reason};
}

// The order matters: mkdir makes a single level, so the web view folder needs its parent first.
StoreResult<void> prepare_data_folder(const std::filesystem::path& path, const std::optional<std::filesystem::path>& stop) {
    if (auto made = create_data_folder(path, stop); !made) return made;
    return create_data_folder(path / kWebViewFolderName, stop);
}

// Can be repeated: a private folder is left as it is, one with wider rights is repaired, and a
// missing one is created.
StoreResult<void> create_data_folder(const std::filesystem::path& path, const std::optional<std::filesystem::path>& stop) {
    if (auto checked = check_no_reparse_points(path, stop); !checked) return checked;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(StoreError{store::NotAFolderError{path}});
        auto acl = sys::inspect_folder_acl(path);
        if (!acl) return std::unexpected(os_call(acl.error()));
        if (acl->aces && folder_acl_is_private(*acl, sys::current_user_sid())) return {};
        if (auto clean = refuse_links_inside(path); !clean) return clean;
        if (auto made = sys::make_folder_private(path); !made) return std::unexpected(os_call(made.error()));
        return {};
    }
    // errno still comes from the lstat above; a call placed between them could overwrite it. Only
    // a missing path may go on to mkdir.
    if (errno != ENOENT) return std::unexpected(StoreError::io_errno("inspect", errno, path));
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(StoreError::io_errno("create", errno, path));
    // A default ACL of the parent would have been copied onto the new folder: give it to the user alone.
    if (auto made = sys::make_folder_private(path); !made) return std::unexpected(os_call(made.error()));
    return {};
}

// Checks the path and each parent for links, up to the root or the stop. Missing parts are passed
// over, because the folder may not have been created yet while a link higher up still counts.
StoreResult<void> check_no_reparse_points(const std::filesystem::path& path, const std::optional<std::filesystem::path>& stop) {
    std::filesystem::path current = path;
    while (true) {
        // Tested before lstat, so the stop itself may be a link.
        if (stop && same_components(current, *stop)) return {};
        if (!current.empty()) {
            struct stat st {};
            if (::lstat(current.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(StoreError::io_errno("inspect", errno, current));
            } else if (S_ISLNK(st.st_mode)) {
                return std::unexpected(StoreError{store::ReparsePointError{current}});
            }
        }
        // The parent of "/" is "/" itself, and a relative path ends in an empty parent; either one
        // ends the walk.
        const auto parent = current.parent_path();
        if (parent.empty() || parent == current) return {};
        current = parent;
    }
}

// True when the list is protected, the user owns the folder, every allow entry belongs to the user
// or a trusted system SID, and one of the user's entries gives full access that files and folders
// inherit. A false result makes create_data_folder repair the rights.
bool folder_acl_is_private(const sys::FolderAcl& acl, std::string_view user_sid) {
    using sys::SidClass;
    if (!acl.dacl_protected || !acl.aces) return false;
    if (sys::classify_well_known_sid(acl.owner, user_sid) != SidClass::CurrentUser) return false;
    bool full_for_user = false;
    for (const auto& ace : *acl.aces) {
        // A deny entry gives nobody access. One that takes writing away from the user is caught by
        // the last check, which looks at the whole list.
        if (ace.deny) continue;
        const auto cls = sys::classify_well_known_sid(ace.sid, user_sid);
        if (cls != SidClass::CurrentUser && cls != SidClass::TrustedSystem) return false;
        const bool full = (ace.mask & sys::kFullFileAccess) == sys::kFullFileAccess || (ace.mask & sys::kGenericAll) != 0;
        if (cls == SidClass::CurrentUser && ace.inherited_by_files_and_folders && full) full_for_user = true;
    }
    if (!full_for_user) return false;
    return (sys::access_mask_for_sid(*acl.aces, user_sid) & sys::kWriteLikeAccess) != 0;
}

// For comparison only: lowercasing can yield the name of a different folder on a case-sensitive
// disk. The root "/" becomes empty.
std::string normalize_path_text(const std::filesystem::path& path) {
    std::string text = lowercase_per_code_point(lossy_utf8(path.native()));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool is_same_or_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string p = normalize_path_text(path);
    const std::string f = normalize_path_text(folder);
    if (f.empty()) return false;
    // The slash test keeps a longer name from matching: "/optical" starts with "/opt" but has 'i'
    // at index 4, while "/opt/app" has '/' there.
    return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

// Judges the text alone, without touching the disk. A ".." is refused only as a whole component:
// "/a/../b" fails, "/a..b" passes.
bool is_plain_absolute_path(std::string_view text) noexcept {
    if (text.empty() || text[0] != '/' || text.size() >= 4096) return false;
    if (text.find_first_of("%\\") != std::string_view::npos) return false;
    std::size_t start = 1;
    // `start` may equal the size, as after the last slash of "/a/"; substr then gives an empty
    // component, which is accepted.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (text.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The full text is flushed to stderr before the box is shown, so it is out even if the box waits.
// An empty `show_box` is skipped. The result is always 1, for use as an exit code.
int show_startup_store_error(const StartupStoreFailure& failure, const std::function<void(std::string_view)>& show_box) {
    const std::string line = "Quillmere: " + failure.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (show_box) show_box(failure.box_text());
    return 1;
}

}  // namespace qm::portable
