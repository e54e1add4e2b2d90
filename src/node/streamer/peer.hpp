#pragma once
// The per-viewer control task on the streamer side.
//
// The streamer task spawns one for each admitted connection. The task waits for the control stream the
// viewer opens, judges each record, datagram and anomaly count (intake.hpp) and tells the streamer task
// what it saw as `PeerMessage`s; it carries out the streamer task's `PeerCommand`s: write a signed record,
// authenticate the link and hand it over, or close.
//
// Guarantees:
// - Messages go out in the order they were made. Feedback and clock pings are offered once (a full channel
//   loses them); every other kind waits for room. A closed message channel ends the task.
// - Before `Authenticate` only the control stream, the path watch and the commands are waited on: no
//   datagram is read and the connection's loss shows as a failed control read.
// - A record write has 2 s: late, the connection is closed with code 6; failed or late, `LinkClosed` is
//   sent and the task ends. `Close` finishes the control stream (at most 250 ms) and closes with its code.
// - A second `Authenticate` does nothing; `SendRecord` before the control stream exists is dropped.
// - Every end closes the connection with code 0 (a connection already closed keeps its code), then
//   releases the link, the watches and the channel ends.
// - Each wait starts at a branch drawn from the task's seeded generator, so that no source starves another.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "proto/datagram.hpp"
#include "proto/viewer_message.hpp"
#include "proto/zeroizing.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"
#include "transport/admission/admission.hpp"
#include "transport/endpoint/connection_records.hpp"
#include "transport/link/link.hpp"

namespace qm::node::streamer {

inline constexpr std::size_t kPeerMessageCapacity = 256;
inline constexpr std::size_t kPeerCommandCapacity = 16;
inline constexpr std::chrono::seconds kControlWriteLimit{2};

// Anomaly reasons beside the link's counter indices 0..3.
inline constexpr std::uint8_t kAnomalyProtocol = 4;
inline constexpr std::uint8_t kAnomalyDatagram = 255;

namespace peer_message {
struct Hello {
    proto::Hello hello;
};
struct NoticeB {
    proto::StreamId8 stream_field{};
};
struct NoticeC {};
struct Anomaly {
    std::uint8_t reason{0};
};
struct Feedback {
    std::uint64_t bytes_sent{0};
    std::uint64_t rtt_us{0};
    std::uint32_t loss_ppm{0};
    proto::Feedback report{};
};
struct ClockPing {
    std::uint64_t t0_us{0};
    std::uint32_t ping_id{0};
};
struct PathChanged {
    bool direct{true};
};
struct LinkAttached {
    transport::LinkHandle link;
};
struct LinkClosed {};
}  // namespace peer_message

// The kind is the index.
using PeerPayload =
    std::variant<peer_message::Hello, peer_message::NoticeB, peer_message::NoticeC, peer_message::Anomaly,
                 peer_message::Feedback, peer_message::ClockPing, peer_message::PathChanged,
                 peer_message::LinkAttached, peer_message::LinkClosed>;

struct PeerMessage {
    std::uint64_t viewer{0};
    PeerPayload payload;
};

namespace peer_command {
// One whole control record, length prefix included, signed by the streamer task.
struct SendRecord {
    std::shared_ptr<const proto::ZeroizingBytes> bytes;
};
struct Authenticate {};
struct Close {
    std::uint32_t code{0};
};
}  // namespace peer_command

using PeerCommand = std::variant<peer_command::SendRecord, peer_command::Authenticate, peer_command::Close>;

struct PeerContext {
    std::uint64_t viewer{0};
    transport::LinkHandle link;  // absent: the task ends at once
    transport::ConnGuard guard;  // the accept path's guard of the connection, released at the end
    rt::Sender<PeerMessage> messages;
    rt::Receiver<PeerCommand> commands;
    // Subscribed by the streamer task at spawn: only later changes are reported.
    std::optional<rt::WatchReceiver<bool>> path_watch;
    // Where an authentication is recorded; none: the link's flag alone is set.
    std::shared_ptr<transport::Admission> admission;
    std::uint64_t select_seed{0};
};

asio::awaitable<void> viewer_peer_task(PeerContext context);

}  // namespace qm::node::streamer
