#pragma once
// The body of one "app_command" call, run as a task of its own on the shell's runtime: the caller check,
// the strict reading, the dispatcher task waited for, the engine commands offered, then the answer.
//
// Guarantees:
// - A caller other than the main window on the application's origin is answered "internal" and the command
//   is not read; an unreadable command is answered "invalidInput" (the reason is dropped, not logged).
// - The dispatcher runs as its own task: dropping the body does not cancel it. A dispatcher task that
//   failed or was cancelled is answered "internal".
// - Every engine command of the outcome is offered to the engine, in order, before the answer; one the
//   engine does not take is a WARN record ("settings change not applied to the engine", field kind) and
//   changes nothing in the answer.

#include <expected>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "app/api/dispatcher.hpp"
#include "app/api/entry.hpp"

namespace qm::app::api {

// Queues one engine command without waiting; the refusal's kind otherwise. None: the engine slot's send.
using EngineCommandSender = std::function<std::expected<void, node::NodeErrorKind>(node::NodeCommand)>;

asio::awaitable<void> app_command_body(Invocation call, std::shared_ptr<AppState> state,
                                       std::shared_ptr<ApiHost> host,
                                       EngineCommandSender send_engine_command);

}  // namespace qm::app::api
