/*
 * Finds watch records, turns them into events, and winds down watches and the player they share.
 * `fail_watch` stops the task, marks the record ended, sends the status and the error, gives the
 * tile back and sends the new watch list last. `stop_player_if_idle` acts once no record has a
 * handle or a tile: it moves the player out of the state into a coroutine that stops it on the
 * blocking pool.
 */
#include "node/viewer/viewer_state.hpp"

#include <stdexcept>

#include "node/viewer/tiles.hpp"

namespace qm::node::viewer {

// The result points into the `watches` vector, so adding or erasing a record can leave it
// dangling.
WatchRecord* ViewerState::find(std::string_view id) {
    for (auto& record : watches) {
        if (record.id() == id) return &record;
    }
    return nullptr;
}

std::size_t ViewerState::index_of(std::string_view id) const {
    for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i].id() == id) return i;
    }
    return watches.size();
}

void ViewerState::emit_watch_status(const WatchRecord& record) {
    WatchStatusEvent event;
    event.watch_id = record.id();
    event.state = record.state;
    event.streamer_name = record.summary.streamer_name;
    event.fingerprint = record.summary.fingerprint;
    event.known_streamer = record.known_streamer;
    event.custom_relay_host = record.custom_relay_host;
    event.required_app_version = record.required_app_version;
    event.blocked = record.blocked;
    if (record.message) event.message = Named<WatchMessage>(*record.message);
    emit(std::move(event));
}

void ViewerState::emit_watching() {
    WatchingEvent event;
    const bool captions = player && player->captions_unavailable;
    for (const auto& record : watches) {
        WatchRow row;
        row.watch_id = record.id();
        row.streamer_name = record.summary.streamer_name;
        row.fingerprint = record.summary.fingerprint;
        row.state = record.summary.state;
        row.volume = record.summary.volume;
        row.muted = record.summary.muted;
        row.focused = record.summary.focused;
        row.popped_out = record.summary.popped_out;
        row.captions_unavailable = captions;
        event.watches.push_back(std::move(row));
    }
    emit(std::move(event));
}

// The handle stays set here, so the record still keeps the player from counting as idle until that
// handle is cleared.
void ViewerState::stop_watch(WatchRecord& record) {
    if (!record.handle) return;
    const auto sent = try_send_watch_command(record.handle->commands, WatchCommand{kWatchEndTag, 0, 0});
    if (sent.outcome != WatchSendOutcome::Queued) watch_tasks.abort(record.handle->task_id);
}

void ViewerState::fail_watch(std::string_view id, media::MediaErrorKind kind) {
    WatchRecord* record = find(id);
    if (!record) return;
    stop_watch(*record);
    // Both states must change: the status event reads `state`, while the watch list reads
    // `summary.state`.
    record->summary.state = WatchState::Ended;
    record->state = WatchState::Ended;
    record->required_app_version.reset();
    record->blocked = false;
    record->message =
        (kind == media::MediaErrorKind::NoHardwareDecoder || kind == media::MediaErrorKind::NotSupported)
            ? WatchMessage::NoHardwareDecoder
            : WatchMessage::InternalError;
    emit_watch_status(*record);
    emit_error(node_error_kind_for(media::MediaError{kind}));
    if (record->tile) {
        const TileId tile = *record->tile;
        // Cleared before the release, because `release_tile` gets the whole state and should find
        // this record without the tile.
        record->tile.reset();
        release_tile(*this, tile);
    }
    emit_watching();
}

void ViewerState::stop_player_if_idle() {
    for (const auto& record : watches) {
        if (record.handle || record.tile) return;
    }
    if (!player) return;
    HeldPlayer held = std::move(*player);
    // Moving out of an optional leaves it engaged, so without this reset a later call would hand
    // over a moved-from player.
    player.reset();
    hand_player_to_stop_job(std::move(held));
}

namespace {

asio::awaitable<void> run_stop_job(std::shared_ptr<rt::BlockingPool> pool, HeldPlayer player) {
    // The event queues go first, then the player's threads.
    player.stage_events.reset();
    player.mixer_events.reset();
    // `stop` is taken out first and run on the pool, so the engine thread stays free while the
    // player stops.
    auto stop = std::move(player.stop);
    player.control.reset();
    if (!stop) co_return;
    auto job = pool->spawn_blocking([stop = std::move(stop)] { stop(); });
    auto outcome = co_await job.result();
    if (!outcome) throw std::runtime_error("player stop: " + outcome.error().what);
}

}  // namespace

void ViewerState::hand_player_to_stop_job(HeldPlayer held) {
    if (!blocking) return;
    stop_jobs.spawn(run_stop_job(blocking, std::move(held)));
}

}  // namespace qm::node::viewer
