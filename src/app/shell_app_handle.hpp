#pragma once
// The application handle on the web-view shell: what the engine bridge and `link-dispatch` reach of the
// running application (UI events to a window's page, the main window's requests, the exit request, the
// application state, the network check and the invite clipboard). The program's run and the test harnesses
// that start the application make it here, so that they reach the shell in the same way.
//
// Every call of the handle may be made from any thread; the shell marshals each to its loop. The shell must
// outlive the handle (the program's lives until the process ends).

#include <functional>
#include <memory>

#include "app/bridge/app_handle.hpp"
#include "app/bridge/network_check_slot.hpp"
#include "app/setup.hpp"
#include "app/shell/web_shell.hpp"

namespace qm::app {

// `state` answers the registered application state (nothing before setup registers it); `network_check` is
// the API host's slot, which the engine start fills (none: the handle has no network check).
std::shared_ptr<bridge::CallbackAppHandle> make_shell_app_handle(
    shell::WebShell& web_shell, std::function<std::shared_ptr<AppState>()> state,
    std::shared_ptr<bridge::NetworkCheckSlot> network_check);

}  // namespace qm::app
