#pragma once
// Where every call of the page enters: the handler of the three UI commands and the back end's own caller
// check, made on every call on top of the shell's admission.
//
// Guarantees:
// - `invoke_handler` takes "app_startup", "node_command" and "app_command" (compared byte for byte) and
//   gives back false, answering nothing, for any other name.
// - Only the web view labelled exactly "main" whose current URL is the application's own origin is
//   answered; any other caller is rejected with the bare code "internal" and nothing else happens (a
//   refused "app_startup" does not mark the page ready).
// - Refusals of the back end are bare JSON strings; only the shell's own refusals (state not registered,
//   argument missing) are sentences.
// - "app_startup" and "node_command" are answered within the call; "app_command" is handed to its own task
//   (`Branches::app_command`) and answered when that ends.
// - "node_command"'s argument text (`args_json`, which may hold an invite) is wiped once it is parsed.
//
// The application's origin: the shell serves the page on the scheme "qmapp" (WebKitGTK cannot take over
// "http"), host "app". The URL is read by the WHATWG rules (the scheme lower-cased; the scheme has no
// default port, so any written port is a port); it must have no user name or password, a host equal to
// "app" ignoring the case of A-Z, and no port.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/json_forms.hpp"
#include "app/setup.hpp"
#include "node/event.hpp"

namespace qm::app::api {

inline constexpr std::string_view kAppScheme = "qmapp";
inline constexpr std::string_view kAppHost = "app";

// The parts of a URL that the origin test reads, as the WHATWG URL parser gives them.
struct UrlParts {
    std::string scheme;  // lower-cased, without ":"
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host;  // as written (a non-special scheme keeps its case)
    std::optional<std::uint32_t> port;
    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};
// None when the text is not a URL (no scheme, a bad port, a forbidden host character).
std::optional<UrlParts> parse_url_parts(std::string_view text);

bool is_app_origin(const UrlParts& url);
// Errors: Internal, for any caller but the main window on the application's own page.
std::expected<void, node::NodeErrorKind> check_caller(std::string_view label,
                                                      const std::optional<std::string>& url);

// One call of the page, as the shell hands it over. `url` is the calling web view's URL, read when the call
// arrived (none when the shell could not give one).
struct Invocation {
    std::string command;
    std::string label;
    std::optional<std::string> url;
    std::string args_json;
    std::function<void(std::string json)> resolve;
    std::function<void(std::string json)> reject;
};

// What the handler hands the three commands to.
struct Branches {
    std::shared_ptr<AppState> state;  // none: not registered
    // The engine route: the checked caller's "cmd" value; acceptance or the refusal's kind.
    std::function<std::expected<void, node::NodeErrorKind>(const Invocation& call, Json cmd)> node_command;
    // Starts the application command's task with the whole invocation, which answers it.
    std::function<void(Invocation call)> app_command;
    // Sets the deep-link inbox's page-ready flag and wakes its reader; none when no inbox is registered.
    std::function<void()> mark_page_ready;
};

bool invoke_handler(Invocation& call, const Branches& branches);

// The bare code string of a refusal, as JSON: "\"internal\"".
std::string node_error_code(node::NodeErrorKind kind);

}  // namespace qm::app::api
