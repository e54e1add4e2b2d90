/*
 * Decides which page calls are answered and whether the calling page is the application's own.
 * invoke_handler picks a branch by command name and answers with JSON text through resolve or
 * reject, or hands the call itself on. For app_startup it first asks check_caller, which splits
 * the page's address with parse_url_parts and compares the parts with the application's origin.
 * The parser keeps what that comparison needs and drops path, query and fragment.
 */
#include "app/api/entry.hpp"

#include <algorithm>
#include <charconv>

#include "app/link_inbox.hpp"
#include "app/startup_reply.hpp"

namespace qm::app::api {
namespace {

bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first because std::equal reads as many characters from b as a holds.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The code points an opaque host may not hold.
bool forbidden_host_char(char c) {
    // The length 17 is given because the text starts with a NUL, where a string_view made without
    // a length would end, leaving it empty.
    constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
    return kForbidden.find(c) != std::string_view::npos;
}

// The shell's sentence for a call whose registered state is missing.
std::string missing_state_sentence(std::string_view command) {
    return Json(std::string("state not managed for command ") + std::string(command)).dump();
}

}  // namespace

// Gives nothing for text it cannot read as an address. An absent host, password or port stays
// unset, which is_app_origin relies on.
std::optional<UrlParts> parse_url_parts(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are dropped.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    UrlParts url;
    const auto colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = input[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme.push_back(ascii_lower(c));
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    if (!rest.starts_with("//")) return url;  // no authority: no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user part: "a@b@host" has the user name "a@b" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto split = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos) {
            std::string password(userinfo.substr(split + 1));
            if (!password.empty()) url.password = std::move(password);
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host holds colons of its own, so the port is looked for only after the closing
    // bracket.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return std::nullopt;
    } else {
        // "app:80" splits into the host "app" and the rest ":80"; without a colon nothing is left
        // over and the port stays unset.
        const auto port_colon = host.find(':');
        host = authority.substr(0, port_colon);
        authority.remove_prefix(port_colon == std::string_view::npos ? authority.size() : port_colon);
        if (std::any_of(host.begin(), host.end(), forbidden_host_char)) return std::nullopt;
    }
    if (!authority.empty()) {  // ":" and the port's digits
        const std::string_view digits = authority.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
        if (!digits.empty()) {
            // Leading zeros go before the length test: "00080" becomes "80" and "000" becomes "0".
            // At most five digits are then converted, so the value, 99999 at most, fits 32 bits
            // and the range test is exact.
            const auto significant = digits.find_first_not_of('0');
            const std::string_view value =
                significant == std::string_view::npos ? std::string_view("0") : digits.substr(significant);
            std::uint32_t port = 0;
            if (value.size() > 5) return std::nullopt;
            std::from_chars(value.data(), value.data() + value.size(), port);
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
    }
    url.host = std::string(host);
    return url;
}

// A user name, a non-empty password or any explicit port disqualifies the address, even with the
// right scheme and host.
bool is_app_origin(const UrlParts& url) {
    return url.scheme == kAppScheme && url.username.empty() && !url.password && url.host && !url.port &&
           equal_ignoring_ascii_case(*url.host, kAppHost);
}

// A wrong label, a missing or unreadable address and a foreign origin all give the same error.
std::expected<void, node::NodeErrorKind> check_caller(std::string_view label,
                                                      const std::optional<std::string>& url) {
    if (label != "main" || !url) return std::unexpected(node::NodeErrorKind::Internal);
    const auto parts = parse_url_parts(*url);
    if (!parts || !is_app_origin(*parts)) return std::unexpected(node::NodeErrorKind::Internal);
    return {};
}

std::string node_error_code(node::NodeErrorKind kind) {
    return Json(std::string(node::node_error_kind_name(kind))).dump();
}

// False means the name is not one of the three and the call is untouched. True means the call was
// answered here or handed on, so the caller must not answer it again.
bool invoke_handler(Invocation& call, const Branches& branches) {
    const std::string_view name = call.command;
    if (name != "app_startup" && name != "node_command" && name != "app_command") return false;
    if (!branches.state) {
        call.reject(missing_state_sentence(name));
        return true;
    }
    if (name == "app_command") {
        if (branches.app_command) {
            // The branch takes over the call and the duty to answer it. The name views the call's
            // own text, so it is not read after this move.
            branches.app_command(std::move(call));
        } else {
            call.reject(node_error_code(node::NodeErrorKind::Internal));
        }
        return true;
    }
    if (name == "app_startup") {
        if (auto caller = check_caller(call.label, call.url); !caller) {
            call.reject(node_error_code(caller.error()));
            return true;
        }
        call.resolve(build_startup_reply(*branches.state, branches.mark_page_ready));
        return true;
    }
    // node_command: the route makes its own caller check.
    Json args = Json::parse(call.args_json, nullptr, false);
    // Done right after parsing, so the early rejection below leaves the text wiped too.
    qm::app::wipe_string(call.args_json);  // the invite as the page sent it; the route wipes the parsed one
    // Malformed JSON does not throw: the parse yields a discarded value, which is not an object.
    if (!args.is_object() || !args.contains("cmd")) {
        call.reject(Json("command node_command missing required key cmd").dump());
        return true;
    }
    // Moved rather than copied, so args keeps no second copy of the invite.
    Json cmd = std::move(args["cmd"]);
    // Unlike app_command, the route gets the call without taking it over; the answer is given
    // below from the route's result.
    auto routed =
        branches.node_command
            ? branches.node_command(call, std::move(cmd))
            : std::expected<void, node::NodeErrorKind>(std::unexpected(node::NodeErrorKind::Internal));
    if (routed) {
        call.resolve("null");
    } else {
        call.reject(node_error_code(routed.error()));
    }
    return true;
}

}  // namespace qm::app::api
