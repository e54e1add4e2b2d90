#pragma once
// The watch task of one started watch, its dial task, and the player start the viewer uses by default.
//
// The watch task owns everything of its watch below the viewer task: it waits for each attempt the session
// schedules (or a stop), dials the streamer in a dial task of its own that a stop aborts, runs the
// connection (conn.hpp), and after a denial that allows a retry waits for the user's retry or stop. Every
// event becomes one input of the watch's session; the task carries out what the session answers. It ends
// when the session schedules no further attempt and no retry is waited for.
// - A dial refused for its relay is made again at once without the relay when the watch holds that
//   alternative, which then replaces the dial address for good; a second such refusal is not retried.
// - Which failed dials are retried: `dial_no_retry` (dial.hpp).
// - A streamer key that is not a usable key ends the watch at once as a lost connection.
//
// `run_dial_task` runs one dial beside the watch's command queue: a stop (or a closed queue) cancels it and
// aborts the dial; other commands are read and dropped. A dial task that fails by itself is a failed dial
// with the context "dial task".
//
// `default_player_starter` goes through the node's player start with the bodies given; without bodies it
// answers NotSupported and starts nothing. Its player carries the stage's and mixer's tile operations and
// forwards their events to the viewer's queues.

#include <asio/awaitable.hpp>

#include <variant>

#include "node/media_host.hpp"
#include "node/player.hpp"
#include "node/viewer/player_port.hpp"
#include "node/viewer/records.hpp"
#include "rt/select.hpp"

namespace qm::node::viewer {

struct DialCancelled {};
using DialOutcome = std::variant<transport::DialedConnection, transport::TransportError, DialCancelled>;

asio::awaitable<DialOutcome> run_dial_task(const WatchTaskStart& start, rt::Receiver<WatchCommand>& commands,
                                           transport::DialTarget target, rt::SelectRng& rng);

asio::awaitable<void> watch_task(WatchTaskStart start);

PlayerStarter default_player_starter(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                     rt::Instant time_origin,
                                     std::shared_ptr<const PlayerBodies> bodies = nullptr);

}  // namespace qm::node::viewer
