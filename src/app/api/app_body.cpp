/*
 * Carries one call from raw argument text to its single answer. Each check that fails rejects the
 * call and returns at once, so the dispatcher task starts only for a command that was fully read.
 * That task yields engine commands and an answer; the commands go out first, and the answer then
 * resolves or rejects the call.
 */
#include "app/api/app_body.hpp"

#include "app/bridge/engine_state.hpp"
#include "rt/task.hpp"
#include "sys/log.hpp"

namespace qm::app::api {

asio::awaitable<void> app_command_body(Invocation call, std::shared_ptr<AppState> state,
                                       std::shared_ptr<ApiHost> host,
                                       EngineCommandSender send_engine_command) {
    if (!state || !host) {
        call.reject(Json("state not managed for command app_command").dump());
        co_return;
    }
    // Exceptions are switched off here, so malformed text becomes a discarded value. That is not
    // an object, and the call ends with the missing key answer.
    Json args = Json::parse(call.args_json, nullptr, false);
    if (!args.is_object() || !args.contains("cmd")) {
        call.reject(Json("command app_command missing required key cmd").dump());
        co_return;
    }
    if (!check_caller(call.label, call.url)) {
        call.reject(app_command_error_json(AppCommandError::Internal));
        co_return;
    }
    auto command = read_app_command(args["cmd"]);
    if (!command) {
        call.reject(app_command_error_json(AppCommandError::InvalidInput));
        co_return;
    }
    auto task = rt::spawn(co_await asio::this_coro::executor,
                          api_dispatcher_task(std::move(*command), host, state->stores));
    auto outcome = co_await task.join();
    if (!outcome) {
        call.reject(app_command_error_json(AppCommandError::Internal));
        co_return;
    }
    static const sys::Log log("quillmere_app::app_api");
    // Moves the commands out of the outcome; the answer is a separate member and is still intact
    // below.
    for (auto& engine_command : outcome->commands) {
        auto sent = send_engine_command ? send_engine_command(std::move(engine_command))
                                        : send_node_command(state->engine, std::move(engine_command));
        if (!sent)
            log.warn("settings change not applied to the engine",
                     sys::field("kind", node_error_log_name(sent.error())));
    }
    if (const auto* reply = std::get_if<AppReply>(&outcome->answer)) {
        call.resolve(write_app_reply(*reply));
    } else {
        call.reject(app_command_error_json(std::get<AppCommandError>(outcome->answer)));
    }
}

}  // namespace qm::app::api
