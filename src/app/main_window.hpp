#pragma once
// The application's one window, "main": 480 by 760, fixed size, undecorated (the page draws its title bar),
// an opaque dark background, only the application's own origin, kept out of our own screen capture, then
// shown.
//
// Guarantees:
// - A window that cannot be built is returned as the error (setup fails and the process ends).
// - When the capture exclusion fails, a line "Quillmere: ..." goes to standard error and the notice
//   "captureExclusionFailed" is queued for the page; the start goes on.
// - A window that cannot be shown gives "Quillmere: panel show: <error>" on standard error, the box
//   "Quillmere could not open its window and will close." and an exit request with code 1; this still
//   returns success so that setup's remaining steps run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_port.hpp"

namespace qm::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainPageUrl = "qmapp://app/index.html";
inline constexpr int kMainWidth = 480;
inline constexpr int kMainHeight = 760;

// The notices waiting for the page's start-up call.
struct PendingNotices {
    std::mutex mutex;
    std::vector<std::string> notices;  // camelCase names
};

// What the smoke test hooks into the window; outside smoke-test mode both claim and do nothing.
struct SmokeHooks {
    std::function<bool(std::string_view uri)> claims_navigation;
    std::function<void(std::string_view uri)> page_loaded;
};

// The backdrop name is "mica" on a system that offers it (none here), else "solid".
std::string backdrop_script(std::string_view backdrop_name);

// The window configuration (no shell call).
WindowSpec main_window_spec(const std::filesystem::path& data_folder, const SmokeHooks& hooks,
                            bool translucent);

// Asks our capture to leave the window out: 0x11 (exclude from capture) succeeds, 0 includes it again, and
// 1 (monitor only) is not offered on X11 and fails.
bool set_window_display_affinity(std::uint64_t native_handle, std::uint32_t affinity);

std::expected<void, std::string> build_main_window(ShellPort& shell, const std::filesystem::path& data_folder,
                                                   const SmokeHooks& hooks, PendingNotices& pending,
                                                   bool translucent_backdrop = false);

}  // namespace qm::app
