/*
 * Accepts or rejects a relay URL by cutting it into parts and testing each, and extracts the host
 * from one. The checks run in a fixed order, and the first failure decides which component is
 * reported. Later steps lean on earlier ones: with fragment and query ruled out, what follows the
 * scheme is only authority and path, and the host is tested last, after the port is split off. No
 * name is resolved; the host is judged by its spelling alone.
 */
#include "proto/relay_url.hpp"

#include <array>

namespace qm::proto {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Hosts under these last labels never name a public relay.
constexpr std::array<std::string_view, 3> kForbiddenLastLabels = {"localhost", "local", "internal"};

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_valid_label(std::string_view label) noexcept {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

// A last label that a URL parser would read as a number turns the whole host into an IPv4 literal.
bool reads_as_number(std::string_view label) noexcept {
    // For the bare prefix "0x" the loop does not run, so that label counts as a number too.
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (char c : label.substr(2)) {
            if (!is_ascii_hex_digit(c)) return false;
        }
        return true;
    }
    for (char c : label) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;  // the label is never empty here
}

bool is_public_looking_host(std::string_view host) noexcept {
    if (host.empty() || host.size() > kMaxHostBytes) return false;
    std::size_t labels = 0;
    std::string_view last;
    std::string_view rest = host;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        // An empty label fails here, so a leading, doubled or trailing dot rejects the host:
        // "relay.example." leaves an empty last label.
        if (!is_valid_label(label)) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (labels < 2) return false;
    for (std::string_view forbidden : kForbiddenLastLabels) {
        if (equals_ignoring_ascii_case(last, forbidden)) return false;
    }
    return !reads_as_number(last);
}

ProtoError rejected(const char* component) {
    return ProtoError::relay_url_rejected(component);
}

}  // namespace

ProtoResult<std::string> validate_relay_url(std::string_view url) {
    if (url.size() > kMaxRelayUrlBytes) return std::unexpected(rejected("length"));
    if (!url.starts_with(kHttps)) return std::unexpected(rejected("scheme"));
    const std::string_view rest = url.substr(kHttps.size());
    if (rest.find('#') != std::string_view::npos) return std::unexpected(rejected("fragment"));
    if (rest.find('?') != std::string_view::npos) return std::unexpected(rejected("query"));

    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return std::unexpected(rejected("userinfo"));
    if (!path.empty() && path != "/") return std::unexpected(rejected("path"));

    const std::size_t colon = authority.find(':');
    // The split is at the first colon, so "[::1]:443" leaves ":1]:443" and is reported as a port
    // error. A colon with nothing after it fails as well.
    if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") {
        return std::unexpected(rejected("port"));
    }
    if (!is_public_looking_host(authority.substr(0, colon))) return std::unexpected(rejected("host"));
    return std::string(url);
}

std::string_view relay_url_host(std::string_view url) noexcept {
    if (url.size() > kHttps.size() - 1 && url.starts_with(kHttps)) url.remove_prefix(kHttps.size());
    url = url.substr(0, url.find('/'));
    return url.substr(0, url.find(':'));
}

}  // namespace qm::proto
