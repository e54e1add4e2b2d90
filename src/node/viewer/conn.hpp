#pragma once
// One connection of a watch, from its set-up to its end: the hello nonce and the control stream, the one
// wait on everything the connection brings (commands, control records, its end, the 20 ms tick, the slot
// table's deadline, the path, frames, datagrams; in that fixed order), the checks of every record, frame
// and audio packet against the streamer's key, and the connection's half of carrying out the session's
// actions (records through one writer, datagrams, frames into the slot table, sound to the mixer, closes).
//
// Guarantees:
// - Nothing reaches the session that did not pass its checks: a record that fails one is a protocol
//   violation, a frame or audio packet with a bad signature a fault; frames of another stream are dropped.
// - Records go out in the order of the actions, one at a time, each within 1 s (else the connection closes
//   with code 6); a close with code 1 follows the records before it and the control stream's finish (at
//   most 250 ms); any other close is at once.
// - At most 32 anomalies of each kind are fed per 100 ms sample and per report of the frame intake.
// - When it returns the writer has ended, the connection is closed (code 0 unless another was used) and
//   the session no longer holds it.
// Runs on the connection's executor; the task's waits are its only suspension points.

#include <asio/awaitable.hpp>

#include "node/viewer/watch_state.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::node::viewer {

inline constexpr std::chrono::milliseconds kWatchTickPeriod{20};
inline constexpr std::uint32_t kTicksPerSample = 5;
inline constexpr std::uint32_t kMaxAnomaliesPerReport = 32;
inline constexpr std::chrono::seconds kRecordWriteLimit{1};
inline constexpr std::chrono::milliseconds kFinishLimit{250};

asio::awaitable<void> run_connection(WatchTaskState& state, transport::DialedConnection dialled);

}  // namespace qm::node::viewer
