/*
 * Assembles the application's description from constants and from the embedded page and icon.
 * build_app_context fills one AppContext and returns it by value; join_directives makes the policy
 * strings, which the context owns. The identity, calls and permissions are views of literals and
 * constant arrays, so they stay valid however long the context is kept.
 */
#include "web/context/app_context.hpp"

#include <array>

namespace qm::web {
namespace {

// The context holds only a span over this array, so it must keep static storage. Its size is part
// of the type and has to change with the entries.
constexpr std::array<Permission, 6> kAppPermissions = {{
    {"allow-app-command", "app_command", true},
    {"allow-app-startup", "app_startup", true},
    {"allow-node-command", "node_command", true},
    {"deny-app-command", "app_command", false},
    {"deny-app-startup", "app_startup", false},
    {"deny-node-command", "node_command", false},
}};

// The separator goes in only once there is text before it, so the result neither starts nor ends
// with "; ".
std::string join_directives(std::initializer_list<std::string_view> directives) {
    std::string out;
    for (std::string_view directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace

// default-src 'none' refuses each kind of fetch that has no directive of its own here, so a new
// kind of resource needs its own entry before the page can load it.
std::string build_content_security_policy() {
    return join_directives({"default-src 'none'", "script-src 'self'", "style-src 'self'",
                            "img-src 'self' data:", "font-src 'self'", "connect-src 'none'",
                            "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'",
                            "form-action 'none'"});
}

AppContext build_app_context() {
    AppContext context;
    context.identity = AppIdentity{
        .product_name = "Quillmere",
        .executable_name = "quillmere",
        .version_text = "0.1.0",
        .version = {0, 1, 0},
        .identifier = "app.quillmere",
        .description =
            "Quillmere: a desktop shell with one web-view window, process hardening and the "
            "application entry point",
    };
    context.front_end.dist_folder = "../dist";
    context.build_policy = build_content_security_policy();
#ifdef QM_DEV_PAGE
    context.front_end.dev_url = "http://127.0.0.1:1420";
    context.dev_policy =
        join_directives({"default-src 'none'", "script-src 'self' 'unsafe-inline'",
                         "style-src 'self' 'unsafe-inline'", "img-src 'self' data:", "font-src 'self'",
                         "connect-src 'none' ws://127.0.0.1:1420 http://127.0.0.1:1420", "object-src 'none'",
                         "base-uri 'none'", "frame-ancestors 'none'", "form-action 'none'"});
#endif
    context.main = Capability{
        .identifier = "main",
        .window_pattern = kMainWindowLabel,
        .calls = kMainCalls,
        .local_origin_only = true,
    };
    context.app_permissions = kAppPermissions;
    context.assets = embedded_assets();
    context.default_window_icon = load_default_window_icon(app_icon_png());
    context.icon_file = "icons/icon.ico";
    return context;
}

}  // namespace qm::web
