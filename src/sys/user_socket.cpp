/*
 * Names, binds and connects the per-user Unix socket. `instance_socket_path` joins the private
 * runtime folder and a hashed name, giving a path that `listen_user_socket` and
 * `connect_user_socket` accept. Listening tries to bind first; when the address is in use, it
 * connects to the path itself, under a file lock, to tell a live server from a leftover file.
 * Descriptors are held in UniqueFd, so the early error returns close them.
 */
#include "sys/user_socket.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/user_runtime_folder.hpp"

namespace qm::sys {

namespace {

SocketError from_errno(int code) {
    return SocketError{false, io_category(code), code};
}

std::expected<sockaddr_un, SocketError> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating NUL must fit too: with Linux's 108-byte `sun_path` the longest path is 107
    // bytes. An empty path is refused because a leading NUL would name an abstract socket and not
    // a file.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::unexpected(from_errno(EINVAL));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::expected<UniqueFd, SocketError> bound_socket(const sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(from_errno(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // errno is read before `fd` goes out of scope, so closing the socket cannot overwrite the
        // cause.
        return std::unexpected(from_errno(errno));
    }
    return fd;
}

}  // namespace

std::string SocketError::text() const {
    return "pipe error (" + category + ")";
}

const char* io_category(int code) noexcept {
    switch (code) {
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EINVAL:
        case ENAMETOOLONG:
            return "InvalidInput";
        case ENOENT:
            return "NotFound";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case EADDRINUSE:
            return "AddrInUse";
        case EPIPE:
        case ECONNRESET:
            return "BrokenPipe";
        case ETIMEDOUT:
            return "TimedOut";
        default:
            return "Uncategorized";
    }
}

std::string instance_socket_name(uid_t uid) {
    std::string input("quillmere/instance/1");
    // The NUL is part of the hashed text and `size()` counts it: for uid 1000 the input is 20 + 1
    // + 4 = 25 bytes.
    input.push_back('\0');
    input += std::to_string(uid);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "quillmere-";
    // Takes half of the 32-byte digest, high digit first, so 0xA7 becomes "a7". The whole name is
    // 10 + 32 = 42 characters.
    for (int i = 0; i < 16; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 0xF];
    }
    return name;
}

std::expected<std::filesystem::path, SocketError> instance_socket_path() {
    auto folder = user_runtime_folder();
    if (!folder) return std::unexpected(SocketError{false, "Other", folder.error().code});
    auto path = *folder / instance_socket_name(::geteuid());
    // Tests the length here, so that a path too long is reported before any socket is made.
    if (auto address = address_of(path); !address) return std::unexpected(address.error());
    return path;
}

std::expected<UniqueFd, SocketError> listen_user_socket(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    auto bound = bound_socket(*address);
    // A socket file outlives the process that bound it, so EADDRINUSE alone does not prove that a
    // server is running.
    if (!bound && bound.error().code == EADDRINUSE) {
        // Someone left a socket file here. Only the holder of "<path>.lock" may test it and remove it.
        auto lock_path = path;
        lock_path += ".lock";
        UniqueFd lock(
            ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!lock) return std::unexpected(from_errno(errno));
        // The lock is not waited for: a start that finds it held reports the name as taken at
        // once.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::unexpected(SocketError{true, io_category(EADDRINUSE), EADDRINUSE});
        }
        // Only ECONNREFUSED counts as a leftover file. Success means a live server, and so does
        // any other error, such as EAGAIN from a full backlog. A live server may see this probe as
        // a connection that closes without a message.
        if (auto live = connect_user_socket(path); live || live.error().code != ECONNREFUSED) {
            return std::unexpected(SocketError{true, io_category(EADDRINUSE), EADDRINUSE});
        }
        // ENOENT is accepted because the file is gone, which is all the next bind needs.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(from_errno(errno));
        bound = bound_socket(*address);
    }
    // A second failed bind is returned as a plain error with `taken` false.
    if (!bound) return std::unexpected(bound.error());
    if (::listen(bound->get(), 1) != 0) return std::unexpected(from_errno(errno));
    return bound;
}

std::expected<UniqueFd, SocketError> connect_user_socket(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(from_errno(errno));
    // A Unix socket connects or fails at once even when non-blocking, so there is no pending
    // connect to wait for.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return std::unexpected(from_errno(errno));
    }
    return fd;
}

// The kernel recorded these credentials when the connection was set up. The error is a bare errno,
// not a SocketError.
std::expected<uid_t, int> peer_uid(int socket_fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::unexpected(errno);
    return credentials.uid;
}

}  // namespace qm::sys
