#pragma once
// The engine's root task: it starts the streamer and viewer sides, passes every command to the side it
// belongs to, serves listSources and setName itself, holds the timer-resolution guard while a stream is live
// or a watch is active, and stops the engine in order when the command channel closes.
//
// Guarantees:
// - Each pass waits on five sources (commands, the end of either side task, the end of the listing job,
//   the runtime's own event subscription) and polls them from a uniformly random first one, cyclically, so
//   that a busy source never starves another; no item is taken from a source that is not picked.
// - Commands are passed on with one non-waiting attempt: a full side queue (32) answers "busy", a side
//   that ended or a closed queue "internal"; the runtime never waits on a side.
// - One listing runs at a time; listSources during one only asks for one more afterwards.
// - The guard is held exactly while the last streamStatus said anything but "offline" or the last watching
//   event listed a connecting, waiting or watching entry; a refused take is tried again after the next event.
// - On close: both side queues are released, each side task gets until 1.5 s after the close (on the
//   runtime's clock) and is aborted past it, the guard is released, and the done signal goes last.
// Everything runs on the engine thread; media work runs on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "node/handle.hpp"
#include "node/media_calls.hpp"
#include "rt/clock.hpp"
#include "session/streamer/session.hpp"

namespace qm::node {

inline constexpr std::chrono::milliseconds kSideStopLimit{1500};

// What the streamer task is started with.
struct StreamerStart {
    rt::Receiver<NodeCommand> commands;
    rt::BroadcastSender<NodeEvent> events;
    std::optional<rt::WatchReceiver<std::string>> display_name;
    std::optional<rt::WatchSender<CurrentInvite>> current_invite;
    rt::Instant started;
    rt::Instant started_again;  // the same instant, for the streamer's second clock origin
    std::unique_ptr<session::streamer::StreamerSession> session;
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    std::shared_ptr<MediaHolder> video_holder;
    MediaHostHandle video_host;
    std::shared_ptr<MediaHolder> audio_holder;
    MediaHostHandle audio_host;
    std::shared_ptr<const EncoderProbe> encoder_probe;
    std::shared_ptr<const proto::Signer> identity;
    std::vector<KnownStreamer> known_streamers;
    std::shared_ptr<rt::BlockingPool> blocking;
    MediaEnvironment media;  // the display it captures and lists, the sound server it captures from
    AudioMode audio_mode{AudioMode::AllPcAudio};
    std::uint8_t game_volume{100};
};

// The viewer task's starting state.
struct ViewerStart {
    rt::Receiver<NodeCommand> commands;
    rt::BroadcastSender<NodeEvent> events;
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    MediaHostHandle stage_host;
    MediaHostHandle mixer_host;
    rt::Instant time_origin;
    std::vector<KnownStreamer> known_streamers;
    std::shared_ptr<const EncoderProbe> encoder_probe;
    std::shared_ptr<rt::BlockingPool> blocking;
    // The viewer's share-streams setting, made by the engine.
    rt::WatchSender<std::uint8_t> share_setting;
    MediaEnvironment media;   // the display the stage opens on, the sound server the mixer plays to
    proto::PeerId own_key{};  // this viewer's key: the id a streamer's admission names
    std::optional<rt::WatchReceiver<std::string>> display_name;  // the current display name
};

// The two sides the runtime spawns. The program's are the streamer task (node/streamer) and the viewer task
// (node/viewer), composed by the engine start (app/bridge); a side left empty runs nothing, and every command
// for it is answered "internal".
struct SideTasks {
    std::function<asio::awaitable<void>(StreamerStart)> streamer;
    std::function<asio::awaitable<void>(ViewerStart)> viewer;
};

struct RuntimeOptions {
    SideTasks sides;
    SourceLister lister;                       // empty: the listing of the engine's display
    std::optional<std::uint64_t> select_seed;  // empty: a random seed
};

asio::awaitable<void> node_runtime_task(RuntimeInputs inputs, RuntimeOptions options = {});

}  // namespace qm::node
