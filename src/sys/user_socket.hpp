#pragma once
// The per-user hand-off socket: a Unix SOCK_SEQPACKET socket (one message per connection, message bounds
// kept) in the user's private runtime folder (sys/user_runtime_folder), named "quillmere-" followed by 32
// lowercase hex digits: the first 16 bytes of SHA-256 over "quillmere/instance/1", a NUL and the user id in
// decimal. Every process of one user computes the same name; other users get other names.
//
// - `listen_user_socket` binds and listens (backlog 1). A socket file already at the path is removed only
//   when nothing answers on it, and only under an flock on "<path>.lock", so two starts never both remove
//   and bind; a live server makes it `Taken`.
// - `connect_user_socket` connects without waiting (EAGAIN while the backlog is full), non-blocking;
// `peer_uid` reads the other end's user (SO_PEERCRED).
// - Every descriptor is close-on-exec; the listening one is non-blocking.
//
// Errors carry an I/O category by errno ("PermissionDenied", "InvalidInput" (also a path too long for a
// socket address), "NotFound", "ConnectionRefused", "AddrInUse", "BrokenPipe", "TimedOut", "Other" when
// no private folder exists, else "Uncategorized") and the errno.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "sys/unique_fd.hpp"

namespace qm::sys {

struct SocketError {
    bool taken{false};  // listen: a live server already has the name
    std::string category;
    int code{0};
    std::string text() const;  // "pipe error (<category>)"
};

std::string instance_socket_name(uid_t uid);
// The socket's path for the effective user. Errors: Other (no private folder), InvalidInput (too long).
std::expected<std::filesystem::path, SocketError> instance_socket_path();

std::expected<UniqueFd, SocketError> listen_user_socket(const std::filesystem::path& path);
std::expected<UniqueFd, SocketError> connect_user_socket(const std::filesystem::path& path);
std::expected<uid_t, int> peer_uid(int socket_fd);

// The category of an errno, as above.
const char* io_category(int code) noexcept;

}  // namespace qm::sys
