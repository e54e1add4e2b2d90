#pragma once
// The one error type of the storage layer, and the reasons a store file cannot be used.
//
// StoreError texts are fixed ("{op} {path}: {error}", ...); paths print with bytes that are not UTF-8
// replaced by U+FFFD. A SystemError is what an operation of the operating system (or one of our own
// checks standing in for one) reported: a kind, and the errno when it came from the kernel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

namespace qm::portable::store {

enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    InvalidInput,
    InvalidData,
    FileTooLarge,
    WriteZero,
    AlreadyExists,
    Interrupted,
    Other,
};

// "entity not found", "permission denied", "invalid input parameter", "invalid data", "file too large",
// "write zero", ...
const char* io_kind_text(IoKind kind) noexcept;
IoKind io_kind_of_errno(int error) noexcept;

struct SystemError {
    IoKind kind{IoKind::Other};
    int os_code{0};       // errno, 0 when the error did not come from the kernel
    std::string message;  // a fixed message of ours; empty for kernel errors and bare kinds

    static SystemError from_errno(int error);
    static SystemError of_kind(IoKind kind, std::string message = {});
    // The kernel's message and "(os error N)", or the message, or the kind's description.
    std::string text() const;
    friend bool operator==(const SystemError&, const SystemError&) = default;
};

struct ReparsePointError { std::filesystem::path path; };
struct NotAFolderError { std::filesystem::path path; };
struct ExeWithoutFolderError { std::filesystem::path path; };
struct AppDataUnavailableError {};
struct IoError {
    std::string op;  // a fixed operation word: "read", "create", "write", "flush", "replace", ...
    SystemError error;
    std::filesystem::path path;
};
// A call of the operating system's access-rights services failed: its name and errno.
struct OsCallError {
    std::uint32_t code{0};
    std::string op;
    std::filesystem::path path;
};
struct UnsupportedError {};

using StoreErrorValue = std::variant<ReparsePointError, NotAFolderError, ExeWithoutFolderError,
                                     AppDataUnavailableError, IoError, OsCallError, UnsupportedError>;

struct StoreError {
    StoreErrorValue value;

    static StoreError io(std::string op, SystemError error, std::filesystem::path path) {
        return {IoError{std::move(op), std::move(error), std::move(path)}};
    }
    static StoreError io_errno(std::string op, int error, std::filesystem::path path) {
        return io(std::move(op), SystemError::from_errno(error), std::move(path));
    }
    const IoError* as_io() const noexcept { return std::get_if<IoError>(&value); }
    std::string text() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// A path as display text: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

struct TooLarge {
    std::uint64_t size{0};
    std::uint64_t limit{0};
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct Malformed {
    std::uint64_t line{0};
    std::uint64_t column{0};
    friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct UnsupportedVersion {
    std::uint32_t version{0};
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
struct Unreadable {
    IoKind kind{IoKind::Other};
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// Why a store file cannot be used; the index is the status number 0 to 3.
using LoadProblem = std::variant<TooLarge, Malformed, UnsupportedVersion, Unreadable>;

// The status of a load: 0 to 3 a problem, 4 loaded, 5 missing.
enum class LoadStatus : std::uint8_t {
    TooLarge = 0,
    Malformed = 1,
    UnsupportedVersion = 2,
    Unreadable = 3,
    Loaded = 4,
    Missing = 5,
};

inline LoadStatus status_of(const LoadProblem& problem) noexcept {
    return static_cast<LoadStatus>(problem.index());
}

}  // namespace qm::portable::store
