/*
 * Fills a handle's callbacks with small closures over one shell pointer, so that whoever holds the
 * handle reaches events, windows, exit and the main loop through the shell; the state getter and
 * the network check slot are stored as they come.
 */
#include "app/shell_app_handle.hpp"

#include "app/shell/invite_clipboard.hpp"

namespace qm::app {

std::shared_ptr<bridge::CallbackAppHandle> make_shell_app_handle(
    shell::WebShell& web_shell, std::function<std::shared_ptr<AppState>()> state,
    std::shared_ptr<bridge::NetworkCheckSlot> network_check) {
    // The closures copy this plain pointer and own nothing.
    shell::WebShell* shell = &web_shell;
    auto handle = std::make_shared<bridge::CallbackAppHandle>();
    handle->emit = [shell](std::string_view label, std::string_view event, std::string payload) {
        return shell->emit_to(label, event, std::move(payload));
    };
    handle->window_exists = [shell](std::string_view label) { return shell->has_window(label); };
    using Request = shell::WebShell::WindowRequest;
    // Makes a callback with the request fixed by value; the label arrives with each call.
    const auto window_request = [shell](Request request) {
        return [shell, request](std::string_view label) { return shell->window_request(label, request); };
    };
    handle->unminimize_window = window_request(Request::Unminimize);
    handle->show_window = window_request(Request::Show);
    handle->focus_window = window_request(Request::Focus);
    handle->exit = [shell](int code) { shell->request_exit(code); };
    handle->state = std::move(state);
    handle->network_check = std::move(network_check);
    handle->invite_clipboard = shell::GtkInviteClipboard::create([shell](std::move_only_function<void()> work) {
        return shell->post_to_main_loop(std::move(work));
    });
    return handle;
}

}  // namespace qm::app
