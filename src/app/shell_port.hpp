#pragma once
// What the application asks of the web-view shell, so that start-up and the window can be tested on a
// recording shell. The GTK and WebKitGTK shell (app/shell) is the real one.
//
// Calls are made on the main thread unless they say otherwise.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// One answer of the page's asset server.
struct AssetResponse {
    int status{200};  // 200, 404 or 500
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::string content_security_policy;  // on every answer, found or not
};
using AssetSource = std::function<AssetResponse(std::string_view path)>;

struct WindowSpec {
    std::string label;
    std::string title;
    std::string page_url;  // "qmapp://app/index.html"
    int width{0};
    int height{0};
    std::filesystem::path web_data_folder;     // the web view's own storage
    std::array<std::uint8_t, 4> background{};  // RGBA
    std::string init_script;                   // at document start, main frame only
    // Whether the web view may go to `uri`; refused navigations are dropped. New windows are always refused.
    std::function<bool(std::string_view uri)> navigation_allowed;
    // A page of the application's own origin finished loading.
    std::function<void(std::string_view uri)> page_loaded;
};

class ShellPort {
  public:
    virtual ~ShellPort() = default;
    // Errors: the shell's text.
    virtual std::expected<void, std::string> build_window(const WindowSpec& window_spec) = 0;
    // The window's X11 id. Errors: no such window, or it has no X11 window.
    virtual std::expected<std::uint64_t, std::string> native_handle(std::string_view label) = 0;
    virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
    // Any thread. Asks the loop to exit with the code (an exit request); without a loop, ends the process.
    virtual void request_exit(int code) = 0;
    // The modal error box, caption "Quillmere"; standard error when there is no display.
    virtual void show_error_box(std::string_view text) = 0;
    // The window's visibility; none when it cannot tell.
    virtual std::optional<bool> window_visible(std::string_view label) = 0;
    // Any thread: runs `script` in the window's page; `refused` gets the web view's error text when the page
    // does not run it. Errors: no such window.
    virtual std::expected<void, std::string> run_script(std::string_view label, std::string script,
                                                        std::function<void(std::string error)> refused) = 0;
};

}  // namespace qm::app
