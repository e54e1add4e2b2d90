#pragma once
// The engine's state as the page sees it, and the slot that holds the running engine's handle.
//
// Guarantees:
// - The slot starts `Starting`. Its only changes: `Starting` to `Running` (the start stores the handle),
//   `Starting` to `Unavailable` (a failed start), and any state to `Stopped` (the exit path takes the
//   handle). Once `Unavailable` or `Stopped` it never runs again.
// - The slot's lock is held only for the read or the change itself; nothing is emitted under it, and
//   `send_node_command` never waits while holding it (a full command channel answers at once).
// - A command that is refused is dropped; the invite text of a refused `addWatch` wipes its storage as it
//   goes (node/command.hpp).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "node/handle.hpp"
#include "portable/store/json_writer.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_channel.hpp"

namespace qm::app {

enum class EngineState : std::uint8_t { Starting, Ready, Unavailable };
const char* engine_state_name(EngineState state) noexcept;  // "starting", "ready", "unavailable"

namespace bridge {

// engine_state_name as a JSON string.
void write_engine_state(portable::store::JsonWriter& writer, EngineState state);
// The complete JSON text of the state: the bare string, for example "ready" with its quotation marks.
std::expected<std::string, std::string> engine_state_json(EngineState state);

// The running engine: its command, event and invite ends. The runtime it runs on is with the stop parts
// (engine_parts.hpp), which also serve a start that failed before the engine ran.
struct EngineHandle {
    node::NodeHandle node;
    std::optional<rt::DoneWaiter> done;  // fires when the engine task has ended
};

}  // namespace bridge

class EngineSlot {
  public:
    EngineState current() const;
    // `Starting` becomes `Unavailable`; true when it changed (every other state is kept).
    bool mark_unavailable();
    // `Starting` becomes `Running` with the handle; in any other state the handle comes back.
    std::optional<bridge::EngineHandle> store(bridge::EngineHandle handle);
    // The handle when running; the slot is `Stopped` afterwards in every case.
    std::optional<bridge::EngineHandle> take();
    // Errors: Busy (starting, or the channel is full), NetworkUnavailable (unavailable), Internal (stopped,
    // or the engine task has ended).
    std::expected<void, node::NodeErrorKind> send(node::NodeCommand command);

  private:
    struct Starting {};
    struct Unavailable {};
    struct Stopped {};
    mutable std::shared_mutex mutex_;
    std::variant<Starting, bridge::EngineHandle, Unavailable, Stopped> state_;
};

EngineState current_engine_state(const EngineSlot& slot);
std::optional<bridge::EngineHandle> take_engine_handle(EngineSlot& slot);
std::expected<void, node::NodeErrorKind> send_node_command(EngineSlot& slot, node::NodeCommand command);

// A refusal's name in log lines, the enumeration's own: "Busy", "NetworkUnavailable", "Internal".
std::string node_error_log_name(node::NodeErrorKind kind);

}  // namespace qm::app
