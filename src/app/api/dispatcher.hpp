#pragma once
// One application command carried out: `api_dispatcher_task` runs per command (no queue, no long-lived
// dispatcher) and gives the engine commands to pass on and the reply or error code.
//
// Guarantees:
// - Store reads happen under the stores' lock; every store change runs as a job on the host's blocking pool
//   and is awaited there, never on the runtime's thread. A job that failed or was cancelled answers
//   "internal".
// - Only the settings commands and forgetSeenViewers give engine commands: the settings change's commands
//   in the order setName, setAudioMode (the effective mode), setGameVolume, setShowOnDiscord,
//   setShareStreams; forgetSeenViewers always gives its engine command, whatever its job answered.
// - prepareRemoval and removeFromPc answer "notAvailable" whatever their fields.
// - The update, export and network-check commands answer "notAvailable" here until their steps are given.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/api/app_command.hpp"
#include "app/api/replies.hpp"
#include "node/command.hpp"
#include "portable/app_stores.hpp"
#include "rt/blocking_pool.hpp"

namespace qm::app::api {

// The dispatcher's shared part of the API host.
struct ApiHost {
    std::shared_ptr<rt::BlockingPool> blocking;
    std::string fingerprint;  // the ShortId text of this peer's key
    std::string app_version{"0.1.0"};
};

struct DispatchOutcome {
    std::vector<node::NodeCommand> commands;
    std::variant<AppReply, AppCommandError> answer;
};

asio::awaitable<DispatchOutcome> api_dispatcher_task(AppCommand command, std::shared_ptr<ApiHost> host,
                                                     std::shared_ptr<portable::AppStores> stores);

// A settings change's engine command as the engine takes it.
node::NodeCommand to_node_command(const portable::EngineCommand& command);

}  // namespace qm::app::api
