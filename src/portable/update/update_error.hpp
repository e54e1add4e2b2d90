#pragma once
// The updater's one error type, its fixed texts, and what the page is told about a failed check or install.
//
// - `UpdateError`: a kind with at most one carried value (a manifest problem, a redirect refusal, an HTTP
//   status or an I/O category). `text()` is the fixed English text; the page never sees it.
// - `update_failure_for`: the one reason the page sees for an error (`UpdateFailure`, camelCase names).
// - `io_update_error(errno)`: `Io` with the errno's category; `io_update_error_or_disk_full(errno)`:
//   `DiskFull` for ENOSPC and EDQUOT, else the same.
// - `UpdateStatus`: the result of a finished check: up to date (this program's version), available (a
//   `ReleaseInfo`), or failed (an `UpdateFailure`). The names below are the page's words.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qm::portable::update {

enum class ManifestProblem : std::uint8_t {
    Json,
    Format,
    Version,
    MinVersion,
    Published,
    Size,
    Sha256,
    Notes
};

enum class RedirectRefusal : std::uint8_t {
    BadLocation,
    LocationTooLong,
    Scheme,
    UserInfo,
    Port,
    Fragment,
    IpLiteral,
    Host,
    Path,
    Traversal,
};

// System I/O error categories, by errno.
enum class IoCategory : std::uint8_t {
    NotFound,          // ENOENT, ENOTDIR
    PermissionDenied,  // EACCES, EPERM, EROFS
    AlreadyExists,     // EEXIST
    InvalidInput,      // EINVAL, ELOOP, EISDIR, a link or folder where a file must be
    StorageFull,       // ENOSPC, EDQUOT
    ResourceBusy,      // ETXTBSY, EBUSY, EAGAIN
    WriteZero,         // a write that accepted nothing
    Other,
};

enum class UpdateErrorKind : std::uint8_t {
    ManifestTooLarge,
    BadSignature,
    BadManifest,
    NotCanonical,
    UnexpectedLocation,
    UpToDate,
    OlderVersion,
    RedirectRefused,
    TooManyRedirects,
    BadStatus,
    WrongSize,
    ChecksumMismatch,
    Unreachable,
    DiskFull,
    FolderNotWritable,
    RunningFromTemp,
    StartFailed,
    Cancelled,
    CheckRunning,
    Io,
    NotSupported,
};

struct UpdateError {
    UpdateErrorKind kind{UpdateErrorKind::Unreachable};
    // Only the value that belongs to `kind` is set; the others keep their defaults, so == compares kinds.
    ManifestProblem problem{ManifestProblem::Json};
    RedirectRefusal refusal{RedirectRefusal::BadLocation};
    std::uint16_t status{0};
    IoCategory io{IoCategory::Other};

    static UpdateError of(UpdateErrorKind kind) { return UpdateError{.kind = kind}; }
    static UpdateError bad_manifest(ManifestProblem p) {
        return UpdateError{.kind = UpdateErrorKind::BadManifest, .problem = p};
    }
    static UpdateError redirect_refused(RedirectRefusal r) {
        return UpdateError{.kind = UpdateErrorKind::RedirectRefused, .refusal = r};
    }
    static UpdateError bad_status(std::uint16_t s) {
        return UpdateError{.kind = UpdateErrorKind::BadStatus, .status = s};
    }
    static UpdateError io_error(IoCategory c) { return UpdateError{.kind = UpdateErrorKind::Io, .io = c}; }

    std::string text() const;
    friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

std::string_view manifest_problem_name(ManifestProblem problem) noexcept;
std::string_view redirect_refusal_name(RedirectRefusal refusal) noexcept;
std::string_view io_category_name(IoCategory category) noexcept;
std::string_view update_error_kind_name(UpdateErrorKind kind) noexcept;

IoCategory io_category_for(int errno_value) noexcept;
UpdateError io_update_error(int errno_value) noexcept;
UpdateError io_update_error_or_disk_full(int errno_value) noexcept;

// The page's reasons, in their order.
enum class UpdateFailure : std::uint8_t {
    Unreachable,
    NothingPublished,
    SafetyCheck,
    ExeFolderNotWritable,
    RunningFromTemp,
    RolledBack,
    DiskFull,
    Cancelled,
    Busy,
    RefusedWhileLive,
    NotAvailable,
};
std::string_view update_failure_name(UpdateFailure failure) noexcept;
UpdateFailure update_failure_for(const UpdateError& error) noexcept;

enum class ReleaseKey : std::uint8_t { Main, Spare };
std::string_view release_key_name(ReleaseKey key) noexcept;  // "main", "spare"

enum class UpdatePhase : std::uint8_t { Downloading, Verifying, Restarting };
std::string_view update_phase_name(UpdatePhase phase) noexcept;  // "downloading", ...

struct ReleaseInfo {
    std::string version;    // three dotted numbers
    std::string published;  // YYYY-MM-DD
    std::string notes;
    ReleaseKey signed_by{ReleaseKey::Main};
    bool required{false};  // this program is below the release's minimum version
    friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};
struct UpToDate {
    std::string version;  // this program's own
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct CheckFailed {
    UpdateFailure reason{UpdateFailure::Unreachable};
    friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};
using UpdateStatus = std::variant<UpToDate, ReleaseInfo, CheckFailed>;

}  // namespace qm::portable::update
