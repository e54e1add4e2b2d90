#pragma once
// The hand-off socket's messages, its server (thread `instance-pipe`) and its client.
//
// A message is one datagram of 1 to 513 bytes: kind 1 followed by a link of 1 to 512 bytes of UTF-8 with no
// byte below 0x20 and no 0x7F, or the single byte 2 (bring the window forward). Anything else is refused.
// The server answers one byte: 6 accepted (handed to the inbox), 21 refused, 17 busy, 18 exiting (by the
// instance phase: Running takes it, Ready answers busy, Exiting answers exiting).
//
// Server guarantees:
// - Only a peer of the same user (SO_PEERCRED) is read; others are closed without a reply.
// - A message longer than 514 bytes is refused by its length (MSG_TRUNC; the kernel already dropped it).
// - Each read, reply write and the read of the client's close has 500 ms; a client that sends nothing is
//   closed without a reply. Buffers are zeroed after every message.
// - The server ends when the instance lock is no longer held. A name already served elsewhere is tried every
//   20 ms for 1 s, then reported once ("Quillmere: link hand-off pipe unavailable", notice
//   linkHandOffUnavailable) and retried every 5 s; other failures to create the socket are
//   "Quillmere: link hand-off pipe: <error>" and retried after 200 ms.
// - An accept that fails for another reason than a client that went again (out of descriptors, say) stops
//   serving: "Quillmere: link hand-off pipe stopped: <error>", the socket closed, a new one after 200 ms.
//
// Client: `pipe_client_forward` connects (retrying every 50 ms while the backlog is full, or while no
// socket exists when `wait` is set), checks the server's user, and sends the message or, for a probe,
// nothing; the whole attempt keeps to `limit`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/instance_shared.hpp"
#include "rt/clock.hpp"

namespace qm::app {

enum class HandOffReply : std::uint8_t { Accepted = 6, Refused = 21, Busy = 17, Exiting = 18 };

inline constexpr std::size_t kMaxLinkBytes = 512;
inline constexpr std::size_t kServerBufferBytes = 514;

struct ActivateMessage {
    bool operator==(const ActivateMessage&) const = default;
};
using HandOffMessage = std::variant<std::string, ActivateMessage>;  // a link, or bring-forward

// The message in `bytes`, or nothing when it breaks the rules.
std::optional<HandOffMessage> check_handoff_message(std::span<const std::uint8_t> bytes);
std::string encode_handoff_message(const HandOffMessage& message);

// What the server answers a valid message in `phase`, handing it to the inbox when Running. A link's text is
// wiped in every case, also when the copy is busy or exiting.
HandOffReply take_handoff_message(HandOffMessage& message, InstanceShared& shared);

// Serves one accepted connection (already checked to be ours).
void serve_handoff_connection(int connection, InstanceShared& shared);

struct ServerTiming {
    std::chrono::milliseconds taken_pause{5000};
    std::chrono::milliseconds error_pause{200};
    std::chrono::milliseconds taken_retry{20};
    std::chrono::milliseconds taken_window{1000};
};
// Accepts one connection on the listening socket: a descriptor, or -1 with errno set. None: accept4.
using AcceptConnection = std::function<int(int listening)>;
// The body of `instance-pipe`. `socket_path` none: the user's instance socket.
void pipe_server_loop(std::shared_ptr<InstanceShared> shared,
                      std::optional<std::filesystem::path> socket_path = {}, ServerTiming timing = {},
                      AcceptConnection accept_connection = {});

struct ForwardResult {
    enum class Status : std::uint8_t { None = 0, Answered = 1, Failed = 2 };
    Status status{Status::None};
    std::uint8_t detail{0};  // answered: 0 accepted, 1 refused, 2 busy, 3 exiting; failed: 1 another user
    bool operator==(const ForwardResult&) const = default;
};

ForwardResult pipe_client_forward(const std::filesystem::path& socket_path,
                                  const std::optional<HandOffMessage>& message,
                                  std::chrono::milliseconds limit, bool wait);

}  // namespace qm::app
