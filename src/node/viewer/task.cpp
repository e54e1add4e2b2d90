/*
 * Drives one ViewerState from a single select loop, so handlers share the state by plain reference
 * and no two of them run at once. run_viewer fills the state from the start data and options, then
 * passes each ready item to its handler: commands to handle_command, updates to on_update, ended
 * watch tasks to on_watch_task_ended. A handler may start or drop the player, so the loop works
 * out again on each turn which sources it can wait on. A closed command channel leads to
 * shut_down, which must collect the watch tasks before it gives up the player.
 */
#include "node/viewer/task.hpp"

#include <chrono>
#include <limits>
#include <random>

#include "node/player_bodies.hpp"
#include "node/viewer/commands.hpp"
#include "node/viewer/tiles.hpp"
#include "node/viewer/viewer_state.hpp"
#include "node/viewer/watch.hpp"
#include "proto/stream_caps.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "sys/log.hpp"

namespace qm::node::viewer {

namespace {

std::uint64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A time before the epoch becomes the largest value. Without this check, half a second before
    // it would truncate to 0 and an earlier time would wrap in the cast.
    if (since.count() < 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The result starts out as success, so Leave and any command without a branch here report no
// error. The command is taken by value and lives in the coroutine frame, which keeps the pointers
// from get valid while confirm_watch is awaited.
asio::awaitable<void> handle_command(ViewerState& state, NodeCommand command) {
    std::expected<void, NodeErrorKind> result;
    if (const auto* add = command.get<cmd::AddWatch>()) {
        result = add_watch(state, add->invite.view());
    } else if (const auto* confirm = command.get<cmd::ConfirmWatch>()) {
        result = co_await confirm_watch(state, *confirm);
    } else if (const auto* remove = command.get<cmd::RemoveWatch>()) {
        result = remove_watch(state, remove->watch_id.text);
    } else if (command.get<cmd::Leave>()) {
        leave_all(state);
    } else if (const auto* layout = command.get<cmd::SetLayout>()) {
        result = set_layout(state, layout->layout);
    } else if (const auto* volume = command.get<cmd::SetTileVolume>()) {
        result = set_tile_volume(state, volume->watch_id, volume->percent);
    } else if (const auto* muted = command.get<cmd::SetTileMuted>()) {
        result = set_tile_muted(state, muted->watch_id, muted->muted);
    } else if (const auto* focus = command.get<cmd::FocusTile>()) {
        result = focus_tile(state, focus->watch_id);
    } else if (const auto* out = command.get<cmd::PopOutTile>()) {
        result = pop_tile(state, out->watch_id, true);
    } else if (const auto* in = command.get<cmd::PopInTile>()) {
        result = pop_tile(state, in->watch_id, false);
    }
    // setShareStreams is accepted and ignored (relaying is dormant); other sides' commands never come here.
    if (!result) state.emit_error(result.error());
}

// Denied counts as final only when no retry is pending. The answer decides two things: whether
// later status updates are dropped, and whether a task's normal end still needs a message of its
// own.
bool is_final(const WatchRecord& record) {
    using enum WatchState;
    return record.state == UpdateRequired || record.state == Kicked || record.state == Ended ||
           (record.state == Denied && !record.retry_waiting);
}

void on_status_changed(ViewerState& state, const update::StatusChanged& status) {
    WatchRecord* record = state.find(status.watch_id);
    // A final state sticks: a status that was still queued when the watch became Kicked, for
    // example, is dropped here, as is one for a watch that has left the table.
    if (!record || is_final(*record)) return;
    // The state is held twice, in the summary and in the record. is_final reads the record's copy,
    // so both must change together.
    record->summary.state = status.state;
    record->required_app_version = status.required_app_version;
    record->blocked = status.blocked;
    record->retry_waiting = status.retry_waiting;
    record->state = status.state;
    record->message = status.message;
    state.emit_watch_status(*record);
    state.emit_watching();
}

void on_update(ViewerState& state, const WatchUpdate& update) {
    if (const auto* status = std::get_if<update::StatusChanged>(&update)) {
        on_status_changed(state, *status);
    } else if (const auto* wanted = std::get_if<update::TileWanted>(&update)) {
        on_tile_wanted(state, *wanted);
    } else if (const auto* released = std::get_if<update::TileReleased>(&update)) {
        on_tile_released(state, *released);
    }
}

void on_watch_task_ended(ViewerState& state, rt::TaskId task, bool abnormal) {
    auto entry = std::find_if(state.task_ids.begin(), state.task_ids.end(),
                              [&](const auto& e) { return e.first == task; });
    if (entry == state.task_ids.end()) return;
    // The id is copied out because the next line overwrites this entry with the last one. The
    // order of task_ids is therefore not kept.
    const std::string id = entry->second;
    *entry = std::move(state.task_ids.back());
    state.task_ids.pop_back();

    const std::size_t index = state.index_of(id);
    if (index == state.watches.size()) return;
    WatchRecord& found = state.watches[index];
    // The watch may have no task now, or a newer one under the same id. The end of an older task
    // must not remove that record.
    if (!found.handle || found.handle->task_id != task) return;
    // The record leaves the table before the calls below, so the focus rule and the watching list
    // no longer count it. If two watches had tiles, the remaining one is now alone and becomes
    // audible.
    WatchRecord record = std::move(found);
    state.watches.erase(state.watches.begin() + static_cast<std::ptrdiff_t>(index));

    std::optional<WatchMessage> message;
    // An abnormal end is reported as InternalError even over a final state. A normal end adds
    // ConnectionLost only if no final status came first, so a Kicked watch keeps its own message.
    if (abnormal) {
        message = WatchMessage::InternalError;
    } else if (!is_final(record)) {
        message = WatchMessage::ConnectionLost;
    }
    if (message) {
        record.summary.state = WatchState::Ended;
        record.state = WatchState::Ended;
        record.required_app_version.reset();
        record.blocked = false;
        record.retry_waiting = false;
        record.message = message;
        state.emit_watch_status(record);
    }
    if (record.tile) release_tile(state, *record.tile);
    if (state.focus == record.id()) state.focus.reset();
    state.emit_watching();
    // This comes last because release_tile needs the player to take the tile off the stage and the
    // mixer.
    state.stop_player_if_idle();
}

void on_mixer_notice(ViewerState& state, std::optional<MixerNotice> notice) {
    // An empty notice means the queue has closed. Dropping the receiver turns its select branch
    // off from the next turn on.
    if (!notice) {
        state.player->mixer_events.reset();
        return;
    }
    if (notice->failure) state.emit_error(node_error_kind_for(*notice->failure));
}

asio::awaitable<void> shut_down(ViewerState& state, rt::Receiver<WatchUpdate>& updates, rt::SelectRng& rng) {
    for (auto& record : state.watches) state.stop_watch(record);
    auto executor = co_await asio::this_coro::executor;
    rt::Timer deadline(executor);
    deadline.arm_after(kShutDownLimit);
    // Updates are received and thrown away here, so a full queue does not hold up a task that is
    // trying to report while it stops. Ended tasks are collected without on_watch_task_ended,
    // since the whole table is cleared below.
    while (!state.watch_tasks.empty()) {
        auto picked = co_await rt::select(rt::SelectOrder::random(rng), rt::branch(deadline),
                                          rt::branch(updates), rt::branch(state.watch_tasks));
        if (picked.index() == 0) {
            state.watch_tasks.abort_all();
            break;
        }
    }
    // Collects whatever is left, aborted tasks included, so that no watch task outlives the
    // records cleared next.
    for (;;) {
        auto finished = co_await state.watch_tasks.next_finished();
        if (!finished) break;
    }
    state.watches.clear();
    state.task_ids.clear();
    if (state.player) {
        HeldPlayer held = std::move(*state.player);
        // Moving the value out leaves the optional engaged, so it has to be reset explicitly.
        state.player.reset();
        state.hand_player_to_stop_job(std::move(held));
    }
    // Waits for stop jobs begun earlier as well as the one just handed over. Their outcomes are
    // not reported here, unlike in the main loop.
    for (;;) {
        auto finished = co_await state.stop_jobs.next_finished();
        if (!finished) break;
    }
    state.emit(WatchingEvent{});
}

asio::awaitable<void> run_viewer(ViewerStart start, ViewerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    ViewerState state(executor);
    state.events = start.events;
    state.known_streamers = std::move(start.known_streamers);
    state.endpoint = std::move(start.endpoint);
    if (start.display_name) state.display_name = std::move(*start.display_name);
    state.share_setting = std::move(start.share_setting);
    // The greeting's capability bits: this viewer takes frames as error-corrected shards.
    state.settings = WatchTaskSettings{start.time_origin, start.own_key, 0, proto::kCapsFecRx};
    state.blocking = start.blocking;
    // Each option replaces its default only when it is set.
    state.start_player = options.start_player
                             ? std::move(options.start_player)
                             : default_player_starter(start.stage_host, start.mixer_host, start.time_origin,
                                                      std::make_shared<const PlayerBodies>(playback_bodies(start.media)));
    state.launch_watch = options.launch_watch ? std::move(options.launch_watch) : WatchLauncher(watch_task);
    state.unix_seconds = options.unix_seconds ? std::move(options.unix_seconds) : system_unix_seconds;
    auto [update_tx, update_rx] = rt::channel<WatchUpdate>(kWatchUpdateCapacity);
    state.update_sender = std::move(update_tx);
    rt::Receiver<WatchUpdate> updates = std::move(update_rx);
    rt::Receiver<NodeCommand> commands = std::move(start.commands);

    std::random_device entropy;
    // A given seed makes the order of sources repeatable. Otherwise two draws are joined into 64
    // bits, the first in the upper half and the second in the lower.
    rt::SelectRng rng(options.select_seed ? *options.select_seed
                                          : (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    rt::Interval tick(executor, kStatisticsPeriod, rt::MissedTicks::Delay);
    bool updates_open = true;
    // Empty receivers in place of a player's queues that are gone (never polled: their branches are off).
    rt::Receiver<StageNotice> no_stage = std::move(rt::channel<StageNotice>(1).receiver);
    rt::Receiver<MixerNotice> no_mixer = std::move(rt::channel<MixerNotice>(1).receiver);

    for (;;) {
        const bool stage_open = state.player && state.player->stage_events.has_value();
        const bool mixer_open = state.player && state.player->mixer_events.has_value();
        // These references point into the held player and are good for this turn only, since a
        // handler may drop or replace the player.
        auto& stage_rx = stage_open ? *state.player->stage_events : no_stage;
        auto& mixer_rx = mixer_open ? *state.player->mixer_events : no_mixer;
        // The position of each branch is the case number in the switch below, commands being 0 and
        // stop jobs 6. Moving or adding a branch means renumbering the cases.
        auto picked = co_await rt::select(
            rt::SelectOrder::random(rng), rt::branch(commands), rt::branch(updates, updates_open),
            rt::branch(state.watch_tasks, !state.watch_tasks.empty()), rt::branch(stage_rx, stage_open),
            rt::branch(mixer_rx, mixer_open), rt::branch(tick, state.player.has_value()),
            rt::branch(state.stop_jobs, !state.stop_jobs.empty()));
        switch (picked.index()) {
            case 0: {
                auto command = std::move(std::get<0>(picked));
                if (!command) {
                    co_await shut_down(state, updates, rng);
                    co_return;
                }
                co_await handle_command(state, std::move(*command));
                break;
            }
            case 1: {
                auto update = std::move(std::get<1>(picked));
                // A closed update channel stays closed, so its branch is switched off for good
                // while the loop goes on.
                if (!update) {
                    updates_open = false;
                    break;
                }
                on_update(state, *update);
                break;
            }
            case 2: {
                auto& finished = std::get<2>(picked);
                // An outcome without a value marks the task's end as abnormal.
                on_watch_task_ended(state, finished.id, !finished.outcome.has_value());
                break;
            }
            case 3: {
                auto& notice = std::get<3>(picked);
                if (!notice) {
                    state.player->stage_events.reset();
                    break;
                }
                on_stage_event(state, *notice);
                break;
            }
            case 4:
                on_mixer_notice(state, std::move(std::get<4>(picked)));
                break;
            case 5:
                statistics_tick(state);
                break;
            case 6: {
                auto& finished = std::get<6>(picked);
                if (!finished.outcome) state.emit_error(NodeErrorKind::Internal);
                break;
            }
        }
    }
}

}  // namespace

asio::awaitable<void> viewer_task(ViewerStart start, ViewerOptions options) {
    return run_viewer(std::move(start), std::move(options));
}

SideTasks with_viewer_side(SideTasks sides, ViewerOptions options) {
    // Each call passes a copy of the shared options, because run_viewer moves the functions out of
    // the options it receives. A second start thus still finds them filled.
    sides.viewer = [shared = std::make_shared<ViewerOptions>(std::move(options))](ViewerStart start) {
        return viewer_task(std::move(start), *shared);
    };
    return sides;
}

}  // namespace qm::node::viewer
