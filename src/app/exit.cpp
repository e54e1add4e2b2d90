/*
 * Holds back the first exit request, stops the engine on a separate thread and lets a later
 * request end the run loop. A watchdog thread runs beside the stop and ends the process if that
 * takes too long. thread_exit_actions supplies the real threads behind on_run_event, and
 * exit_started separates the first request from those after it.
 */
#include "app/exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "app/bridge/engine_stop.hpp"

namespace qm::app {

void on_run_event(const RunEvent& event, InstanceShared& shared, ExitState& exit_state,
                  const ExitActions& actions) {
    if (event.kind != RunEvent::Kind::ExitRequested) return;
    shared.phase.store(InstancePhase::Exiting);
    shared.inbox.close();
    // The request sent once the stop is done comes back through this function. It finds the flag
    // set and returns without prevent_exit, which is what finally ends the loop.
    if (exit_state.exit_started.exchange(true)) return;  // a later request: let the loop end
    actions.prevent_exit();
    std::optional<sys::NamedThread> engine_start;
    {
        // The swap takes the thread handle out of the shared state, so the stop alone owns it from
        // here.
        std::lock_guard lock(exit_state.engine_start_mutex);
        engine_start.swap(exit_state.engine_start_thread);
    }
    const int code = event.code.value_or(0);
    const bool starting = engine_start && engine_start->joinable() && !engine_start->finished();
    (void)actions.start_watchdog(starting ? kWatchdogDelayWhileStarting : kWatchdogDelay, code);
    // The watchdog is started before this, so it also covers a stop that hangs. Without a shutdown
    // thread the request is sent at once and the orderly stop is skipped.
    if (!actions.start_shutdown(std::move(engine_start), code)) actions.send_exit_request(code);
}

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    // `_exit` runs no exit handlers or static destructors and flushes no stdio buffers, so output
    // still buffered would be lost without the flushes above.
    end_process_now(code);
}

// Only the low eight bits of the code are passed on: 256 becomes 0, -1 becomes 255.
void end_process_now(int code) noexcept {
    ::_exit(code & 0xFF);
}

void exit_watchdog(std::chrono::seconds delay, int code, const WatchdogHooks& hooks) {
    if (hooks.sleep) {
        hooks.sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
    if (hooks.end) {
        hooks.end(code);
        return;
    }
    end_process_now(code);
}

void orderly_stop(ExitState& exit_state, std::optional<sys::NamedThread> engine_start, int code,
                  const std::function<void(int)>& send_exit_request) {
    bridge::run_shutdown(exit_state, std::move(engine_start), code, send_exit_request);
}

ExitActions thread_exit_actions(std::shared_ptr<ExitState> exit_state, std::function<void()> prevent_exit,
                                std::function<void(int)> send_exit_request) {
    ExitActions actions;
    actions.prevent_exit = std::move(prevent_exit);
    actions.start_watchdog = [](std::chrono::seconds delay, int code) {
        auto thread = sys::NamedThread::start("exit-watchdog", [delay, code] { exit_watchdog(delay, code); });
        if (!thread) return false;
        thread->detach();
        return true;
    };
    actions.send_exit_request = send_exit_request;
    actions.start_shutdown = [exit_state, send_exit_request](std::optional<sys::NamedThread> engine_start,
                                                             int code) mutable {
        // The thread is detached, so its own shared_ptr keeps the ExitState alive for as long as
        // orderly_stop uses it.
        auto thread = sys::NamedThread::start("shutdown", [exit_state, engine_start = std::move(engine_start),
                                                           code, send_exit_request]() mutable {
            orderly_stop(*exit_state, std::move(engine_start), code, send_exit_request);
        });
        if (!thread) return false;
        thread->detach();
        return true;
    };
    return actions;
}

}  // namespace qm::app
