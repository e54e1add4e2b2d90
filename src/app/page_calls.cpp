/*
 * Sorts the page's calls into two paths by command name: `app_command` becomes a detached task,
 * and everything else is queued on the serial lane. Both paths go through `api::invoke_handler`
 * and fill in only the branches they serve; a false result there turns into a rejection.
 */
#include "app/page_calls.hpp"

#include "app/api/app_body.hpp"
#include "app/api/entry.hpp"
#include "app/api/node_route.hpp"

namespace qm::app {

namespace {

api::Invocation to_api_call(shell::Invocation call) {
    return api::Invocation{std::move(call.command),   std::move(call.label),   std::move(call.url),
                           std::move(call.args_json), std::move(call.resolve), std::move(call.reject)};
}

}  // namespace

void answer_page_call(shell::Invocation shell_call, const std::shared_ptr<AppState>& state,
                      ShellRuntime& shell_rt, const std::shared_ptr<api::ApiHost>& host,
                      const std::shared_ptr<InstanceShared>& shared) {
    api::Invocation call = to_api_call(std::move(shell_call));
    if (call.command == "app_command") {
        api::Branches branches;
        branches.state = state;
        branches.app_command = [&shell_rt, state, host](api::Invocation app_call) {
            shell_rt.handle().spawn_detached(
                api::app_command_body(std::move(app_call), state, host, nullptr));
        };
        if (!api::invoke_handler(call, branches)) call.reject("\"internal\"");
        return;
    }
    // Copied before `call` moves into the task: if the lane refuses the task, `call` is already
    // moved-from, and this copy is what still lets the page get its answer.
    auto reject = call.reject;
    auto queued = shell_rt.queue_serial(
        [call = std::move(call), state, shared, host]() mutable -> asio::awaitable<void> {
            api::Branches branches;
            branches.state = state;
            branches.mark_page_ready = [shared] { shared->inbox.mark_ready(); };
            branches.node_command = [&state, &host](const api::Invocation& node_call, api::Json cmd) {
                return api::node_command_route(node_call.label, node_call.url, *state, std::move(cmd),
                                               api::NodeRouteServices{rt::real_clock(), host->notice_now});
            };
            if (!api::invoke_handler(call, branches)) call.reject("\"internal\"");
            // The body has no `co_await`, so once started it runs to its end without suspending
            // between two calls of the lane.
            co_return;
        });
    if (!queued) reject("\"internal\"");
}

}  // namespace qm::app
