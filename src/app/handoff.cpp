/*
 * Passes a link or a bring-forward request from a newly started copy to the one already running,
 * over a local socket. On the server side `pipe_server_loop` creates the socket,
 * `serve_connections` turns away peers of other users, and `serve_handoff_connection` reads,
 * checks and answers one message per connection. The lock file in `InstanceShared`, read under
 * `lock_mutex`, is the server's stop signal, and its loops look at it again between waits.
 * `pipe_client_forward` is the other end: it encodes the message and turns the reply byte into a
 * `ForwardResult`.
 */
#include "app/handoff.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "proto/utf8.hpp"
#include "sys/user_socket.hpp"

namespace qm::app {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kIoLimit{500};
constexpr std::chrono::milliseconds kAcceptWait{100};
constexpr std::chrono::milliseconds kClientRetry{50};

// Waits until `fd` is ready for `events` or `limit` passes.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) continue;
        // An error or hang-up on the descriptor also counts as ready, so callers must still check
        // what their `recv` or `send` returns.
        return ready == 1;
    }
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Never negative, because `poll` takes a negative timeout as no limit at all.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// A pause in steps of at most 50 ms that ends early once the lock is no longer held.
void pause_while_held(InstanceShared& shared, std::chrono::milliseconds pause) {
    const auto end = Clock::now() + pause;
    while (Clock::now() < end) {
        {
            // The mutex is held for the check alone and not during the sleep, so another thread
            // can empty the holder meanwhile.
            std::lock_guard hold(shared.lock_mutex);
            if (!shared.lock_file) return;
        }
        std::this_thread::sleep_for(std::min(left_until(end), std::chrono::milliseconds(50)));
    }
}

bool still_held(InstanceShared& shared) {
    std::lock_guard hold(shared.lock_mutex);
    return shared.lock_file.has_value();
}

}  // namespace

std::optional<HandOffMessage> check_handoff_message(std::span<const std::uint8_t> bytes) {
    // The empty case must be ruled out before `bytes[0]` is read below.
    if (bytes.empty() || bytes.size() > 1 + kMaxLinkBytes) return std::nullopt;
    if (bytes[0] == 2) {
        if (bytes.size() != 1) return std::nullopt;
        return ActivateMessage{};
    }
    if (bytes[0] != 1 || bytes.size() < 2) return std::nullopt;
    const auto link = bytes.subspan(1);
    for (std::uint8_t byte : link) {
        // Bytes from 0x80 up pass here and are judged by the UTF-8 check that follows.
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(link.data()), link.size());
    if (!proto::is_valid_utf8(text)) {
        // Only a rejected copy is wiped here; a valid link goes to the caller, and
        // `take_handoff_message` wipes it.
        sodium_memzero(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

std::string encode_handoff_message(const HandOffMessage& message) {
    // No length field is needed, since the receiver takes the link's size from what `recv`
    // returns: a 20-byte link travels as 21 bytes.
    if (const auto* link = std::get_if<std::string>(&message)) return std::string(1, '\x01') + *link;
    return std::string(1, '\x02');
}

HandOffReply take_handoff_message(HandOffMessage& message, InstanceShared& shared) {
    auto* link = std::get_if<std::string>(&message);
    HandOffReply reply = HandOffReply::Accepted;
    // The phase is read once, so the reply always matches what was done with the message.
    switch (shared.phase.load()) {
        case InstancePhase::Running:
            if (link) {
                shared.inbox.push_link(*link);
            } else {
                shared.inbox.request_activate();
            }
            break;
        case InstancePhase::Ready:
            reply = HandOffReply::Busy;
            break;
        case InstancePhase::Exiting:
            reply = HandOffReply::Exiting;
            break;
    }
    if (link) wipe_string(*link);  // a link not handed over is an invite all the same
    return reply;
}

void serve_handoff_connection(int connection, InstanceShared& shared) {
    std::array<std::uint8_t, kServerBufferBytes> buffer{};
    if (!wait_ready(connection, POLLIN, kIoLimit)) return;
    // With MSG_TRUNC the result is the message's real length, even beyond the buffer. The buffer
    // is one byte larger than the longest valid message (513), so a 600-byte message gives 600,
    // fails the test below and stays Refused. That test also keeps the span inside the buffer.
    const ssize_t length = ::recv(connection, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    // Zero is what a client leaves that connects and closes without sending, as the probe in
    // `pipe_client_forward` does; it gets no reply.
    if (length <= 0) {
        sodium_memzero(buffer.data(), buffer.size());
        return;
    }
    HandOffReply reply = HandOffReply::Refused;
    if (static_cast<std::size_t>(length) < buffer.size()) {
        if (auto message =
                check_handoff_message(std::span(buffer.data(), static_cast<std::size_t>(length)))) {
            reply = take_handoff_message(*message, shared);
        }
    }
    // Wiped before the reply is sent, so the early returns below leave no link behind.
    sodium_memzero(buffer.data(), buffer.size());
    const auto byte = static_cast<std::uint8_t>(reply);
    if (!wait_ready(connection, POLLOUT, kIoLimit)) return;
    // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE, which by default
    // ends the process.
    if (::send(connection, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
    // The client's close ends the connection.
    if (wait_ready(connection, POLLIN, kIoLimit)) {
        std::uint8_t closing = 0;
        (void)::recv(connection, &closing, 1, MSG_DONTWAIT);
    }
}

namespace {

// One socket for the loop, created under the lock holder's mutex so that it never exists while another thread
// empties the holder. A name served by a live server is tried again every `taken_retry` until
// `taken_window` has passed (a copy that is ending may still hold it), then reported as taken.
std::expected<sys::UniqueFd, sys::SocketError> create_handoff_socket(
    InstanceShared& shared, const std::optional<std::filesystem::path>& socket_path,
    const ServerTiming& timing) {
    const auto began = Clock::now();
    for (;;) {
        std::expected<sys::UniqueFd, sys::SocketError> listening = std::unexpected(sys::SocketError{});
        {
            std::lock_guard hold(shared.lock_mutex);
            // A lost lock is returned as taken; `pipe_server_loop` checks the lock again on that
            // error and ends without reporting anything.
            if (!shared.lock_file) return std::unexpected(sys::SocketError{.taken = true});
            auto path = socket_path ? std::expected<std::filesystem::path, sys::SocketError>(*socket_path)
                                    : sys::instance_socket_path();
            listening = path ? sys::listen_user_socket(*path) : std::unexpected(path.error());
        }
        if (listening || !listening.error().taken) return listening;
        const auto waited = Clock::now() - began;
        if (waited >= timing.taken_window) return listening;
        // The last sleep is cut to what is left of the window: with the default timing, 990 ms
        // waited leaves 10 ms and not 20, followed by one more try.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(timing.taken_retry, timing.taken_window - waited));
    }
}

// Accepts and serves connections until the lock is let go (nothing) or accepting fails for a reason other
// than a client that went again (the error).
std::optional<sys::SocketError> serve_connections(int listening, InstanceShared& shared,
                                                  const AcceptConnection& accept_connection) {
    const uid_t self = ::geteuid();
    while (still_held(shared)) {
        // When no client comes, the wait runs out after 100 ms and the lock is looked at again,
        // which bounds how long an idle server outlives it.
        if (!wait_ready(listening, POLLIN, kAcceptWait)) continue;
        sys::UniqueFd connection(accept_connection
                                     ? accept_connection(listening)
                                     : ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // `errno` is saved at once, before another call can change it.
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) continue;
            return sys::SocketError{.category = sys::io_category(code), .code = code};
        }
        // A peer whose user cannot be read is dropped like a stranger. `connection` closes at the
        // end of each round, so this needs no explicit close.
        if (auto peer = sys::peer_uid(connection.get()); !peer || *peer != self) continue;
        serve_handoff_connection(connection.get(), shared);
    }
    return std::nullopt;
}

}  // namespace

void pipe_server_loop(std::shared_ptr<InstanceShared> shared,
                      std::optional<std::filesystem::path> socket_path, ServerTiming timing,
                      AcceptConnection accept_connection) {
    // Never set back to false, so the notice appears at most once per run of this loop, even if a
    // socket was served in between.
    bool taken_reported = false;
    while (still_held(*shared)) {
        auto listening = create_handoff_socket(*shared, socket_path, timing);
        if (!listening && listening.error().taken) {
            // Tells a name that is really taken from the lock having been let go, which
            // `create_handoff_socket` returns as the same error.
            if (!still_held(*shared)) return;
            if (!taken_reported) {
                taken_reported = true;
                std::fputs("Quillmere: link hand-off pipe unavailable\n", stderr);
                shared->inbox.push_notice(bridge::AppNotice::LinkHandOffUnavailable);
            }
            pause_while_held(*shared, timing.taken_pause);
            continue;
        }
        if (!listening) {
            std::fprintf(stderr, "Quillmere: link hand-off pipe: %s\n", listening.error().text().c_str());
            pause_while_held(*shared, timing.error_pause);
            continue;
        }
        auto stopped = serve_connections(listening->get(), *shared, accept_connection);
        // Closed before the pause, so that clients do not queue on a socket that nobody is
        // serving.
        listening->reset();  // a new socket takes the name after the pause
        if (stopped) {
            // A failing accept (out of descriptors, say) would otherwise wake the loop at once, forever.
            std::fprintf(stderr, "Quillmere: link hand-off pipe stopped: %s\n", stopped->text().c_str());
            pause_while_held(*shared, timing.error_pause);
        }
    }
}

ForwardResult pipe_client_forward(const std::filesystem::path& socket_path,
                                  const std::optional<HandOffMessage>& message,
                                  std::chrono::milliseconds limit, bool wait) {
    using Status = ForwardResult::Status;
    // One deadline covers connecting, sending and waiting for the reply, so time spent on retries
    // shortens the later waits.
    const auto deadline = Clock::now() + limit;
    sys::UniqueFd connection;
    for (;;) {
        auto connected = sys::connect_user_socket(socket_path);
        if (connected) {
            connection = std::move(*connected);
            break;
        }
        const int code = connected.error().code;
        // ENOENT means there is no socket file, ECONNREFUSED that a file exists but nobody listens
        // on it.
        const bool absent = code == ENOENT || code == ECONNREFUSED;
        const bool busy = code == EAGAIN;
        // A full backlog is retried even without `wait`, because it shows that a server exists.
        // Once the deadline has passed, a full backlog ends as Failed and an absent server as
        // None.
        if ((busy || (absent && wait)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::min(kClientRetry, left_until(deadline)));
            continue;
        }
        if (absent) return {Status::None, 0};
        return {Status::Failed, static_cast<std::uint8_t>(code == EACCES || code == EPERM ? 1 : 0)};
    }
    // The server's user is checked before anything is sent, so a link never reaches a socket held
    // by another user.
    auto peer = sys::peer_uid(connection.get());
    if (!peer) return {Status::Failed, 0};
    if (*peer != ::geteuid()) return {Status::Failed, 1};
    // For a probe the connection itself is the answer; detail 0 here does not mean that a message
    // was accepted.
    if (!message) return {Status::Answered, 0};

    std::string bytes = encode_handoff_message(*message);
    const bool sent = wait_ready(connection.get(), POLLOUT, left_until(deadline)) &&
                      ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                          static_cast<ssize_t>(bytes.size());
    // Wipes the encoded copy whether or not it was sent; the caller's `message` is untouched and
    // can be sent again.
    sodium_memzero(bytes.data(), bytes.size());
    if (!sent) return {Status::Failed, 0};
    if (!wait_ready(connection.get(), POLLIN, left_until(deadline))) return {Status::Failed, 0};
    std::uint8_t reply = 0;
    if (::recv(connection.get(), &reply, 1, MSG_DONTWAIT) != 1) return {Status::Failed, 0};
    // A byte that is none of the four replies matches no case and ends as Failed below.
    switch (static_cast<HandOffReply>(reply)) {
        case HandOffReply::Accepted:
            return {Status::Answered, 0};
        case HandOffReply::Refused:
            return {Status::Answered, 1};
        case HandOffReply::Busy:
            return {Status::Answered, 2};
        case HandOffReply::Exiting:
            return {Status::Answered, 3};
    }
    return {Status::Failed, 0};
}

}  // namespace qm::app
