#pragma once
// The exit path: the run-event callback, the watchdog and the orderly stop.
//
// Guarantees:
// - Every exit request sets the phase to Exiting and closes the inbox. The first one (an atomic exchange of
//   `exit_started`, so two can never both be refused) is refused, starts `exit-watchdog` and then `shutdown`;
//   any later request is let through, and the shell then ends the process with its code.
// - The watchdog's delay is 14 s while `engine-start` is still running (its stop may wait for the start),
//   8 s otherwise; it ends the process with the first request's code, 0 when the request had none.
// - When `shutdown` cannot start, the loop is asked at once to exit with the code. A watchdog that cannot
//   start is not reported.
// - Events other than an exit request change nothing.
// - Exit codes reach the system as their low byte (`end_process`).

#include <chrono>
#include <functional>
#include <optional>

#include "app/instance_shared.hpp"

namespace qm::app {

struct RunEvent {
    enum class Kind : std::uint8_t { ExitRequested, LoopExit, Window };
    Kind kind{Kind::ExitRequested};
    std::optional<int> code;  // of an exit request
};

inline constexpr std::chrono::seconds kWatchdogDelay{8};
inline constexpr std::chrono::seconds kWatchdogDelayWhileStarting{14};

// What the callback does to the world; the real ones start threads and talk to the shell.
struct ExitActions {
    std::function<void()> prevent_exit;
    // Each returns false when its thread could not be started.
    std::function<bool(std::chrono::seconds delay, int code)> start_watchdog;
    std::function<bool(std::optional<sys::NamedThread> engine_start, int code)> start_shutdown;
    std::function<void(int code)> send_exit_request;
};

// Runs on the main thread for every run event of the loop.
void on_run_event(const RunEvent& event, InstanceShared& shared, ExitState& exit_state,
                  const ExitActions& actions);

// Flushes standard output and error and ends the process at once with `code & 0xFF`, running no destructor.
// The loop's own end: what was printed reaches its reader.
[[noreturn]] void end_process(int code);

// Ends the process with `code & 0xFF` and nothing else: no flush, so that a thread blocked on a stalled
// standard output (holding its lock) cannot keep the process alive.
[[noreturn]] void end_process_now(int code) noexcept;

// The body of `exit-watchdog`: waits the delay, then ends the process. Both are injectable for tests; the
// defaults sleep and call `end_process_now`.
struct WatchdogHooks {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<void(int code)> end;
};
void exit_watchdog(std::chrono::seconds delay, int code, const WatchdogHooks& hooks = {});

// The orderly stop on `shutdown`: waits for `engine-start`, takes the stop parts and stops what they hold,
// then asks the loop to exit with the code.
void orderly_stop(ExitState& exit_state, std::optional<sys::NamedThread> engine_start, int code,
                  const std::function<void(int)>& send_exit_request);

// The real actions: detached threads `exit-watchdog` and `shutdown` (running `orderly_stop`), and the shell's
// prevent-exit and exit request given by the caller.
ExitActions thread_exit_actions(std::shared_ptr<ExitState> exit_state, std::function<void()> prevent_exit,
                                std::function<void(int)> send_exit_request);

}  // namespace qm::app
