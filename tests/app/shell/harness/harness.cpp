// quillmere-shell-harness: the application's web-view shell with test doubles, for tests that drive a page in
// it. Never shipped. Switches:
//   --page-dir DIR        serve DIR's files at qmapp://app/<name> (default: the application's embedded page)
//   --policy TEXT         the policy sent with the served files
//   --real-policy         send the application page's own policy with them
//   --url URL             the page to open (default qmapp://app/index.html)
//   --emit NAME PAYLOAD   once the page calls app_command {"report":"ready"}, emit NAME with PAYLOAD to
//   "main"
//   --hang-stop           the orderly stop never ends (the watchdog must)
//   --no-sandbox          WebKit's process sandbox off (only where a test machine cannot run it)
//   --bridge-stand-in FILE  offers FILE's script as the automation stand-in for the bridge while allowing
//                         no automation session: the page must still get the shell's own bridge
//   --save-dialog NAME    once the page has loaded, asks the "Save diagnostics" dialog for a path twice, one
//                         call after the other, proposing NAME; prints "chosen <path>" or "chosen none" and
//                         then "diag-save threads <count still alive>" after each
//   --startup-check WHAT  first runs the start-up checks on a presented runtime: "old-runtime" (WebKitGTK one
//                         minor version older than the build's), "missing-codecs" (no libx264 encoder and
//                         no h264 decoder) or "both", with the real boxes; prints "asked <the box's first
//                         line>", "open <address>" and "shown <text>", and on a failure ends as the program
//                         does ("Quillmere failed: <error>", 1)
// Standard output, one line each: "loaded <uri>", "call <command> <arguments JSON>", "refused <uri>" for each
// navigation the window refused.
// Calls: app_command answers its arguments, or rejects with the value of a "reject" member.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/exit.hpp"
#include "app/main_window.hpp"
#include "app/page_assets.hpp"
#include "app/shell/dialogs.hpp"
#include "app/shell/web_runtime.hpp"
#include "app/shell/web_shell.hpp"
#include "app/startup_checks.hpp"
#include "app/support/folder_assets.hpp"
#include "sys/hardening.hpp"
#include "web/context/admission.hpp"

namespace {

struct HarnessOptions {
    std::string page_dir;
    std::string policy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'";
    std::string url = "qmapp://app/index.html";
    std::string emit_name;
    std::string emit_payload;
    bool hang_stop = false;
    bool sandbox = true;
    std::string bridge_stand_in;
    std::string save_dialog_name;
    std::string startup_check;
};

int live_threads_named(const std::string& name) {
    int count = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

std::mutex out_mutex;
void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    (void)qm::sys::harden_process(argv);
    HarnessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--page-dir")
            options.page_dir = next();
        else if (arg == "--policy")
            options.policy = next();
        else if (arg == "--real-policy")
            options.policy = qm::app::serve_page_asset("/index.html").content_security_policy;
        else if (arg == "--url")
            options.url = next();
        else if (arg == "--emit") {
            options.emit_name = next();
            options.emit_payload = next();
        } else if (arg == "--hang-stop")
            options.hang_stop = true;
        else if (arg == "--no-sandbox")
            options.sandbox = false;
        else if (arg == "--bridge-stand-in") {
            std::ifstream file(next(), std::ios::binary);
            options.bridge_stand_in.assign(std::istreambuf_iterator<char>(file), {});
        } else if (arg == "--save-dialog")
            options.save_dialog_name = next();
        else if (arg == "--startup-check")
            options.startup_check = next();
    }

    if (!options.startup_check.empty()) {
        const bool old_runtime = options.startup_check != "missing-codecs";
        const bool missing_codecs = options.startup_check != "old-runtime";
        qm::app::StartupLookups lookups{
            .web_runtime =
                [old_runtime] {
                    auto versions = qm::app::shell::web_runtime_versions();
                    if (old_runtime) {
                        versions.running =
                            versions.built.minor > 0
                                ? qm::app::RuntimeVersion{versions.built.major, versions.built.minor - 1}
                                : qm::app::RuntimeVersion{versions.built.major - 1, 99};
                    }
                    return versions;
                },
            .missing_codecs =
                [missing_codecs] {
                    return missing_codecs ? std::vector<std::string>{"libx264 encoder", "h264 decoder"}
                                          : qm::app::missing_media_codecs();
                }};
        qm::app::StartupCheckPorts ports{
            .ask =
                [](std::string_view text) {
                    print_line("asked " + std::string(text.substr(0, text.find('\n'))));
                    return qm::app::shell::ask_warning_anywhere(text);
                },
            .open_page = [](std::string_view address) { print_line("open " + std::string(address)); },
            .show_text = [](std::string_view text) { print_line("shown " + std::string(text)); }};
        if (auto failed = qm::app::check_prerequisites(lookups, ports)) {
            std::fprintf(stderr, "Quillmere failed: %s\n", failed->c_str());
            return 1;
        }
        print_line("checks passed");
    }

    qm::app::shell::WebShell* shell = nullptr;
    qm::app::shell::ShellOptions shell_options;
    shell_options.sandbox = options.sandbox;
    shell_options.automation_bridge_script = options.bridge_stand_in;
    if (options.page_dir.empty()) {
        shell_options.assets = &qm::app::serve_page_asset;
    } else {
        shell_options.assets = [options](std::string_view path) {
            return qm::app::testing::serve_from_folder(options.page_dir, path, options.policy);
        };
    }
    shell_options.admit = [](std::string_view name, std::string_view label,
                             const std::optional<std::string>& url) {
        return qm::web::admit_call(name, label, url);
    };
    shell_options.invoke = [&options, &shell](qm::app::shell::Invocation call) {
        print_line("call " + call.command + " " + call.args_json);
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (args.is_object() && args.contains("reject")) {
            call.reject(args["reject"].dump());
            return;
        }
        call.resolve(call.args_json);
        if (args.is_object() && args.value("report", "") == "ready" && !options.emit_name.empty()) {
            if (auto sent = shell->emit_to("main", options.emit_name, options.emit_payload); !sent) {
                print_line("emit failed " + sent.error());
            }
        }
    };
    auto created = qm::app::shell::WebShell::create(std::move(shell_options));
    if (!created) {
        std::fprintf(stderr, "harness: %s\n", created.error().c_str());
        return 1;
    }
    shell = created->release();

    auto shared = std::make_shared<qm::app::InstanceShared>();
    auto exit_state = std::make_shared<qm::app::ExitState>();
    if (options.hang_stop) {  // the orderly stop never gets past its look-up of the application's state
        auto app = std::make_shared<qm::app::bridge::CallbackAppHandle>();
        app->state = []() -> std::shared_ptr<qm::app::AppState> {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        };
        exit_state->app = app;
    }
    // The web view's storage, in the caller's temporary folder (TMPDIR), which the caller removes.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder_pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-harness-XXXXXX";
    char* data_folder = ::mkdtemp(folder_pattern.data());
    if (data_folder == nullptr) return 1;
    shell->run(
        [shared, exit_state](const qm::app::RunEvent& event, const std::function<void()>& prevent_exit) {
            auto actions = qm::app::thread_exit_actions(exit_state, prevent_exit, [](int code) {
                // The shell of the orderly stop's end: the loop's exit request.
                qm::app::end_process(code);
            });
            qm::app::on_run_event(event, *shared, *exit_state, actions);
        },
        [shell, &options, folder = std::string(data_folder)]() -> std::expected<void, std::string> {
            auto window_spec = qm::app::main_window_spec(folder, {}, false);
            window_spec.page_url = options.url;
            auto allowed = window_spec.navigation_allowed;
            window_spec.navigation_allowed = [allowed](std::string_view uri) {
                const bool ok = allowed(uri);
                if (!ok) print_line("refused " + std::string(uri));
                return ok;
            };
            window_spec.page_loaded = [shell, name = options.save_dialog_name](std::string_view uri) {
                print_line("loaded " + std::string(uri));
                static bool asked = false;
                if (name.empty() || std::exchange(asked, true)) return;
                std::thread([shell, name] {
                    qm::app::shell::GtkSaveDialog dialog(
                        [shell](std::move_only_function<void()> work) {
                            return shell->post_to_main_loop(std::move(work));
                        },
                        [shell] { return shell->gtk_window("main"); });
                    for (int round = 0; round < 2; ++round) {
                        auto chosen = dialog.choose_target(name);
                        print_line("chosen " + (chosen ? chosen->string() : std::string("none")));
                        print_line("diag-save threads " + std::to_string(live_threads_named("diag-save")));
                    }
                }).detach();
            };
            if (auto built = shell->build_window(window_spec); !built) return std::unexpected(built.error());
            return shell->show_window("main");
        });
}
