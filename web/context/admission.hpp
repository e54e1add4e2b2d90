#pragma once
// Which calls the page may make: the capability "main". The shell asks `admit_call` before any handler runs;
// every call that is not admitted is refused by the shell with the sentence given here, and no application
// code sees it.
//
// Guarantees: exactly the nine calls of `kMainCalls` are admitted, each only when the calling web view is
// labelled exactly "main" and its current page is on the application's own origin (scheme "qmapp", host
// "app", no user, password or port). No call that emits an event, maximises, resizes, moves, hides or shows
// the window, or opens another window or web view, is ever admitted.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::web {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAppScheme = "qmapp";
inline constexpr std::string_view kAppHost = "app";

// The nine calls. The first three are the application's commands; the rest are the shell's own operations
// that the page's injected object offers (event subscription and the title bar's window operations).
inline constexpr std::array<std::string_view, 9> kMainCalls = {
    "app_command",
    "app_startup",
    "node_command",
    "listen",
    "unlisten",
    "window_close",
    "window_minimize",
    "window_set_always_on_top",
    "window_start_dragging",
};

// True for a URL on the application's own origin: scheme "qmapp" and host "app" (both compared without ASCII
// case), nothing between "//" and the host, and no port (the scheme has none, so any written port is
// refused). It reads only the origin; path, query and fragment may be anything.
bool is_app_origin_url(std::string_view url);

// Admits or refuses one call. `url` is the calling web view's current URL (none when it has none).
// Errors (a sentence for the page's rejected call, naming the command):
//   "command <name> is not allowed" (not one of the nine calls),
//   "command <name> is not allowed from window <label>" (another label),
//   "command <name> is not allowed from this page" (no URL, or a URL off the application's origin).
std::expected<void, std::string> admit_call(std::string_view name, std::string_view label,
                                            const std::optional<std::string>& url);

}  // namespace qm::web
