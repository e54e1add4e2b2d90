#pragma once
// Starting the new executable of an update and waiting for it.
//
// - `spawn_process`: posix_spawn of `executable` with `arguments` (argv[0] included) in a process group of
//   its own, the parent's environment and folder, and no descriptor inherited but 0, 1 and 2; the child is
//   held through a pidfd.
// - `wait_first`: waits for the first of (the event's descriptor readable, the child's exit) for at most
//   `limit`; when both are ready the event counts first. Without `pause` it sleeps in poll(2); with it,
//   it polls without waiting and calls `pause` between polls, so a test's clock can move at once.
// - `kill_and_reap`: SIGKILL through the pidfd (a child already gone is no error), then waits for its exit
//   at most `limit` and reaps it.
//
// Errors: the errno of the failing call.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/unique_fd.hpp"

namespace qm::sys {

struct ChildProcess {
    pid_t pid{-1};
    UniqueFd pidfd;
    bool reaped{false};
    std::optional<int> wait_status;  // as waitpid gave it, once reaped
};

std::expected<ChildProcess, int> spawn_process(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments);

enum class FirstReady { Event, ChildExited, TimedOut };

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Where waits read time (a test's clock), and how they pass it; none: the steady clock and poll(2)'s own
// sleep.
struct WaitTiming {
    std::function<Instant()> now;
    std::function<void(Duration)> pause;
    Instant read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
};

std::expected<FirstReady, int> wait_first(int event_fd, const ChildProcess& child, Duration limit,
                                          const WaitTiming& timing = {});

// Reaps the child when it has ended (no wait).
void reap_if_ended(ChildProcess& child);
void kill_and_reap(ChildProcess& child, Duration limit, const WaitTiming& timing = {});

}  // namespace qm::sys
