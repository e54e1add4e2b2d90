#pragma once
// The data folder: where every file of the application lives.
//
// The portable folder "Quillmere-data" beside the executable is used when the executable's folder is a
// private place: not inside a system folder (/usr, /opt, /usr/local), not reached through a link, writable
// by nobody but its owner (the current user or root), and inspectable. Otherwise the per-user folder
// "Quillmere" in $XDG_DATA_HOME (or ~/.local/share) is used. Whichever is chosen, it and its "WebView2"
// subfolder are created private (mode 0700, no ACL entries) or repaired to be so; a repair that would meet
// a link anywhere inside the folder changes nothing and fails. Nothing is cached: every start checks again.
//
// Errors are StoreError values: Io "current_exe" / "inspect" / "list" / "create", ReparsePoint, NotAFolder,
// ExeWithoutFolder, AppDataUnavailable, and OsCall for the access-rights calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/store/store_error.hpp"
#include "sys/folder_access.hpp"

namespace qm::portable {

inline constexpr std::string_view kPortableFolderName = "Quillmere-data";
inline constexpr std::string_view kUserFolderName = "Quillmere";
inline constexpr std::string_view kWebViewFolderName = "WebView2";

enum class DataFolderKind : std::uint8_t { ExeFolder = 0, AppData = 1 };
const char* data_folder_kind_text(DataFolderKind kind) noexcept;  // "ExeFolder", "AppData"

enum class AppDataReason : std::uint8_t {
    None = 0,
    ExeFolderShared = 1,
    InsideProgramFiles = 2,
    ReparsePoint = 3,
    ExeFolderAccessUnknown = 4,
    PortableFolderUnusable = 5,
};

struct DataFolder {
    std::filesystem::path path;
    std::optional<std::string> fallback_detail;  // why the portable folder could not be prepared
    DataFolderKind kind{DataFolderKind::ExeFolder};
    AppDataReason app_data_reason{AppDataReason::None};
};

struct StartupStoreFailure {
    enum class Kind : std::uint8_t { DataFolderUnusable = 0, IdentityUnusable = 1 };
    Kind kind{Kind::DataFolderUnusable};
    store::StoreError error;

    // "Quillmere can't find a folder to keep its data in.\n\n{error}" or
    // "Quillmere can't read or create its identity key.\n\n{error}".
    std::string text() const;
    // The error box's text.
    const char* box_text() const noexcept;
};

// What the choice depends on, so that tests can place the executable anywhere.
struct DataFolderEnvironment {
    std::expected<std::filesystem::path, int> exe_path;  // the errno when it cannot be read
    std::optional<std::filesystem::path> data_home;      // absent: no usable per-user data folder
    std::vector<std::filesystem::path> system_folders;
};

// /proc/self/exe; $XDG_DATA_HOME when absolute, else $HOME/.local/share when $HOME is absolute (a relative
// value is ignored, as the XDG rules say); /usr, /opt and /usr/local.
DataFolderEnvironment current_data_folder_environment();

std::expected<DataFolder, StartupStoreFailure> resolve_data_folder(const DataFolderEnvironment& environment);
std::expected<DataFolder, StartupStoreFailure> resolve_data_folder();

// create_data_folder on the path, then on its "WebView2" subfolder.
store::StoreResult<void> prepare_data_folder(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& stop);
store::StoreResult<void> create_data_folder(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& stop);
// Refuses a path that passes through a link, from the path up to `stop` (or the root); names that do not
// exist are passed over.
store::StoreResult<void> check_no_reparse_points(const std::filesystem::path& path,
                                                 const std::optional<std::filesystem::path>& stop);

bool folder_acl_is_private(const sys::FolderAcl& acl, std::string_view user_sid);

// The path as text, lower-cased by the Unicode rules, without trailing '/'.
std::string normalize_path_text(const std::filesystem::path& path);
bool is_same_or_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// A path that may stand in a command line or a desktop entry as it is: absolute, no '%' (a field code
// there) and no '\\', no ".." component, and shorter than 4096 bytes.
bool is_plain_absolute_path(std::string_view text) noexcept;

// Writes "Quillmere: {text}" and a line break to standard error, shows `box_text()` through `show_box`
// (the shell's modal error box; may be empty) and returns the exit status of a failed start, 1.
int show_startup_store_error(const StartupStoreFailure& failure,
                             const std::function<void(std::string_view)>& show_box = {});

}  // namespace qm::portable
