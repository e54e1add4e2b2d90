/*
 * Runs the engine as one coroutine in three phases: it starts the two sides, loops over a select,
 * and winds down in a set order. The loop hands what it picked to small helpers that work on one
 * RuntimeState, which holds the side queues, the task handles and the flags behind the timer
 * guard. Commands flow out through the side queues, while answers and errors flow out as broadcast
 * events. The loop also subscribes to that broadcast, and learns from it whether a stream is live
 * or a watch is active.
 */
#include "node/runtime.hpp"

#include <random>
#include <unordered_set>

#include "proto/ids.hpp"
#include "proto/text/sanitize.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "transport/timer_guard.hpp"

namespace qm::node {
namespace {

// An empty sender or task handle stands for a side that never ran or has ended, and a filled
// list_job means a listing is running. The helpers rely on these meanings, so a handle must be
// cleared once its task has finished.
struct RuntimeState {
    rt::Sender<NodeCommand> streamer_tx;
    rt::JoinHandle<void> streamer_task;
    rt::Sender<NodeCommand> viewer_tx;
    rt::JoinHandle<void> viewer_task;
    std::optional<rt::JobHandle<SourceListResult>> list_job;
    rt::WatchSender<std::string> display_name;
    MediaHostHandle media_host;
    rt::BroadcastSender<NodeEvent> events;
    std::uint32_t viewer_cap{0};
    bool live{false};
    bool watching_active{false};
    bool list_again{false};
    bool guard_held{false};

    void emit(NodeEvent event) { events.send(std::move(event)); }
    void emit_error(NodeErrorKind kind) { emit(ErrorEvent{kind}); }

    // Safe to call after any change of the two flags, because it acts only when the wanted and the
    // held state differ. If live drops to false while watching_active is still true, wanted stays
    // true and the guard is kept. A take that returns false leaves guard_held false, so the next
    // call tries again.
    void sync_timer_resolution() {
        const bool wanted = live || watching_active;
        if (wanted && !guard_held) {
            guard_held = transport::timer_resolution_guard();
        } else if (!wanted && guard_held) {
            transport::drop_timer_resolution_guard();
            guard_held = false;
        }
    }
};

// Never suspends, so a slow side cannot hold up the loop. A command that cannot be queued is
// dropped and answered with an error event; nothing is kept for a later attempt.
void pass_on(RuntimeState& state, rt::Sender<NodeCommand>& side, NodeCommand command) {
    if (!side) {
        state.emit_error(NodeErrorKind::Internal);
        return;
    }
    auto sent = side.try_send(std::move(command));
    if (!sent)
        state.emit_error(sent.error().error == rt::RtError::Full ? NodeErrorKind::Busy
                                                                 : NodeErrorKind::Internal);
}

// The flag remembers that another listing is wanted, not how many: three requests during a running
// job lead to one further run. That run starts after the last of them, so it sees sources that
// appeared meanwhile.
void spawn_source_list_job(RuntimeState& state, const std::shared_ptr<rt::BlockingPool>& pool,
                           const SourceLister& lister) {
    if (state.list_job) {
        state.list_again = true;
        return;
    }
    if (!pool) {
        state.emit_error(NodeErrorKind::Internal);
        return;
    }
    // The job runs on a pool thread, so it gets copies of the host handle and the lister and
    // touches nothing in state.
    state.list_job =
        pool->spawn_blocking([host = state.media_host, lister] { return list_sources_call(host, lister); });
}

// Two layers can fail: the outer outcome is the job itself, the inner one is the listing's own
// result.
void handle_list_result(RuntimeState& state, rt::TaskOutcome<SourceListResult> outcome) {
    if (!outcome) {
        state.emit_error(NodeErrorKind::Internal);
    } else if (!*outcome) {
        state.emit_error(outcome->error().kind == media::MediaErrorKind::NotSupported
                             ? NodeErrorKind::Unsupported
                             : NodeErrorKind::MediaFailed);
    } else {
        state.emit(sources_event(**outcome));
    }
}

// A receive error leaves both flags as they were, but the sync still runs, which gives a refused
// guard take another chance. Events of other types do the same.
void handle_event(RuntimeState& state, const std::expected<NodeEvent, rt::BroadcastError>& received) {
    if (received) {
        if (const auto* status = std::get_if<StreamStatusEvent>(&*received)) {
            state.live = status->state != "offline";
        } else if (const auto* watching = std::get_if<WatchingEvent>(&*received)) {
            // An empty watch list gives false, so a default WatchingEvent ends the active state.
            state.watching_active =
                std::any_of(watching->watches.begin(), watching->watches.end(),
                            [](const WatchRow& w) { return watch_state_is_active(w.state); });
        }
    }
    state.sync_timer_resolution();
}

// Clearing the sender makes pass_on answer later commands with Internal. The flag is reset here
// directly, so the guard is synced without waiting for the status event to come back through the
// subscription.
void streamer_ended(RuntimeState& state) {
    state.streamer_tx = {};
    state.live = false;
    StreamStatusEvent offline;
    offline.viewer_cap = state.viewer_cap;
    state.emit(offline);
    state.emit_error(NodeErrorKind::Internal);
    state.sync_timer_resolution();
}

void viewer_ended(RuntimeState& state) {
    state.viewer_tx = {};
    state.watching_active = false;
    state.emit(WatchingEvent{});
    state.emit_error(NodeErrorKind::Internal);
    state.sync_timer_resolution();
}

// Waits for `task` until `deadline` fires; past it the task is aborted. The outcome is discarded.
asio::awaitable<void> join_side_task_by(rt::JoinHandle<void>& task, rt::Timer& deadline) {
    // An empty handle means the side was not started or its end was already handled in the loop.
    if (!task) co_return;
    // The order is fixed with the task first, so a side that has finished counts as joined even
    // when the deadline has fired too.
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(task), rt::branch(deadline));
    if (picked.index() == 1) task.abort();
    task.detach();
}

}  // namespace

asio::awaitable<void> node_runtime_task(RuntimeInputs inputs, RuntimeOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);

    // 1. The own key must be a usable Ed25519 key.
    if (!proto::parse_public_key(inputs.config.own_public_key)) {
        inputs.events.send(ErrorEvent{NodeErrorKind::Internal});
        {
            // Every start input goes before the done signal.
            auto commands = std::move(inputs.commands);
            auto events = std::move(inputs.events);
            auto invite = std::move(inputs.current_invite);
            auto parts = std::move(inputs.parts);
            auto config = std::move(inputs.config);
        }
        inputs.done.signal();
        co_return;
    }

    // 2-5.
    const rt::Instant started = clock->now();
    // One watch channel carries the display name to both sides: the first receiver goes to the
    // streamer, and the viewer subscribes to the sender below.
    auto [name_tx, name_rx] = rt::watch<std::string>(inputs.config.display_name);
    // The identity is dereferenced here, so it must be set. The configured peer keys become the
    // session's blocked set, where duplicates collapse.
    auto session = std::make_unique<session::streamer::StreamerSession>(*inputs.parts.identity);
    session->settings = inputs.config.forwarding;
    session->blocked =
        std::unordered_set<proto::PeerId>(inputs.config.peer_keys.begin(), inputs.config.peer_keys.end());
    // Subscribed before either side is spawned, so that their first status events cannot be missed
    // by the guard logic.
    auto own_events = inputs.events.subscribe();

    RuntimeState state;
    state.events = inputs.events;
    state.viewer_cap = inputs.config.forwarding.viewer_cap;
    state.media_host = inputs.parts.host_a;

    // 6. The streamer side.
    auto [streamer_tx, streamer_rx] = rt::channel<NodeCommand>(kSideCommandCapacity);
    StreamerStart streamer{std::move(streamer_rx),
                           inputs.events,
                           std::move(name_rx),
                           std::move(inputs.current_invite),
                           started,
                           started,
                           std::move(session),
                           inputs.parts.endpoint,
                           inputs.parts.video_holder,
                           inputs.parts.video_host,
                           inputs.parts.audio_holder,
                           inputs.parts.audio_host,
                           inputs.parts.encoder_probe,
                           inputs.parts.identity,
                           inputs.config.known_streamers,
                           inputs.parts.blocking,
                           inputs.parts.media,
                           starting_audio_mode(inputs.config),
                           inputs.config.game_volume};
    // A side the options do not give runs nothing: its queue stays unset and its commands are answered
    // "internal", as those of a side that ended.
    if (options.sides.streamer) {
        state.streamer_task = rt::spawn<void>(executor, options.sides.streamer(std::move(streamer)));
        // Moved rather than copied, so that clearing the sender in state at the stop closes the
        // queue and the side can notice it.
        state.streamer_tx = std::move(streamer_tx);
    }

    // 7. The viewer side.
    auto [viewer_tx, viewer_rx] = rt::channel<NodeCommand>(kSideCommandCapacity);
    auto [share_tx, share_rx] = rt::watch<std::uint8_t>(0);
    // The name subscription has to be made before name_tx is moved into state further down.
    ViewerStart viewer{std::move(viewer_rx),
                       inputs.events,
                       inputs.parts.endpoint,
                       inputs.parts.host_b,
                       inputs.parts.host_c,
                       started,
                       inputs.config.known_streamers,
                       inputs.parts.encoder_probe,
                       inputs.parts.blocking,
                       std::move(share_tx),
                       inputs.parts.media,
                       inputs.config.own_public_key,
                       name_tx.subscribe()};
    if (options.sides.viewer) {
        state.viewer_task = rt::spawn<void>(executor, options.sides.viewer(std::move(viewer)));
        state.viewer_tx = std::move(viewer_tx);
    }

    // 8. The state is filled; the guard waits for the first event that wants it.
    state.display_name = std::move(name_tx);
    const auto pool = inputs.parts.blocking;
    const SourceLister lister = options.lister ? options.lister : source_lister(inputs.parts.media);

    std::random_device entropy;
    // A given seed makes the polling order repeatable. Otherwise two 32-bit draws form the seed,
    // one in each half: draws of 1 and 2 give 0x100000002 or 0x200000001, depending on which is
    // drawn first.
    rt::SelectRng rng(options.select_seed ? *options.select_seed
                                          : (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    // Stands in for the job handle when no listing runs, since the select needs an object to refer
    // to. Its branch is then switched off by the has_value condition.
    rt::JobHandle<SourceListResult> no_job;
    for (;;) {
        auto& job = state.list_job ? *state.list_job : no_job;
        // The position of a branch here is the case number below, so the two must change together.
        // The conditions keep empty handles out of the select.
        auto picked =
            co_await rt::select(rt::SelectOrder::random(rng), rt::branch(inputs.commands),
                                rt::branch(state.streamer_task, static_cast<bool>(state.streamer_task)),
                                rt::branch(state.viewer_task, static_cast<bool>(state.viewer_task)),
                                rt::branch(job, state.list_job.has_value()), rt::branch(own_events));
        switch (picked.index()) {
            case 0: {
                auto command = std::move(std::get<0>(picked));
                // An empty command means the channel has closed. The goto leaves the switch and
                // the loop at once, where a break would only leave the switch.
                if (!command) goto stop;
                switch (node_command_destination(command->kind())) {
                    case CommandDestination::Streamer:
                        pass_on(state, state.streamer_tx, std::move(*command));
                        break;
                    case CommandDestination::Viewer:
                        pass_on(state, state.viewer_tx, std::move(*command));
                        break;
                    case CommandDestination::Runtime:
                        if (command->kind() == NodeCommandKind::ListSources) {
                            spawn_source_list_job(state, pool, lister);
                        } else {
                            // Any runtime command other than ListSources is taken for SetName
                            // here, so a new kind needs its own branch before this one.
                            auto cleaned = proto::text::sanitize_display_text(
                                command->get<cmd::SetName>()->name, proto::text::NameLimit::Bytes126);
                            // A refused name leaves the current one in place.
                            if (!cleaned) {
                                state.emit_error(NodeErrorKind::InvalidSettings);
                            } else {
                                state.display_name.send(std::move(*cleaned));
                            }
                        }
                        break;
                }
                break;
            }
            case 1:
                // Cleared first, so that the finished task is not selected again on the next pass.
                state.streamer_task = {};
                streamer_ended(state);
                break;
            case 2:
                state.viewer_task = {};
                viewer_ended(state);
                break;
            case 3: {
                auto outcome = std::move(std::get<3>(picked));
                // The job must be reset before a new one is started: spawn_source_list_job would
                // otherwise find it still set and merely raise list_again again.
                state.list_job.reset();
                handle_list_result(state, std::move(outcome));
                if (state.list_again) {
                    state.list_again = false;
                    spawn_source_list_job(state, pool, lister);
                }
                break;
            }
            case 4:
                handle_event(state, std::get<4>(picked));
                break;
        }
    }

// Reached only by the goto above, once the command channel has closed.
stop:
    // 1. The sides see their queues close and wind down.
    state.streamer_tx = {};
    // Both queues are released before the first join, so the sides wind down side by side.
    state.viewer_tx = {};
    // 2-3. One deadline for both.
    {
        rt::Timer deadline(executor);
        deadline.arm_after(kSideStopLimit);
        // If the streamer takes 1.0 s to end, the viewer has 0.5 s left of the shared 1.5 s.
        co_await join_side_task_by(state.streamer_task, deadline);
        co_await join_side_task_by(state.viewer_task, deadline);
    }
    // 4.
    if (state.guard_held) {
        // Dropped directly rather than through sync_timer_resolution, because live or
        // watching_active may still be set at this point.
        transport::drop_timer_resolution_guard();
        state.guard_held = false;
    }
    // 5. A running listing job finishes on its worker; its result is dropped with the handle.
    {
        // The block's end destroys these in reverse order, from config to the subscription, so
        // they are released before the done signal tells the waiting side that the engine has
        // stopped.
        auto subscription = std::move(own_events);
        auto commands = std::move(inputs.commands);
        auto released = std::move(state);
        auto events = std::move(inputs.events);
        auto parts = std::move(inputs.parts);
        auto config = std::move(inputs.config);
    }
    // 6.
    inputs.done.signal();
}

}  // namespace qm::node
