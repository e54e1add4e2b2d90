// quillmere-api-harness: the application's start as the program makes it (real stores in a fresh data
// folder, the media host, the engine started by setup, the command API on the shell's runtime with the back
// office, the engine's events through the bridge), with a page of the test's own in the real web-view
// shell. Never shipped.
// Switches:
//   --page-dir DIR   serve DIR's files at qmapp://app/<name>
//   --url URL        the page to open (default qmapp://app/index.html)
//   --admit-all      the shell's own admission lets every call through and the window goes to any page, so
//                    that only the back end's caller check stands between the page and the commands
//   --no-sandbox     WebKit's process sandbox off (only where a test machine cannot run it)
//   --real-page      the application's own page and policy in place of --page-dir's files
//   --automation     WebKitWebDriver may drive the window (its session's browser name is
//                    "quillmere-api-harness")
//   --fake-bridge=FILE  with --automation: the driven window's page gets FILE's script (the page suites'
//                    fake bridge) in place of the shell's bridge, so that the test scripts the back end
//   --stand-in-viewer=FILE  the engine's viewer side is the stand-in of stand_in_viewer.hpp with FILE's
//                    script, and records the commands that reach it in $TMPDIR/engine-commands
// It writes the identity's public key in hex to $TMPDIR/harness-public-key.
// Standard output, one line each: "loaded <uri>", "report <name> <value JSON>" for each app_command call
// whose arguments hold "report" (answered null, never given to the back end).
// When the page reports "listening", the bridge's own senders send it one event of each kind: the engine's
// state at that moment, a stream status, the "saveFailed" notice and an update's progress.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/api/app_body.hpp"
#include "app/api/entry.hpp"
#include "app/api/node_route.hpp"
#include "app/bridge/app_event.hpp"
#include "app/bridge/engine_start.hpp"
#include "app/bridge/notices.hpp"
#include "app/exit.hpp"
#include "app/instance_shared.hpp"
#include "app/main_window.hpp"
#include "app/openers.hpp"
#include "app/page_assets.hpp"
#include "app/page_calls.hpp"
#include "app/setup.hpp"
#include "app/shell/dialogs.hpp"
#include "app/shell/page_launcher.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_app_handle.hpp"
#include "app/shell_runtime.hpp"
#include "app/support/folder_assets.hpp"
#include "portable/app_stores.hpp"
#include "portable/identity.hpp"
#include "sys/hardening.hpp"
#include "web/context/admission.hpp"
#include "web/context/context_thread.hpp"
#include "stand_in_viewer.hpp"

namespace {

using namespace qm;
using namespace qm::app;

struct Options {
    std::string page_dir;
    std::string url = "qmapp://app/index.html";
    bool admit_all = false;
    bool sandbox = true;
    bool real_page = false;
    bool automation = false;
    std::string fake_bridge;
    std::string stand_in_viewer;
};

std::mutex out_mutex;
void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// One event of each kind through the senders the engine's threads use.
void send_one_of_each(const std::shared_ptr<bridge::AppHandle>& app, const std::shared_ptr<AppState>& state) {
    std::thread([app, state] {
        bridge::emit_engine_state(*app, state ? current_engine_state(state->engine) : EngineState::Starting);
        node::StreamStatusEvent status;
        status.viewer_cap = 8;
        status.auto_rung = true;
        bridge::UiEventSink(app).emit_node_event(status);
        bridge::emit_app_notice_now(*app, bridge::AppNotice::SaveFailed);
        bridge::emit_app_event(
            *app, bridge::app_event::UpdateProgressed{{portable::update::UpdatePhase::Downloading, 1048576, 9437184}});
    }).detach();
}

// The real shell, with the window's page replaced by the test's and each load printed.
class PageUnderTest final : public ShellPort {
  public:
    PageUnderTest(ShellPort& shell, std::string url, bool any_page)
        : shell_(shell), url_(std::move(url)), any_page_(any_page) {}
    std::expected<void, std::string> build_window(const WindowSpec& window_spec) override {
        WindowSpec spec = window_spec;
        spec.page_url = url_;
        if (any_page_) spec.navigation_allowed = [](std::string_view) { return true; };
        spec.page_loaded = [loaded = window_spec.page_loaded](std::string_view uri) {
            print_line("loaded " + std::string(uri));
            if (loaded) loaded(uri);
        };
        return shell_.build_window(spec);
    }
    std::expected<std::uint64_t, std::string> native_handle(std::string_view label) override {
        return shell_.native_handle(label);
    }
    std::expected<void, std::string> show_window(std::string_view label) override {
        return shell_.show_window(label);
    }
    void request_exit(int code) override { shell_.request_exit(code); }
    void show_error_box(std::string_view text) override { shell_.show_error_box(text); }
    std::optional<bool> window_visible(std::string_view label) override { return shell_.window_visible(label); }
    std::expected<void, std::string> run_script(std::string_view label, std::string script,
                                                std::function<void(std::string error)> refused) override {
        return shell_.run_script(label, std::move(script), std::move(refused));
    }

  private:
    ShellPort& shell_;
    std::string url_;
    bool any_page_;
};

}  // namespace

int main(int argc, char** argv) {
    (void)sys::harden_process(argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--page-dir")
            options.page_dir = next();
        else if (arg == "--url")
            options.url = next();
        else if (arg == "--admit-all")
            options.admit_all = true;
        else if (arg == "--no-sandbox")
            options.sandbox = false;
        else if (arg == "--real-page")
            options.real_page = true;
        else if (arg == "--automation")
            options.automation = true;
        else if (arg.starts_with("--fake-bridge="))
            options.fake_bridge = arg.substr(std::string_view("--fake-bridge=").size());
        else if (arg.starts_with("--stand-in-viewer="))
            options.stand_in_viewer = arg.substr(std::string_view("--stand-in-viewer=").size());
    }
    std::string fake_bridge_script;
    if (!options.fake_bridge.empty()) {
        std::ifstream file(options.fake_bridge, std::ios::binary);
        fake_bridge_script.assign(std::istreambuf_iterator<char>(file), {});
        if (!options.automation || fake_bridge_script.empty()) {
            std::fprintf(stderr, "harness: --fake-bridge needs --automation and a script\n");
            return 1;
        }
    }

    // The data folder and the web view's storage, in the caller's temporary folder (TMPDIR), which the
    // caller removes.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder_pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-api-harness-XXXXXX";
    if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
    const std::filesystem::path data_folder = folder_pattern;
    auto identity_context = portable::current_identity_context();
    if (!identity_context) {
        std::fprintf(stderr, "harness: no identity context\n");
        return 1;
    }
    auto loaded = portable::load_stores(portable::DataFolder{.path = data_folder}, *identity_context);
    if (!loaded) {
        std::fprintf(stderr, "harness: %s\n", loaded.error().text().c_str());
        return 1;
    }

    std::optional<node::SideTasks> sides;
    if (!options.stand_in_viewer.empty()) {
        auto made = app::testing::stand_in_viewer_sides(options.stand_in_viewer, data_folder.parent_path() / "engine-commands");
        if (!made) {
            std::fprintf(stderr, "harness: %s\n", made.error().c_str());
            return 1;
        }
        sides = std::move(*made);
    }

    // The identity's public key in hex, beside the data folder, for a test that checks the fingerprint the
    // page shows against its own reckoning.
    if (tmp && *tmp) {
        std::ofstream key_file(std::string(tmp) + "/harness-public-key");
        for (const std::uint8_t byte : loaded->identity.public_key.bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            key_file << hex;
        }
    }

    auto shared = std::make_shared<InstanceShared>();
    auto exit_state = std::make_shared<ExitState>();
    auto api_host = std::make_shared<api::ApiHost>();
    api_host->blocking = std::make_shared<rt::BlockingPool>("shell-blocking", 4);
    SetupInput input{.stores = loaded->stores,
                     .identity = std::move(loaded->identity),
                     .data_folder = loaded->data_folder.path,
                     .data_folder_kind = loaded->data_folder.kind,
                     .shared = shared,
                     .exit_state = exit_state};

    auto app_state = std::make_shared<std::shared_ptr<AppState>>();
    // Made once the shell exists; the page's calls come only after that.
    auto app_handle = std::make_shared<std::shared_ptr<bridge::CallbackAppHandle>>();
    auto shell_runtime = std::make_shared<std::shared_ptr<ShellRuntime>>();
    shell::ShellOptions shell_options;
    shell_options.sandbox = options.sandbox;
    shell_options.automation = options.automation;
    shell_options.automation_name = "quillmere-api-harness";
    shell_options.automation_bridge_script = std::move(fake_bridge_script);
    // The window's icon, as the program sets it.
    if (auto context = web::build_app_context_on_thread(); context && context->default_window_icon) {
        const auto& icon = *context->default_window_icon;
        shell_options.default_icon = shell::WindowIcon{.width = icon.width, .height = icon.height, .rgba = icon.pixels};
    }
    if (options.real_page) {
        shell_options.assets = &serve_page_asset;
    } else {
        shell_options.assets = [folder = options.page_dir](std::string_view path) {
            return app::testing::serve_from_folder(
                folder, path, "default-src 'none'; script-src 'self'; connect-src 'none'");
        };
    }
    shell_options.admit = [admit_all = options.admit_all](std::string_view name, std::string_view label,
                                                          const std::optional<std::string>& url)
        -> std::expected<void, std::string> {
        if (admit_all) return {};
        return web::admit_call(name, label, url);
    };
    shell_options.invoke = [app_state, app_handle, shell_runtime, api_host, shared](shell::Invocation call) {
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (call.command == "app_command" && args.is_object() && args.contains("report")) {
            print_line("report " + args["report"].get<std::string>() + " " + args["value"].dump());
            call.resolve("null");
            if (args["report"] == "listening") send_one_of_each(*app_handle, *app_state);
            return;
        }
        answer_page_call(std::move(call), *app_state, **shell_runtime, api_host, shared);
    };
    auto created = shell::WebShell::create(std::move(shell_options));
    if (!created) {
        std::fprintf(stderr, "harness: %s\n", created.error().c_str());
        return 1;
    }
    shell::WebShell* web_shell = created->release();
    *app_handle = make_shell_app_handle(*web_shell, [app_state] { return *app_state; }, api_host->network_check);
    api_host->notice_now = [app = *app_handle](bridge::AppNotice kind) { bridge::emit_app_notice_now(*app, kind); };
    auto started_rt = ShellRuntime::start([web_shell](std::move_only_function<void()> work) {
        return web_shell->post_to_main_loop(std::move(work));
    });
    if (!started_rt) return 1;
    *shell_runtime = *started_rt;
    input.shell_runtime = *started_rt;
    input.blocking = api_host->blocking;

    SetupServices services;
    services.register_state = [web_shell, app_state](std::shared_ptr<AppState> state) {
        *app_state = state;
        web_shell->manage(std::move(state));
    };
    services.register_shared = [web_shell](std::shared_ptr<InstanceShared> value) {
        web_shell->manage(std::move(value));
    };
    services.engine_state_changed = [app = *app_handle](EngineState state) { bridge::emit_engine_state(*app, state); };
    services.app = *app_handle;
    if (sides) services.adjust_engine_launch = [sides](bridge::LaunchOptions& launch) { launch.runtime.sides = *sides; };
    // The back office (fingerprint, diagnostics, updater) reaches the command API as the program hands it.
    services.register_host = [web_shell, api_host](BackOffice office) {
        auto save_dialog = std::make_shared<shell::GtkSaveDialog>(
            [web_shell](std::move_only_function<void()> work) {
                return web_shell->post_to_main_loop(std::move(work));
            },
            [web_shell] { return web_shell->gtk_window(kMainLabel); });
        api::attach_back_office(*api_host, office, std::move(save_dialog),
                                [opener = PageOpener(shell::launch_default_for_uri)](
                                    const std::string& address) { return opener.open_page(address); });
        web_shell->manage(api_host);
    };

    web_shell->run(
        [shared, exit_state, web_shell](const RunEvent& event, const std::function<void()>& prevent_exit) {
            auto actions = thread_exit_actions(exit_state, prevent_exit,
                                               [web_shell](int code) { web_shell->request_exit(code); });
            on_run_event(event, *shared, *exit_state, actions);
        },
        [web_shell, &options, input = std::move(input), services = std::move(services)]() mutable {
            // The page under test in place of the application's; everything else as the program sets up.
            static PageUnderTest port(*web_shell, options.url, options.admit_all);
            return setup(port, std::move(input), std::move(services));
        });
}
