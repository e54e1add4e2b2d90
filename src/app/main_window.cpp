/*
 * Builds the application's one window, asks for it to be left out of screen capture, then shows
 * it. The data folder, smoke hooks and translucency choice become a window spec, the shell builds
 * from that, and the built window's native handle feeds the exclusion. Only a failed build is
 * returned as an error; later failures are reported and the call still succeeds.
 */
#include "app/main_window.hpp"

#include <cstdio>

#include "media/excluded_windows.hpp"
#include "web/context/admission.hpp"

namespace qm::app {

std::string backdrop_script(std::string_view backdrop_name) {
    // The document element may not exist yet when this runs, so an observer sets the attribute
    // once it appears and then disconnects. The name goes unescaped into a JavaScript string, so
    // it must hold no quote, backslash or line break.
    return "(() => { const set = () => { document.documentElement.dataset.backdrop = \"" +
           std::string(backdrop_name) +
           "\"; }; if (document.documentElement) { set(); return; } new MutationObserver((_, o) => { if "
           "(document.documentElement) { set(); o.disconnect(); } }).observe(document, { childList: true }); "
           "})();";
}

WindowSpec main_window_spec(const std::filesystem::path& data_folder, const SmokeHooks& hooks,
                            bool translucent) {
    WindowSpec window_spec;
    window_spec.label = kMainLabel;
    window_spec.title = "Quillmere";
    window_spec.page_url = kMainPageUrl;
    window_spec.width = kMainWidth;
    window_spec.height = kMainHeight;
    window_spec.web_data_folder = data_folder / "WebView2";
    window_spec.background =
        translucent ? std::array<std::uint8_t, 4>{0, 0, 0, 0} : std::array<std::uint8_t, 4>{28, 31, 38, 255};
    window_spec.init_script = backdrop_script(translucent ? "mica" : "solid");
    // A claimed address is refused even when it is the application's own. The lambda copies the
    // hook, so the spec may outlive `hooks`.
    window_spec.navigation_allowed = [claims = hooks.claims_navigation](std::string_view uri) {
        if (claims && claims(uri)) return false;
        return web::is_app_origin_url(uri);
    };
    window_spec.page_loaded = [loaded = hooks.page_loaded](std::string_view uri) {
        if (loaded && web::is_app_origin_url(uri)) loaded(uri);
    };
    return window_spec;
}

bool set_window_display_affinity(std::uint64_t native_handle, std::uint32_t affinity) {
    // X11 window ids fit in 32 bits. Without this test the cast would turn 0x100000005 into 5,
    // another window's id.
    if (native_handle == 0 || native_handle > UINT32_MAX) return false;
    const auto xid = static_cast<std::uint32_t>(native_handle);
    if (affinity == 0x11) {
        media::exclude_window(xid);
        return true;
    }
    if (affinity == 0) {
        media::include_window(xid);
        return true;
    }
    return false;
}

std::expected<void, std::string> build_main_window(ShellPort& shell, const std::filesystem::path& data_folder,
                                                   const SmokeHooks& hooks, PendingNotices& pending,
                                                   bool translucent_backdrop) {
    if (auto built = shell.build_window(main_window_spec(data_folder, hooks, translucent_backdrop)); !built) {
        return std::unexpected(built.error());
    }
    // Kept rather than returned, since the start goes on without the exclusion. It is asked for
    // before the window is shown, so it is in place when the window first appears.
    std::optional<std::string> exclusion_problem;
    if (auto handle = shell.native_handle(kMainLabel); !handle) {
        exclusion_problem = handle.error();
    } else if (!set_window_display_affinity(*handle, 0x11) && !set_window_display_affinity(*handle, 1)) {
        exclusion_problem = "the window could not be excluded from screen capture";
    }
    if (exclusion_problem) {
        std::fprintf(stderr, "Quillmere: %s\n", exclusion_problem->c_str());
        std::lock_guard lock(pending.mutex);
        pending.notices.emplace_back("captureExclusionFailed");
    }
    if (auto shown = shell.show_window(kMainLabel); !shown) {
        std::fprintf(stderr, "Quillmere: panel show: %s\n", shown.error().c_str());
        shell.show_error_box("Quillmere could not open its window and will close.");
        shell.request_exit(1);
    }
    return {};
}

}  // namespace qm::app
