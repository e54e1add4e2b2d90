#pragma once
// What the engine bridge asks of the running application: UI events to a window's page, the main window's
// three window requests, the exit request and the shared states. The web-view shell is the real one; tests
// use a recording one.
//
// Every call may be made from any thread. Window requests are carried out by the UI thread's loop; each
// returns its own result.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {
struct AppState;
}

namespace qm::app::bridge {

struct NetworkCheckSlot;

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends the UI event `event` with `payload` (JSON text, handed to the page as a string, never as script)
    // to the window labelled `label`. Errors: the shell's text (no such window, a refused name, no loop).
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     std::string payload) = 0;
    // Whether a web-view window with this label exists.
    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_focus(std::string_view label) = 0;
    // Asks the event loop to exit with `code`; without a loop the process ends at once with it.
    virtual void request_exit(int code) = 0;
    // The registered application state, or nothing when it was never registered.
    virtual std::shared_ptr<AppState> app_state() = 0;
    // The API host's network-check slot, or nothing when the API host was never registered.
    virtual std::shared_ptr<NetworkCheckSlot> network_check_slot() = 0;
};

}  // namespace qm::app::bridge
