#pragma once
// The viewer task: the one task that owns the watching side of the engine. It takes the watch and tile
// commands, keeps the watch table and the player (started by the first watch that needs it, stopped by a
// blocking job once no watch needs it), runs one watch task per started watch and reports everything to the
// page as engine events.
//
// Guarantees:
// - Each turn waits on its sources (commands, watch updates, ended watch tasks, the player's two event
//   queues, the 250 ms tick while a player is held, finished stop jobs) from a pseudo-random first one,
//   cyclically; a command is handled to its end, its player start included, before the next turn.
// - A refused command emits exactly one `error` event with its kind.
// - When the command channel closes: every watch task is stopped (aborted when its queue is full or past
//   500 ms), the player is stopped, and the last event is `watching` with an empty list.

#include <asio/awaitable.hpp>
#include <optional>

#include "node/runtime.hpp"
#include "node/viewer/player_port.hpp"
#include "node/viewer/records.hpp"

namespace qm::node::viewer {

inline constexpr std::chrono::milliseconds kStatisticsPeriod{250};
inline constexpr std::chrono::milliseconds kShutDownLimit{500};

struct ViewerOptions {
    PlayerStarter start_player;  // empty: the node's player start with playback's bodies on the engine's media
    WatchLauncher launch_watch;  // empty: the watch task of this module
    std::optional<std::uint64_t> select_seed;
    std::function<std::uint64_t()> unix_seconds;  // empty: the system clock
};

asio::awaitable<void> viewer_task(ViewerStart start, ViewerOptions options = {});

// The runtime's sides with this viewer and the given streamer side.
SideTasks with_viewer_side(SideTasks sides, ViewerOptions options = {});

}  // namespace qm::node::viewer
