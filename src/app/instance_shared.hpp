#pragma once
// The records the run makes and shares with the setup hook, the pipe server, the run-event callback and the
// engine stop. Each part has its own guard; none is held while another is taken.
//
// The deep-link inbox is app/link_inbox.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/app_handle.hpp"
#include "app/bridge/engine_parts.hpp"
#include "app/link_inbox.hpp"
#include "sys/thread.hpp"
#include "sys/unique_fd.hpp"

namespace qm::app {

// The instance's phase as the pipe server reads it.
enum class InstancePhase : std::uint8_t { Running = 0, Ready = 1, Exiting = 2 };

struct InstanceShared {
    DeepLinkInbox inbox;
    std::mutex lock_mutex;
    std::optional<sys::UniqueFd> lock_file;  // the held instance lock
    std::atomic<InstancePhase> phase{InstancePhase::Running};
};

// What the orderly stop needs beside the engine's handle.
using EngineStopParts = bridge::EngineStopParts;

struct ExitState {
    // The application as the engine start and stop reach it; set by setup before `engine-start` runs.
    std::shared_ptr<bridge::AppHandle> app;
    std::mutex engine_slot_mutex;
    std::optional<EngineStopParts> engine_slot;
    std::mutex engine_start_mutex;
    std::optional<sys::NamedThread> engine_start_thread;
    std::atomic<bool> exit_started{false};
};

}  // namespace qm::app
