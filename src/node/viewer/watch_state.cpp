/*
 * Holds the state of a watch task and carries out what its session decides. An input goes through
 * `feed`, which stamps it with the current watch time, and the returned actions go one by one to
 * `perform_watch_action`. That changes the state first and then sends an update to the viewer
 * task, so the state is already consistent when the coroutine suspends.
 */
#include "node/viewer/watch_state.hpp"

#include "node/viewer/actions.hpp"
#include "node/viewer/dial.hpp"

namespace qm::node::viewer {

namespace sv = session::viewer;

namespace {

sv::ViewerIdentity identity_of(const WatchTaskStart& start, const proto::VerifyingKey& streamer) {
    return sv::ViewerIdentity{
        start.own_key, streamer,
        sv::HelloIdentity{start.own_key, start.display_name, start.value32, start.value16}};
}

}  // namespace

// The session is built from the member `start`, not the moved-from parameter. This relies on
// `start` being declared before `session` in the struct, since members are initialized in
// declaration order.
WatchTaskState::WatchTaskState(WatchTaskStart start_record, const proto::VerifyingKey& streamer_key,
                               std::shared_ptr<rt::Clock> task_clock)
    : start(std::move(start_record)),
      streamer(streamer_key),
      clock(std::move(task_clock)),
      session(start.session_config, identity_of(start, streamer_key), start.time_origin) {}

std::uint64_t WatchTaskState::now_us() const {
    return watch_time_us(start.time_origin, clock->now());
}

sv::ViewerActions WatchTaskState::feed(const sv::ViewerSessionInput& input) {
    return session.handle(now_us(), input);
}

// Relaxed stores suffice for separate counters, but a reader on another thread may see a mix of
// old and new values.
void publish_frame_stats(const WatchTaskState& state) {
    const auto& stats = state.start.frame_stats;
    if (!stats) return;
    const SlotTableCounters& counters = state.slots.counters();
    stats->frames_late.store(counters.frames_late, std::memory_order_relaxed);
    stats->frames_dropped.store(counters.frames_dropped, std::memory_order_relaxed);
    stats->stage_refusals.store(counters.stage_refusals, std::memory_order_relaxed);
    stats->released_from_shards.store(counters.released_from_shards, std::memory_order_relaxed);
    stats->statistics_resets.store(counters.statistics_resets, std::memory_order_relaxed);
}

// The sink keeps a reference to the player, so it must not outlive `state.start.player`.
std::optional<TileSink> tile_sink(WatchTaskState& state) {
    if (!state.tile || !state.start.player) return std::nullopt;
    return TileSink(*state.start.player, *state.tile);
}

asio::awaitable<void> send_watch_update(WatchTaskState& state, WatchUpdate update) {
    if (!state.start.updates) co_return;
    auto sent = co_await state.start.updates.send(std::move(update));
    (void)sent;  // the viewer task has gone: the update is dropped
}

asio::awaitable<bool> perform_watch_action(WatchTaskState& state, const sv::ViewerAction& action) {
    if (const auto* admitted = std::get_if<sv::action::Admitted>(&action)) {
        state.stream_field = admitted->stream_tag;
        // Each admission gets a new number, the first one 1, so an update can be matched to its
        // admission. The count stays at its maximum instead of wrapping to 0.
        if (state.attach_id != UINT64_MAX) ++state.attach_id;
        // The old tile and its frame slots go before the send, which may suspend; until a new tile
        // is assigned, `tile_sink` returns none.
        state.tile.reset();
        state.slots.reset_frame_slots();
        WatchUpdate wanted =
            update::TileWanted{state.start.watch_id, state.attach_id, tile_format_of(admitted->admit)};
        co_await send_watch_update(state, std::move(wanted));
        co_return true;
    }
    if (std::holds_alternative<sv::action::StreamStopped>(action)) {
        state.tile.reset();
        state.slots.reset_frame_slots();
        // The number is not advanced, so this release carries the same one as the `TileWanted` it
        // undoes.
        WatchUpdate released = update::TileReleased{state.start.watch_id, state.attach_id};
        co_await send_watch_update(state, std::move(released));
        co_return true;
    }
    if (const auto* dial = std::get_if<sv::action::DialAt>(&action)) {
        // Only noted here; `watch_task` reads it on its next round, and a later `DialAt` replaces
        // an earlier one.
        state.next_attempt = dial->at_us;
        co_return true;
    }
    if (const auto* status = std::get_if<sv::action::StatusChanged>(&action)) {
        WatchUpdate changed = status_update_of(state.start.watch_id, status->status);
        co_await send_watch_update(state, std::move(changed));
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> feed_outside(WatchTaskState& state, const sv::ViewerSessionInput& input) {
    const sv::ViewerActions actions = state.feed(input);
    for (const sv::ViewerAction& action : actions) {
        const bool handled = co_await perform_watch_action(state, action);
        (void)handled;  // the connection's actions do nothing without one
    }
}

}  // namespace qm::node::viewer
