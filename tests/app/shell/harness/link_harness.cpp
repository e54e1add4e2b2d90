// quillmere-link-harness: a running copy as the program makes it for links (the data folder's instance lock,
// `instance-pipe` on the user's hand-off socket, the deep-link inbox and `link-dispatch`, the page's calls
// answered by the program's own handler) with a fake engine in the engine slot, whose commands it prints.
// Never shipped. Switches:
//   --page-dir DIR   serve DIR's files at qmapp://app/<name> (the page must call app_startup)
//   --hang-stop      the orderly stop never ends (the watchdog must), so the socket stays up while exiting
//   --no-sandbox     WebKit's process sandbox off (only where a test machine cannot run it)
// Standard output, one line each: "data <folder>" once the lock is held, "loaded <uri>", "report <name>
// <value JSON>" for each app_command call whose arguments hold "report" (answered null), and "engine
// addWatch <invite>" (or "engine command <kind number>") for each command the fake engine receives.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/exit.hpp"
#include "app/handoff.hpp"
#include "app/instance_lock.hpp"
#include "app/instance_shared.hpp"
#include "app/link_inbox.hpp"
#include "app/main_window.hpp"
#include "app/page_calls.hpp"
#include "app/setup.hpp"
#include "app/shell_app_handle.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_runtime.hpp"
#include "app/support/folder_assets.hpp"
#include "node/handle.hpp"
#include "sys/hardening.hpp"
#include "sys/thread.hpp"
#include "web/context/admission.hpp"

namespace {

using namespace qm;
using namespace qm::app;

std::mutex out_mutex;
void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// The engine's side of the command channel: every command printed as it arrives.
void print_engine_commands(std::shared_ptr<node::RuntimeInputs> engine) {
    for (;;) {
        auto command = engine->commands.try_recv();
        if (!command) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (const auto* watch = command->get<node::cmd::AddWatch>()) {
            print_line("engine addWatch " + std::string(watch->invite.view()));
        } else {
            print_line("engine command " + std::to_string(static_cast<int>(command->kind())));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)sys::harden_process(argv);
    std::string page_dir;
    bool hang_stop = false;
    bool sandbox = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--page-dir" && i + 1 < argc)
            page_dir = argv[++i];
        else if (arg == "--hang-stop")
            hang_stop = true;
        else if (arg == "--no-sandbox")
            sandbox = false;
    }

    // The data folder, in the caller's temporary folder (TMPDIR), which the caller removes.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder_pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-link-harness-XXXXXX";
    if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
    const std::filesystem::path data_folder = folder_pattern;

    auto shared = std::make_shared<InstanceShared>();
    auto lock = take_instance_lock(data_folder);
    auto* held = std::get_if<sys::UniqueFd>(&lock);
    if (held == nullptr) {
        std::fprintf(stderr, "harness: the instance lock was not taken\n");
        return 1;
    }
    shared->lock_file = std::move(*held);
    print_line("data " + data_folder.string());
    if (auto server = sys::NamedThread::start("instance-pipe", [shared] { pipe_server_loop(shared); })) {
        server->detach();
    } else {
        return 1;
    }

    // The engine slot holds a running engine whose command channel this program reads.
    auto state = std::make_shared<AppState>();
    auto engine = node::make_node_start({}, {});
    auto inputs = std::make_shared<node::RuntimeInputs>(std::move(engine.inputs));
    (void)state->engine.store(bridge::EngineHandle{.node = std::move(engine.handle)});
    std::thread(print_engine_commands, inputs).detach();

    auto exit_state = std::make_shared<ExitState>();
    auto api_host = std::make_shared<api::ApiHost>();
    api_host->blocking = std::make_shared<rt::BlockingPool>("shell-blocking", 2);
    auto shell_runtime = std::make_shared<std::shared_ptr<ShellRuntime>>();
    shell::ShellOptions shell_options;
    shell_options.sandbox = sandbox;
    shell_options.assets = [page_dir](std::string_view path) {
        return app::testing::serve_from_folder(page_dir, path, "default-src 'none'; script-src 'self'");
    };
    shell_options.admit = [](std::string_view name, std::string_view label, const std::optional<std::string>& url) {
        return web::admit_call(name, label, url);
    };
    shell_options.invoke = [state, shell_runtime, api_host, shared](shell::Invocation call) {
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (call.command == "app_command" && args.is_object() && args.contains("report")) {
            print_line("report " + args["report"].get<std::string>() + " " + args["value"].dump());
            call.resolve("null");
            return;
        }
        answer_page_call(std::move(call), state, **shell_runtime, api_host, shared);
    };
    auto created = shell::WebShell::create(std::move(shell_options));
    if (!created) {
        std::fprintf(stderr, "harness: %s\n", created.error().c_str());
        return 1;
    }
    shell::WebShell* web_shell = created->release();
    auto started_rt = ShellRuntime::start([web_shell](std::move_only_function<void()> work) {
        return web_shell->post_to_main_loop(std::move(work));
    });
    if (!started_rt) return 1;
    *shell_runtime = *started_rt;

    auto app = make_shell_app_handle(*web_shell, [state] { return state; }, nullptr);
    if (hang_stop) {  // the orderly stop never gets past its look-up of the application's state
        auto stuck = std::make_shared<bridge::CallbackAppHandle>();
        stuck->state = []() -> std::shared_ptr<AppState> {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        };
        exit_state->app = stuck;
    } else {
        exit_state->app = app;
    }

    web_shell->run(
        [shared, exit_state, web_shell](const RunEvent& event, const std::function<void()>& prevent_exit) {
            auto actions = thread_exit_actions(exit_state, prevent_exit,
                                               [web_shell](int code) { web_shell->request_exit(code); });
            on_run_event(event, *shared, *exit_state, actions);
        },
        [web_shell, state, shared, app, data_folder]() -> std::expected<void, std::string> {
            web_shell->manage(state);
            web_shell->manage(shared);
            if (auto reader = sys::NamedThread::start(
                    "link-dispatch", [app, shared] { link_inbox_loop(*app, shared->inbox); })) {
                reader->detach();
            } else {
                return std::unexpected(std::string("link-dispatch did not start"));
            }
            return build_main_window(*web_shell, data_folder, {}, state->pending_notices);
        });
}
