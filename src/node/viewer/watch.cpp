/*
 * Drives one watch from its first dial to its end. `watch_task` loops over attempts: it waits for
 * the scheduled time, dials through `run_dial_task`, then either runs the connection or reports
 * the loss to the session. The session's answers come back through `state.next_attempt`, which
 * decides whether the loop goes round again. The command queue is read in each waiting phase, so a
 * stop is noticed during the delay, the dial and the wait after a denial.
 */
#include "node/viewer/watch.hpp"

#include <asio/this_coro.hpp>

#include <random>

#include "node/viewer/actions.hpp"
#include "node/viewer/conn.hpp"
#include "node/viewer/dial.hpp"
#include "node/viewer/watch_state.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm::node::viewer {

namespace sv = session::viewer;
namespace in = session::viewer::input;

namespace {

using DialResult = transport::TransportResult<transport::DialedConnection>;

// The arguments are taken by value because this coroutine runs as a task of its own and keeps them
// in its frame. A dialer in the start record takes precedence over the endpoint.
asio::awaitable<DialResult> dial_once(Dialer dialer, std::shared_ptr<transport::TransportEndpoint> endpoint,
                                      transport::DialTarget target) {
    if (dialer) co_return co_await dialer(std::move(target));
    if (!endpoint || !endpoint->shared)
        co_return std::unexpected(transport::TransportError::context(kDialTaskContext, "no endpoint"));
    co_return co_await transport::dial_peer(endpoint->shared, std::move(target));
}

bool is_stop(const std::optional<WatchCommand>& command) {
    return !command || command->tag == kWatchEndTag;
}

// The session was denied and may be retried once.
bool waits_for_retry(const sv::ViewerSession& session) {
    const auto* denied = std::get_if<sv::ended::Denied>(&session.state());
    return denied && denied->retry_at.has_value();
}

}  // namespace

asio::awaitable<DialOutcome> run_dial_task(const WatchTaskStart& start, rt::Receiver<WatchCommand>& commands,
                                           transport::DialTarget target, rt::SelectRng& rng) {
    auto executor = co_await asio::this_coro::executor;
    // Leaving this coroutine by any path destroys `dial`, which aborts a dial still running. The
    // task is spawned once outside the loop, so a dropped command doesn't start a second dial.
    rt::AbortOnDrop<DialResult> dial(
        rt::spawn(executor, dial_once(start.dialer, start.endpoint, std::move(target))));
    for (;;) {
        auto picked =
            co_await rt::select(rt::SelectOrder::random(rng), rt::branch(dial), rt::branch(commands));
        if (picked.index() == 1) {
            if (is_stop(std::get<1>(picked))) co_return DialCancelled{};
            continue;  // a retry, a tile or a key-frame wish never disturbs the dial
        }
        auto outcome = std::move(std::get<0>(picked));
        // Two layers can fail: the outer result says whether the dial task itself finished, the
        // inner one whether the dial succeeded. The outer must be checked before the inner is
        // read.
        if (!outcome) co_return transport::TransportError::context(kDialTaskContext, outcome.error().what);
        if (!*outcome) co_return std::move(outcome->error());
        co_return std::move(**outcome);
    }
}

asio::awaitable<void> watch_task(WatchTaskStart start) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    auto key = proto::parse_public_key(start.streamer_key.bytes);
    if (!key) {
        // No session exists yet at this point, so the final status is built and sent directly
        // instead of through `feed_outside`.
        if (start.updates) {
            WatchUpdate lost = status_update_of(start.watch_id, sv::ended::ConnectionLost{});
            auto sent = co_await start.updates.send(std::move(lost));
            (void)sent;
        }
        co_return;
    }
    WatchTaskState state(std::move(start), *key, clock);
    std::random_device entropy;
    rt::SelectRng rng((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    transport::DialTarget target = state.start.dial;
    std::optional<transport::DialTarget> alternative = state.start.direct_only;
    auto& commands = state.start.commands;

    // The first attempt is due now, so the timer fires without a delay.
    state.next_attempt = state.now_us();
    for (;;) {
        if (!state.next_attempt) co_return;
        // Taking the time out leaves `next_attempt` empty, so a value found there later was set
        // during this attempt. If nothing sets one, the check above ends the task.
        const std::uint64_t at = *std::exchange(state.next_attempt, std::nullopt);
        rt::Timer timer(executor, clock);
        timer.arm_at(instant_of_watch_time(state.start.time_origin, at, clock->now()));
        bool stopped = false;
        // The timer is armed before this loop, so commands that are read and dropped here don't
        // prolong the wait.
        for (;;) {
            auto picked =
                co_await rt::select(rt::SelectOrder::random(rng), rt::branch(timer), rt::branch(commands));
            if (picked.index() == 0) break;
            if (is_stop(std::get<1>(picked))) {
                stopped = true;
                break;
            }
        }
        if (stopped) {
            co_await feed_outside(state, in::Leave{});
            co_return;
        }

        DialOutcome outcome = co_await run_dial_task(state.start, commands, target, rng);
        if (const auto* error = std::get_if<transport::TransportError>(&outcome);
            error && wants_direct_only(*error) && alternative) {
            // Emptying `alternative` limits the switch to one per watch; a second refusal falls
            // through to the error branch. The assignment to `outcome` below invalidates the
            // `error` pointer, which is why the variant is examined afresh afterwards.
            target = *std::exchange(alternative, std::nullopt);
            outcome = co_await run_dial_task(state.start, commands, target, rng);
        }
        if (std::holds_alternative<DialCancelled>(outcome)) {
            co_await feed_outside(state, in::Leave{});
            co_return;
        }
        if (const auto* error = std::get_if<transport::TransportError>(&outcome)) {
            co_await feed_outside(state, in::ConnectionLost{dial_no_retry(*error)});
        } else {
            co_await run_connection(state, std::move(std::get<transport::DialedConnection>(outcome)));
        }

        // After the attempt: a denied watch that may retry waits for the user's word.
        if (state.next_attempt || !waits_for_retry(state.session)) continue;
        for (;;) {
            auto command = co_await commands.recv();
            if (is_stop(command)) {
                co_await feed_outside(state, in::Leave{});
                break;
            }
            if (command->tag == kRetryTag) {
                // The session answers the retry with its own actions; the loop dials again if one
                // of them sets `next_attempt`, and otherwise the task ends.
                co_await feed_outside(state, in::RetryAfterDenial{});
                break;
            }
        }
    }
}

}  // namespace qm::node::viewer
