/*
 * Turns the updater's errors into words and sorts them into ever coarser groups. An errno becomes
 * a category and then an `UpdateError`; `text()` renders that error in English with the help of
 * the name functions, while `update_failure_for` reduces it to a reason that `update_failure_name`
 * spells for the page. The functions share no mutable state and need no order of calls. The
 * switches over enums have no default label, so a compiler can warn about an enumerator without a
 * case, and the return behind each switch answers for a value outside the enum.
 */
#include "portable/update/update_error.hpp"

#include <cerrno>

namespace qm::portable::update {

// The result views a string literal, so it stays valid for the whole program and costs no
// allocation; `text()` puts it in parentheses behind the message for `BadManifest`.
std::string_view manifest_problem_name(ManifestProblem problem) noexcept {
    switch (problem) {
        case ManifestProblem::Json:
            return "Json";
        case ManifestProblem::Format:
            return "Format";
        case ManifestProblem::Version:
            return "Version";
        case ManifestProblem::MinVersion:
            return "MinVersion";
        case ManifestProblem::Published:
            return "Published";
        case ManifestProblem::Size:
            return "Size";
        case ManifestProblem::Sha256:
            return "Sha256";
        case ManifestProblem::Notes:
            return "Notes";
    }
    // Reached only by a number cast to the enum that matches no enumerator. Without this return,
    // running off the end would be undefined behaviour. `Json` is also the default of
    // `UpdateError::problem`.
    return "Json";
}

std::string_view redirect_refusal_name(RedirectRefusal refusal) noexcept {
    switch (refusal) {
        case RedirectRefusal::BadLocation:
            return "BadLocation";
        case RedirectRefusal::LocationTooLong:
            return "LocationTooLong";
        case RedirectRefusal::Scheme:
            return "Scheme";
        case RedirectRefusal::UserInfo:
            return "UserInfo";
        case RedirectRefusal::Port:
            return "Port";
        case RedirectRefusal::Fragment:
            return "Fragment";
        case RedirectRefusal::IpLiteral:
            return "IpLiteral";
        case RedirectRefusal::Host:
            return "Host";
        case RedirectRefusal::Path:
            return "Path";
        case RedirectRefusal::Traversal:
            return "Traversal";
    }
    // The same word as the default of `UpdateError::refusal`, for a value outside the enum.
    return "BadLocation";
}

// Names all categories, including `WriteZero`, which `io_category_for` never gives because no
// errno stands for it; a caller has to pass it to `UpdateError::io_error` itself.
std::string_view io_category_name(IoCategory category) noexcept {
    switch (category) {
        case IoCategory::NotFound:
            return "NotFound";
        case IoCategory::PermissionDenied:
            return "PermissionDenied";
        case IoCategory::AlreadyExists:
            return "AlreadyExists";
        case IoCategory::InvalidInput:
            return "InvalidInput";
        case IoCategory::StorageFull:
            return "StorageFull";
        case IoCategory::ResourceBusy:
            return "ResourceBusy";
        case IoCategory::WriteZero:
            return "WriteZero";
        case IoCategory::Other:
            return "Other";
    }
    return "Other";
}

std::string_view update_error_kind_name(UpdateErrorKind kind) noexcept {
    // Looked up by position, so the order must match `UpdateErrorKind` exactly. `BadStatus`, for
    // instance, is the tenth enumerator with the value 9, and `kNames[9]` is its name. A kind
    // inserted in the enum alone would shift the names of all kinds after it, without a compile
    // error.
    static constexpr std::string_view kNames[] = {
        "ManifestTooLarge", "BadSignature",     "BadManifest",     "NotCanonical",     "UnexpectedLocation",
        "UpToDate",         "OlderVersion",     "RedirectRefused", "TooManyRedirects", "BadStatus",
        "WrongSize",        "ChecksumMismatch", "Unreachable",     "DiskFull",         "FolderNotWritable",
        "RunningFromTemp",  "StartFailed",      "Cancelled",       "CheckRunning",     "Io",
        "NotSupported"};
    const auto index = static_cast<std::size_t>(kind);
    // The bound keeps an out-of-range value from reading past the table's 21 entries. A kind
    // appended to the enum but not to the table would also come out as "Io".
    return index < std::size(kNames) ? kNames[index] : "Io";
}

// Four kinds add their carried value to the sentence: `BadManifest`, `RedirectRefused`,
// `BadStatus` and `Io`. The others ignore the value fields.
std::string UpdateError::text() const {
    switch (kind) {
        case UpdateErrorKind::ManifestTooLarge:
            return "the update manifest is too large";
        case UpdateErrorKind::BadSignature:
            return "the update signature is not valid";
        case UpdateErrorKind::BadManifest:
            // The name is copied into a `std::string` first because a literal and a `string_view`
            // can't be joined with +.
            return "the update manifest is not valid (" + std::string(manifest_problem_name(problem)) + ")";
        case UpdateErrorKind::NotCanonical:
            return "the update manifest is not in canonical form";
        case UpdateErrorKind::UnexpectedLocation:
            return "the update points to an unexpected location";
        case UpdateErrorKind::UpToDate:
            return "Quillmere is up to date";
        case UpdateErrorKind::OlderVersion:
            return "the offered version is older than this one";
        case UpdateErrorKind::RedirectRefused:
            return "a redirect was refused (" + std::string(redirect_refusal_name(refusal)) + ")";
        case UpdateErrorKind::TooManyRedirects:
            return "too many redirects";
        case UpdateErrorKind::BadStatus:
            // The 16-bit status is printed as a decimal number, so `bad_status(503)` ends in
            // "status 503".
            return "the server answered with status " + std::to_string(status);
        case UpdateErrorKind::WrongSize:
            return "the download has the wrong size";
        case UpdateErrorKind::ChecksumMismatch:
            return "the download does not match its checksum";
        case UpdateErrorKind::Unreachable:
            return "couldn't reach the update server";
        case UpdateErrorKind::DiskFull:
            return "not enough free disk space for the update";
        case UpdateErrorKind::FolderNotWritable:
            return "Quillmere can't replace itself in this folder";
        case UpdateErrorKind::RunningFromTemp:
            return "Quillmere is running from a temporary folder";
        case UpdateErrorKind::StartFailed:
            return "the update could not start, so Quillmere stayed on this version";
        case UpdateErrorKind::Cancelled:
            return "the update was cancelled";
        case UpdateErrorKind::CheckRunning:
            return "an update check is already running";
        case UpdateErrorKind::Io:
            // The error keeps the category and not the errno, so ENOENT and ENOTDIR both read
            // "NotFound" here.
            return "update I/O error (" + std::string(io_category_name(io)) + ")";
        case UpdateErrorKind::NotSupported:
            return "not supported";
    }
    return "not supported";
}

// Total over int: 0, EINTR and any errno not listed give `Other`.
IoCategory io_category_for(int errno_value) noexcept {
    switch (errno_value) {
        case ENOENT:
        case ENOTDIR:
            return IoCategory::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return IoCategory::PermissionDenied;
        case EEXIST:
            return IoCategory::AlreadyExists;
        case EINVAL:
        // ELOOP is also what open(2) reports when O_NOFOLLOW meets a symbolic link, which is why
        // it counts as bad input.
        case ELOOP:
        case EISDIR:
            return IoCategory::InvalidInput;
        case ENOSPC:
        case EDQUOT:
            return IoCategory::StorageFull;
        case ETXTBSY:
        case EBUSY:
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too, and a case
        // label of its own would not compile.
        case EAGAIN:
            return IoCategory::ResourceBusy;
        default:
            return IoCategory::Other;
    }
}

// Takes the errno as a value, so the caller must save it before any other call that may overwrite
// it.
UpdateError io_update_error(int errno_value) noexcept {
    return UpdateError::io_error(io_category_for(errno_value));
}

UpdateError io_update_error_or_disk_full(int errno_value) noexcept {
    // Asks for the category instead of comparing errnos, so a full disk and an exhausted quota
    // stay defined in one place. The choice reaches the page: ENOSPC gives "diskFull" through
    // here, but "unreachable" through `io_update_error`.
    if (io_category_for(errno_value) == IoCategory::StorageFull)
        return UpdateError::of(UpdateErrorKind::DiskFull);
    return io_update_error(errno_value);
}

// These strings are what the page receives, so changing one changes what the page has to
// recognise.
std::string_view update_failure_name(UpdateFailure failure) noexcept {
    switch (failure) {
        case UpdateFailure::Unreachable:
            return "unreachable";
        case UpdateFailure::NothingPublished:
            return "nothingPublished";
        case UpdateFailure::SafetyCheck:
            return "safetyCheck";
        case UpdateFailure::ExeFolderNotWritable:
            return "exeFolderNotWritable";
        case UpdateFailure::RunningFromTemp:
            return "runningFromTemp";
        case UpdateFailure::RolledBack:
            return "rolledBack";
        case UpdateFailure::DiskFull:
            return "diskFull";
        case UpdateFailure::Cancelled:
            return "cancelled";
        case UpdateFailure::Busy:
            return "busy";
        case UpdateFailure::RefusedWhileLive:
            return "refusedWhileLive";
        case UpdateFailure::NotAvailable:
            return "notAvailable";
    }
    // Agrees with the last return of `update_failure_for` and with the default of
    // `CheckFailed::reason`.
    return "unreachable";
}

// Many kinds share one reason, so the kind can't be recovered from the result. No kind gives
// `RefusedWhileLive`; code that needs that reason must set it directly.
UpdateFailure update_failure_for(const UpdateError& error) noexcept {
    switch (error.kind) {
        case UpdateErrorKind::ManifestTooLarge:
        case UpdateErrorKind::BadSignature:
        case UpdateErrorKind::BadManifest:
        case UpdateErrorKind::NotCanonical:
        case UpdateErrorKind::UnexpectedLocation:
        case UpdateErrorKind::UpToDate:
        case UpdateErrorKind::OlderVersion:
        case UpdateErrorKind::RedirectRefused:
        case UpdateErrorKind::TooManyRedirects:
        case UpdateErrorKind::WrongSize:
        case UpdateErrorKind::ChecksumMismatch:
            // Everything about the content, size, signature, version or redirects of what the
            // server offered ends in this one reason.
            return UpdateFailure::SafetyCheck;
        case UpdateErrorKind::BadStatus:
            // A 404 means that the requested file isn't there, which is told apart from a server
            // in trouble: 404 gives `NothingPublished`, 503 gives `Unreachable`.
            return error.status == 404 ? UpdateFailure::NothingPublished : UpdateFailure::Unreachable;
        case UpdateErrorKind::Unreachable:
        case UpdateErrorKind::Io:
            // `Io` has no reason of its own, and its category is dropped here.
            return UpdateFailure::Unreachable;
        case UpdateErrorKind::DiskFull:
            return UpdateFailure::DiskFull;
        case UpdateErrorKind::FolderNotWritable:
            return UpdateFailure::ExeFolderNotWritable;
        case UpdateErrorKind::RunningFromTemp:
            return UpdateFailure::RunningFromTemp;
        case UpdateErrorKind::StartFailed:
            return UpdateFailure::RolledBack;
        case UpdateErrorKind::Cancelled:
            return UpdateFailure::Cancelled;
        case UpdateErrorKind::CheckRunning:
            return UpdateFailure::Busy;
        case UpdateErrorKind::NotSupported:
            return UpdateFailure::NotAvailable;
    }
    return UpdateFailure::Unreachable;
}

std::string_view release_key_name(ReleaseKey key) noexcept {
    // Any value but `Main` reads "spare", so a third key would need a branch of its own.
    return key == ReleaseKey::Main ? "main" : "spare";
}

std::string_view update_phase_name(UpdatePhase phase) noexcept {
    switch (phase) {
        case UpdatePhase::Downloading:
            return "downloading";
        case UpdatePhase::Verifying:
            return "verifying";
        case UpdatePhase::Restarting:
            return "restarting";
    }
    // For a value outside the enum, the word of the first phase.
    return "downloading";
}

}  // namespace qm::portable::update
