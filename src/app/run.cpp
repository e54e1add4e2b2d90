/*
 * Wires the whole process together in stages. It first claims the instance lock and the stores,
 * then checks the prerequisites, then builds the shared records, the web shell and the shell
 * runtime, and finally enters the main loop with `setup` as its start hook. The parts need each
 * other in a circle, so callbacks are created early around shared cells that later steps fill.
 * Early stages can still return and unwind through destructors; from the shell's creation on,
 * objects live as long as the process.
 */
#include "app/run.hpp"

#include <cstdio>
#include <memory>
#include <variant>

#include "app/api/app_body.hpp"
#include "app/api/entry.hpp"
#include "app/api/node_route.hpp"
#include "app/bridge/network_check_slot.hpp"
#include "app/exit.hpp"
#include "app/handoff.hpp"
#include "app/instance.hpp"
#include "app/instance_lock.hpp"
#include "app/openers.hpp"
#include "app/page_assets.hpp"
#include "app/page_calls.hpp"
#include "app/setup.hpp"
#include "app/shell/dialogs.hpp"
#include "app/shell/page_launcher.hpp"
#include "app/shell/scheme_registry.hpp"
#include "app/shell/web_runtime.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_app_handle.hpp"
#include "app/shell_runtime.hpp"
#include "app/smoke.hpp"
#include "app/startup_checks.hpp"
#include "app/startup_reply.hpp"
#include "app/update_start.hpp"
#include "portable/app_stores.hpp"
#include "portable/data_folder.hpp"
#include "portable/identity.hpp"
#include "sys/user_socket.hpp"
#include "web/context/admission.hpp"
#include "web/context/context_thread.hpp"

namespace qm::app {

std::expected<int, std::string> run(LaunchMode mode, const sys::HardeningReport& report) {
    const bool smoke_test = std::holds_alternative<SmokeTestLaunch>(mode);
    const bool interactive = !std::holds_alternative<BackgroundLaunch>(mode);
    // `--automation` is a normal start whose window a WebKitWebDriver session may drive (the end-to-end
    // suite's); towards a running copy it is a normal start too.
    const bool automation = std::holds_alternative<AutomationLaunch>(mode);
    // Rewritten only after the flags above have read the original mode; from here on the launch is
    // handled as a normal one.
    if (automation) mode = NormalLaunch{};

    StartSteps steps;
    steps.resolve_folder = [] { return portable::resolve_data_folder(); };
    steps.load_stores = [](const portable::DataFolder& folder)
        -> std::expected<portable::LoadedStores, portable::StartupStoreFailure> {
        // An unusable identity context is reported as a store failure, so the start decision has a
        // single error type to handle for everything that loading can hit.
        auto identity_context = portable::current_identity_context();
        if (!identity_context) {
            return std::unexpected(portable::StartupStoreFailure{
                portable::StartupStoreFailure::Kind::IdentityUnusable, identity_context.error()});
        }
        return portable::load_stores(folder, *identity_context);
    };
    steps.show_error_box = shell::show_error_box_anywhere;
    steps.wait_for_lock = [](const std::filesystem::path& folder, rt::Duration limit) {
        return open_instance_lock(folder, limit);
    };
    steps.executable_path = running_executable_path;
    steps.take_lock = take_instance_lock;
    // Without a socket path nothing is sent, and the caller gets a default-constructed result.
    steps.forward = [](const std::optional<HandOffMessage>& message, bool wait) {
        auto path = sys::instance_socket_path();
        if (!path) return ForwardResult{};
        return pipe_client_forward(*path, message, kHandOffLimit, wait);
    };
    // Asks with no message and without waiting, so a running copy is detected but given nothing to
    // do. The lambda refers to this very `steps` object, which therefore has to stay in place
    // while the probe can be called.
    steps.probe_running_copy = [&steps] {
        return steps.forward(std::nullopt, false).status == ForwardResult::Status::Answered;
    };

    // Filled by exactly one of the two paths below, or the function returns. Until its parts are
    // moved out, it owns the lock and the stores, so an early return releases both.
    std::optional<ClaimedInstance> claimed;
    // There are three outcomes: an exit code ends the run, a claimed instance skips the
    // single-instance check, and anything else falls back to a normal launch that records the two
    // ignored arguments.
    if (auto* updated = std::get_if<UpdatedFromLaunch>(&mode)) {
        auto outcome = start_after_update(updated->token, steps);
        if (auto* code = std::get_if<int>(&outcome)) return *code;
        if (auto* instance = std::get_if<ClaimedInstance>(&outcome)) {
            claimed.emplace(std::move(*instance));
        } else {
            std::fputs("Quillmere: ignored 2 unrecognised argument(s)\n", stderr);
            mode = NormalLaunch{.ignored = 2};
        }
    }
    if (!claimed) {
        auto decided = check_single_instance(mode, steps);
        if (auto* code = std::get_if<int>(&decided)) return *code;
        claimed.emplace(std::move(std::get<ClaimedInstance>(decided)));
    }
    // Points into `claimed`, which must not be reassigned from here on; the identity is moved out
    // through this pointer later.
    auto* loaded = &claimed->stores;

    const StartupCheckPorts check_ports{
        .ask = shell::ask_warning_anywhere,
        .open_page =
            [](std::string_view address) { (void)shell::launch_default_for_uri(std::string(address)); },
        .show_text = shell::show_error_box_anywhere};
    // Runs while no thread has been started and nothing is shared yet, so a missing prerequisite
    // can end the start by a plain return.
    if (auto missing = check_prerequisites(
            {.web_runtime = shell::web_runtime_versions, .missing_codecs = missing_media_codecs},
            check_ports)) {
        return std::unexpected(std::move(*missing));  // the lock and the stores go with `claimed`
    }

    // Takes over the instance lock before the `instance-pipe` thread starts. That thread, the page
    // calls, setup and the exit handling all hold this record, so the lock stays held after
    // `claimed` is gone.
    auto shared = std::make_shared<InstanceShared>();
    {
        std::lock_guard hold(shared->lock_mutex);
        shared->lock_file = std::move(claimed->lock);
    }
    auto exit_state = std::make_shared<ExitState>();
    // A smoke test neither listens for other launches nor queues a link of its own.
    if (!smoke_test) {
        if (auto server = sys::NamedThread::start("instance-pipe", [shared] { pipe_server_loop(shared); })) {
            server->detach();
        } else {
            // Not fatal: the program goes on without taking launches from later copies, and the
            // inbox carries a notice about it to the page.
            std::fprintf(stderr, "Quillmere: instance-pipe thread: %s\n", sys::error_text(server.error()));
            shared->inbox.push_notice(bridge::AppNotice::LinkHandOffUnavailable);
        }
        // This launch's own link takes the same inbox as links handed over by other copies, so
        // both are delivered by one reader.
        if (auto* link = std::get_if<DeepLinkLaunch>(&mode)) shared->inbox.push_link(link->link);
        if (std::holds_alternative<DeepLinkRejectedLaunch>(mode))
            shared->inbox.push_notice(bridge::AppNotice::InvalidInviteLink);
    }

    // Made here, so that the page's calls and the engine start share it; setup's back office fills it.
    auto api_host = std::make_shared<api::ApiHost>();
    api_host->blocking = std::make_shared<rt::BlockingPool>("shell-blocking", 4);

    std::vector<std::string> notices;
    for (auto notice : loaded->startup_notices) notices.emplace_back(portable::store_notice_name(notice));
    // `shell_runtime` and `blocking` are still unset here; they are added once the runtime has
    // started, before setup receives the input.
    SetupInput input{.stores = loaded->stores,
                     .identity = std::move(loaded->identity),
                     .data_folder = loaded->data_folder.path,
                     .data_folder_kind = loaded->data_folder.kind,
                     .startup_notices = std::move(notices),
                     .shared = shared,
                     .exit_state = exit_state,
                     .smoke_test = smoke_test,
                     .hardening_summary = hardening_summary(report),
                     .interactive = interactive};

    auto context = web::build_app_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "Quillmere: %s\n", context.error().message.c_str());
        end_process(web::kContextBuildFailedExitCode);
    }

    // A cell around the pointer, because the callbacks below are created before setup makes the
    // state. They capture the cell and read it when called, so they see what `register_state`
    // stores later.
    auto app_state = std::make_shared<std::shared_ptr<AppState>>();
    shell::ShellOptions options;
    options.assets = &serve_page_asset;
    // The real bridge in every case: `automation_bridge_script` stays empty, so a driven page talks to this
    // program's own back end.
    options.automation = automation;
    options.automation_name = "quillmere";
    if (const auto& icon = context->default_window_icon)
        options.default_icon =
            shell::WindowIcon{.width = icon->width, .height = icon->height, .rgba = icon->pixels};
    options.admit = [](std::string_view name, std::string_view label, const std::optional<std::string>& url) {
        return web::admit_call(name, label, url);
    };
    // The same kind of cell, needed because the runtime posts through the shell while the shell's
    // options already need the runtime. `invoke` dereferences both levels, so no page call may
    // arrive before the assignment below; the main loop, and with it the page's window, starts
    // only after that.
    auto shell_runtime = std::make_shared<std::shared_ptr<ShellRuntime>>();
    options.invoke = [app_state, shell_runtime, api_host, shared](shell::Invocation call) {
        answer_page_call(std::move(call), *app_state, **shell_runtime, api_host, shared);
    };
    auto created = shell::WebShell::create(std::move(options));
    if (!created) return std::unexpected("webview shell: " + created.error());
    // Releasing ownership keeps the raw pointer valid for every callback that captures it,
    // including those run on detached threads.
    shell::WebShell* web_shell = created->release();  // lives until the process ends
    // The payload is JSON text quoted by hand, so the notice word must contain nothing that needs
    // escaping.
    api_host->notice_now = [web_shell](bridge::AppNotice kind) {
        auto sent = web_shell->emit_to("main", "app-notice",
                                       "\"" + std::string(bridge::app_notice_word(kind)) + "\"");
        if (!sent) {
            std::fprintf(stderr, "Quillmere: notice %s not delivered: %s\n",
                         std::string(bridge::app_notice_log_name(kind)).c_str(), sent.error().c_str());
        }
    };
    auto started_rt = ShellRuntime::start([web_shell](std::move_only_function<void()> work) {
        return web_shell->post_to_main_loop(std::move(work));
    });
    if (!started_rt)
        return std::unexpected(std::string("shell runtime: ") + rt::error_text(started_rt.error()));
    *shell_runtime = *started_rt;
    input.shell_runtime = *started_rt;
    input.blocking = api_host->blocking;

    SetupServices services;
    // The cell is filled before `manage` takes the pointer by move; in the other order it would
    // receive an empty one.
    services.register_state = [web_shell, app_state](std::shared_ptr<AppState> state) {
        *app_state = state;
        web_shell->manage(std::move(state));
    };
    services.register_shared = [web_shell](std::shared_ptr<InstanceShared> value) {
        web_shell->manage(std::move(value));
    };
    services.engine_state_changed = [web_shell](EngineState state) {
        (void)web_shell->emit_to("main", "engine-state", std::string("\"") + engine_state_name(state) + "\"");
    };
    // The engine start fills the API host's network-check slot.
    services.app = make_shell_app_handle(
        *web_shell, [app_state] { return *app_state; }, api_host->network_check);
    // Returns once the box is posted, so a caller on another thread neither touches the window
    // system nor waits for the user.
    services.error_box = [web_shell](const std::string& text) {
        (void)web_shell->post_to_main_loop([web_shell, text] { web_shell->show_error_box(text); });
    };
    LinkRegistrationPorts registration;
    registration.registry = std::make_shared<shell::XdgSchemeRegistry>(shell::xdg_places_from_environment());
    registration.ask = [web_shell](std::string_view question) {
        // Setup registers the scheme on its `link-registration` thread, so the question has to be
        // carried over to the main loop to be shown.
        return shell::ask_yes_no_on_main_loop(
            [web_shell](std::move_only_function<void()> work) {
                return web_shell->post_to_main_loop(std::move(work));
            },
            question);
    };
    services.link_registration = std::move(registration);
    // Setup calls this before it builds the main window. The dialog therefore gets a function that
    // looks the window up when needed, not a handle taken now.
    services.register_host = [web_shell, api_host](BackOffice office) {
        auto save_dialog = std::make_shared<shell::GtkSaveDialog>(
            [web_shell](std::move_only_function<void()> work) {
                return web_shell->post_to_main_loop(std::move(work));
            },
            [web_shell] { return web_shell->gtk_window(kMainLabel); });
        api::attach_back_office(*api_host, office, std::move(save_dialog),
                                [opener = PageOpener(shell::launch_default_for_uri)](
                                    const std::string& address) { return opener.open_page(address); });
        // Passes a copy of the pointer, because the page-call callback and the engine start use
        // the same host.
        web_shell->manage(api_host);
    };
    web_shell->run(
        [shared, exit_state, web_shell](const RunEvent& event, const std::function<void()>& prevent_exit) {
            // Built anew for each event, since `prevent_exit` belongs to the event being handled.
            auto actions = thread_exit_actions(exit_state, prevent_exit,
                                               [web_shell](int code) { web_shell->request_exit(code); });
            on_run_event(event, *shared, *exit_state, actions);
        },
        [web_shell, input = std::move(input), services = std::move(services)]() mutable {
            // Moves the input and the services out of the closure, so this hook can do its work
            // only once.
            return setup(*web_shell, std::move(input), std::move(services));
        });
}

}  // namespace qm::app
