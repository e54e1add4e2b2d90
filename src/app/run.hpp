#pragma once
// The application's run: settles that this process may go on (the start after an update, or the instance
// decision: a running copy takes the launch, or this one holds the lock and the stores), checks
// the prerequisites, builds the application context on its 8 MiB thread and hands the main thread to the
// shell's loop with the setup hook and the run-event callback.
//
// Returns only when the process must end before the loop starts: an exit code, or an error text that the
// entry writes after "Quillmere failed: ". Once the loop runs the process ends from inside it.

#include <expected>
#include <string>

#include "app/launch_mode.hpp"
#include "sys/hardening.hpp"

namespace qm::app {

std::expected<int, std::string> run(LaunchMode mode, const sys::HardeningReport& report);

}  // namespace qm::app
