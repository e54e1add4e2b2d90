#pragma once
// The application context: the read-only description of the application that the web-view shell needs
// before any window exists (identity, where the page comes from, its content security policy, which calls
// the page may make, the embedded page and the default window icon).
//
// Guarantees: `build_app_context` takes no input, fails on nothing but a defective build, and gives the same
// values on every call; the context is never changed after it is built. It declares no window: the shell's
// setup makes the one window, labelled "main". The development server and its policy exist only in a build
// configured with QM_DEV_PAGE; a normal build always serves the embedded page under the build policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/context/admission.hpp"
#include "web/context/embedded_assets.hpp"
#include "web/context/icon.hpp"

namespace qm::web {

struct SemanticVersion {
    std::uint32_t major{0};
    std::uint32_t minor{0};
    std::uint32_t patch{0};
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
    std::string_view product_name;     // "Quillmere"
    std::string_view executable_name;  // "quillmere"
    std::string_view version_text;     // "0.1.0"
    SemanticVersion version;           // 0.1.0, no pre-release or build part
    std::string_view identifier;       // "app.quillmere"
    std::string_view description;      // one line for package information
};

struct FrontEnd {
    std::string_view dist_folder;  // "../dist", relative to the shell's configuration folder
#ifdef QM_DEV_PAGE
    std::string_view dev_url;  // "http://127.0.0.1:1420"
#endif
};

// One grant or refusal of the application's own permission set.
struct Permission {
    std::string_view name;     // "allow-app-command", ...
    std::string_view command;  // "app_command", ...
    bool allow;
};

struct Capability {
    std::string_view identifier;              // "main"
    std::string_view window_pattern;          // "main" (no wildcards: exactly that label)
    std::span<const std::string_view> calls;  // the nine calls of `kMainCalls`
    bool local_origin_only;                   // true: never a remote page
};

struct AppContext {
    AppIdentity identity;
    FrontEnd front_end;
    std::string build_policy;  // the content security policy the page is served under (without hash sources)
#ifdef QM_DEV_PAGE
    std::string dev_policy;
#endif
    Capability main;
    std::span<const Permission> app_permissions;  // six: an allow and a deny per application command
    EmbeddedAssets assets;
    std::optional<RgbaImage> default_window_icon;  // none when the icon cannot be read
    std::string_view icon_file;                    // "icons/icon.ico" (packaging only)
};

AppContext build_app_context();

// The build policy's directives, in order, joined by "; ". connect-src is 'none': the page reaches the shell
// through WebKit script messages, never through a connection.
std::string build_content_security_policy();

}  // namespace qm::web
