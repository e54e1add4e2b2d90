#pragma once
// The engine stop: the body of the thread `shutdown`, and the stop of an engine (or of what a failed start
// had built) within fixed limits.
//
// Guarantees:
// - Order: the copied invite leaves the clipboard; the engine's command channel closes and the engine task
//   gets 1.75 s to end; the endpoint is closed on the engine runtime (2 s); the runtime shuts down (1 s);
//   the event forwarder gets 500 ms (looked at every 5 ms); the media host stops within its own limit.
//   Every limit is measured on the real clock, so a stalled runtime cannot hold the stop.
// - Each exceeded limit is one problem text, in this order: "the streaming engine took too long to stop"
//   (the task did not end, the runtime did not shut down within 1 whole second, or one of its threads still
//   runs), "event forwarder did not stop", "network endpoint did not close in time", the media host's own
//   text. A thread that does not stop is left running; nothing is retried.
// - The engine check is made only when a handle is given; a start that failed after the bind hands only its
//   parts, and their runtime's shutdown is not reported.
// - `run_shutdown` waits for `engine-start` without a limit, takes the handle (the slot reads stopped from
//   then on, so commands are refused as internal) and the parts, stops them, writes each problem as
//   "Quillmere shutdown: <problem>" on standard error ("shutdown panicked" alone when the stop threw) and
//   then asks the loop to exit with the code.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/engine_parts.hpp"
#include "app/bridge/engine_state.hpp"
#include "app/bridge/invite_clipboard.hpp"
#include "app/instance_shared.hpp"

namespace qm::app::bridge {

using namespace std::chrono_literals;

struct StopLimits {
    std::chrono::nanoseconds engine_task{1750ms};
    std::chrono::nanoseconds runtime{1s};
    std::chrono::nanoseconds forwarder{500ms};
    std::chrono::nanoseconds forwarder_poll{5ms};
    std::chrono::nanoseconds endpoint{2s};
};

inline constexpr const char* kEngineTooSlow = "the streaming engine took too long to stop";
inline constexpr const char* kForwarderDidNotStop = "event forwarder did not stop";
inline constexpr const char* kEndpointDidNotClose = "network endpoint did not close in time";

std::vector<std::string> stop_engine(std::optional<EngineHandle> handle, std::optional<EngineStopParts> parts,
                                     InviteClipboard* clipboard, const StopLimits& limits = {});
std::vector<std::string> shutdown_engine(EngineStopParts parts, const StopLimits& limits = {});

// The body of `shutdown`, with the shipped limits; a test on a loaded machine gives them more room.
void run_shutdown(ExitState& exit_state, std::optional<sys::NamedThread> engine_start, int code,
                  const std::function<void(int)>& send_exit_request, const StopLimits& limits = {});

}  // namespace qm::app::bridge
