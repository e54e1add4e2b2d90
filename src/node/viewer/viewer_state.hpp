#pragma once
// The viewer task's state: the watch table (at most four, in insertion order), the known streamers, the
// player while one is needed, the focus, the watch tasks and the player stop jobs; and the event steps that
// the command, tile and update handlers share.
//
// Everything here lives on the engine thread inside the viewer task; nothing is locked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/event.hpp"
#include "node/handle.hpp"
#include "node/viewer/player_port.hpp"
#include "node/viewer/records.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"

namespace qm::node::viewer {

// Handed unchanged to every watch task.
struct WatchTaskSettings {
    rt::Instant time_origin{};
    proto::PeerId own_key{};
    std::uint32_t value32{0};
    std::uint16_t value16{0};
};

struct ViewerState {
    explicit ViewerState(asio::any_io_executor executor) : watch_tasks(executor), stop_jobs(executor) {}

    std::vector<WatchRecord> watches;
    std::vector<KnownStreamer> known_streamers;
    std::optional<HeldPlayer> player;
    std::optional<std::string> focus;
    rt::BroadcastSender<NodeEvent> events;
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    std::optional<rt::WatchReceiver<std::string>> display_name;
    std::optional<rt::WatchSender<std::uint8_t>> share_setting;
    rt::JoinSet<void> watch_tasks;
    rt::JoinSet<void> stop_jobs;
    std::vector<std::pair<rt::TaskId, std::string>> task_ids;
    rt::Sender<WatchUpdate> update_sender;
    std::uint64_t next_watch_number{0};
    WatchTaskSettings settings;
    std::shared_ptr<rt::BlockingPool> blocking;
    PlayerStarter start_player;
    WatchLauncher launch_watch;
    std::function<std::uint64_t()> unix_seconds;  // the system clock; the largest value before 1970

    WatchRecord* find(std::string_view id);
    std::size_t index_of(std::string_view id) const;  // watches.size() when absent

    void emit(NodeEvent event) { events.send(std::move(event)); }
    void emit_error(NodeErrorKind kind) { emit(ErrorEvent{kind}); }
    void emit_watch_status(const WatchRecord& record);
    void emit_watching();
    // Stops the watch's task: `Stop` when it can be queued, else the task is aborted.
    void stop_watch(WatchRecord& record);
    // Every media failure of a started watch: the watch ends with a message, the page is told, its tile goes.
    void fail_watch(std::string_view id, media::MediaErrorKind kind);
    // With no watch holding a task or a tile, the player goes to a stop job.
    void stop_player_if_idle();
    void hand_player_to_stop_job(HeldPlayer player);
};

}  // namespace qm::node::viewer
