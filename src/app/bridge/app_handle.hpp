#pragma once
// What the engine bridge asks of the running application: UI events to a window's page, the main window's
// three window requests, the exit request and the shared states. The web-view shell is the real one; tests
// use a recording one.
//
// Every call may be made from any thread. Window requests are carried out by the UI thread's loop; each
// returns its own result.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {
struct AppState;
}

namespace qm::app::bridge {

struct NetworkCheckSlot;
class InviteClipboard;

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
    // The clipboard for copied invites, or nothing where there is none.
    virtual std::shared_ptr<InviteClipboard> clipboard() { return nullptr; }
};

// An application handle made of functions, for the shell to fill from its own calls; an empty function
// answers as a missing window, state or clipboard does.
class CallbackAppHandle final : public AppHandle {
  public:
    using Request = std::function<std::expected<void, std::string>(std::string_view label)>;
    std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string)> emit;
    std::function<bool(std::string_view)> window_exists;
    Request unminimize_window, show_window, focus_window;
    std::function<void(int)> exit;
    std::function<std::shared_ptr<AppState>()> state;
    std::shared_ptr<NetworkCheckSlot> network_check;
    std::shared_ptr<InviteClipboard> invite_clipboard;

    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload) override {
        if (!emit) return std::unexpected(std::string("no window"));
        return emit(label, event, std::move(payload));
    }
    bool has_window(std::string_view label) override { return window_exists && window_exists(label); }
    std::expected<void, std::string> unminimize(std::string_view label) override {
        return call(unminimize_window, label);
    }
    std::expected<void, std::string> show(std::string_view label) override {
        return call(show_window, label);
    }
    std::expected<void, std::string> set_focus(std::string_view label) override {
        return call(focus_window, label);
    }
    void request_exit(int code) override {
        if (exit) exit(code);
    }
    std::shared_ptr<AppState> app_state() override { return state ? state() : nullptr; }
    std::shared_ptr<NetworkCheckSlot> network_check_slot() override { return network_check; }
    std::shared_ptr<InviteClipboard> clipboard() override { return invite_clipboard; }

  private:
    static std::expected<void, std::string> call(const Request& request, std::string_view label) {
        if (!request) return {};
        return request(label);
    }
};

}  // namespace qm::app::bridge
