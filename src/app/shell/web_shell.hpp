#pragma once
// The web-view shell on GTK 3 and WebKitGTK: the one place of the program that calls either.
//
// Guarantees:
// - GDK's X11 back end only; `create` fails with "cannot open display ..." when there is none.
// - The page is served on the scheme qmapp, host app, registered secure and CORS-enabled, from the asset
//   source; every answer (404 included) carries its Content-Security-Policy header. Requests for another
//   host are 404.
// - A web view goes only where the window's navigation rule allows; new windows are refused and `create`
//   gives none.
// - The page calls the shell through one script message handler with a reply: each call's label and URL
//   are read when it arrives, the call is admitted (or refused with the admission's sentence) before any
//   handler sees it, and its promise resolves with the value given to `resolve` or rejects with the bare
//   value given to `reject` (never an Error wrapping it). `resolve` and `reject` may be called from any
//   thread; the answer is made on the main loop.
// - The page's end is the object `window.__qm` (invoke, listen, the title bar's window operations), injected
//   before the page's scripts run.
// - `emit_to` passes the event name and the payload text to the page function `window.__qmrEmit(name,
//   payload)` as arguments, never as script text. It returns an error when no such window exists or the
//   name breaks the event-name rule (letters, digits, '-', '/', ':', '_').
// - Closing the window hides it at once and is an exit request without code, as SIGTERM and SIGINT are.
//   `run` hands every exit request to the run-event callback, which may refuse it; an exit request that is
//   not refused ends the loop, and the process then ends with its code (`end_process`), running no static
//   destructor while detached threads are alive.
// - The state registry keeps the first value registered per type.
// - WebKit's process sandbox is on unless the options turn it off (only a test fixture does).
// - No automation session is allowed unless the options ask for one (a test harness, or the program started
//   with `--automation`). Only a window driven by such a session may run a test harness's own script in
//   place of the bridge's `window.__qm`, and only a test harness gives one.
// - Every window gets the options' default icon when it has one (GTK's default icon, set by `create`).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "app/exit.hpp"
#include "app/shell_port.hpp"

namespace qm::app::shell {

struct Invocation {
    std::string command;
    std::string args_json;  // the call's arguments as JSON ("null" when none)
    std::string label;
    std::optional<std::string> url;  // the calling web view's URL when the call arrived
    std::function<void(std::string json)> resolve;
    std::function<void(std::string json)> reject;
};

struct WindowIcon {
    int width{0};
    int height{0};
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
};

struct ShellOptions {
    AssetSource assets;
    // The application's calls (app_startup, app_command, node_command); the shell answers its own.
    std::function<void(Invocation)> invoke;
    // Whether a call may reach a handler; the error is the sentence the page's promise is rejected with.
    std::function<std::expected<void, std::string>(std::string_view name, std::string_view label,
                                                   const std::optional<std::string>& url)>
        admit;
    bool sandbox{true};
    // Test harnesses, and the program started with `--automation`: WebKitWebDriver may start a session,
    // which is given the first window's web view; the session's browser name is `automation_name`.
    bool automation{false};
    std::string automation_name;
    // With `automation` only: the script the driven window's page runs at document start in place of the
    // bridge's (a test harness's own back end, which defines its own `window.__qm`); ignored otherwise.
    // The program leaves it empty.
    std::string automation_bridge_script;
    // GTK's default icon for every window; none when it is empty or its size does not match its pixels.
    std::optional<WindowIcon> default_icon;
};

class WebShell final : public ShellPort {
  public:
    // Errors: "cannot open display <DISPLAY>".
    static std::expected<std::unique_ptr<WebShell>, std::string> create(ShellOptions options);
    ~WebShell() override;

    std::expected<void, std::string> build_window(const WindowSpec& window_spec) override;
    std::expected<std::uint64_t, std::string> native_handle(std::string_view label) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    void request_exit(int code) override;
    void show_error_box(std::string_view text) override;

    // Any thread: queues `work` on the main loop, never running it on the caller's thread (for the shell's
    // runtime, `MainLoopPost`). Work queued before the loop runs waits for it.
    bool post_to_main_loop(std::move_only_function<void()> work);

    // Any thread: the window request is made on the main loop. Errors: no such window.
    enum class WindowRequest : std::uint8_t { Unminimize, Show, Focus };
    std::expected<void, std::string> window_request(std::string_view label, WindowRequest request);
    // Any thread: runs `script` in the window's page on the main loop; `refused` gets the web view's error
    // text when the page does not run it. Errors: no such window.
    std::expected<void, std::string> run_script(std::string_view label, std::string script,
                                                std::function<void(std::string error)> refused) override;
    // Any thread.
    bool has_window(std::string_view label);
    // Main thread: the window's GtkWindow, or null without such a window (for dialogs it owns).
    void* gtk_window(std::string_view label);
    // Main thread: the window's visibility as GTK has it; none without such a window.
    std::optional<bool> window_visible(std::string_view label) override;

    // Any thread.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload_json);

    // Runs the loop; `setup` runs first inside it (a failure ends the process: "Quillmere failed: setup:
    // <error>", exit code 1), then `on_run_event` gets each run event and the exit request's refusal.
    // Never returns.
    using RunEventCallback = std::function<void(const RunEvent&, const std::function<void()>& prevent_exit)>;
    [[noreturn]] void run(RunEventCallback on_run_event,
                          std::move_only_function<std::expected<void, std::string>()> setup);

    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_.try_emplace(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() {
        std::lock_guard lock(state_mutex_);
        auto found = state_.find(std::type_index(typeid(T)));
        return found == state_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    struct Window;  // defined in web_shell.cpp
    struct Impl;

  private:
    explicit WebShell(ShellOptions options);
    std::unique_ptr<Impl> impl_;
    std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

// True for a name the page's event function takes.
bool is_valid_event_name(std::string_view name) noexcept;

// The error box before or without a shell: opens the display if it can, else writes the text to standard
// error.
void show_error_box_anywhere(std::string_view text);

}  // namespace qm::app::shell
