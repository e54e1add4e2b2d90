#pragma once
// The application's run: settles that this process may go on (data folder, instance lock, stores), checks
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

// The texts of the instance decision's boxes that this run shows.
inline constexpr const char* kDataFolderInUseText =
    "Quillmere's data folder is in use by another program. Wait a moment, then start Quillmere again.";
inline constexpr const char* kDataFolderUnusableText =
    "Quillmere can't use its data folder. Move Quillmere to a folder in your Documents and start it again.";

std::expected<int, std::string> run(LaunchMode mode, const sys::HardeningReport& report);

}  // namespace qm::app
