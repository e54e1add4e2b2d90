/*
 * Takes a relay URL apart from left to right without allocating until the host is known: scheme,
 * then the authority up to the first path, query or fragment mark, then host and port. The
 * bracketed and plain branches each fill out.host and port_text, and the shared tail lower-cases
 * the host and checks the port. An empty port_text there means that no port was given, since both
 * branches refuse a colon with nothing after it.
 */
#include "p2p/relay/relay_url.hpp"

#include <algorithm>
#include <cctype>

namespace qm::p2p::relay {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<RelayHostPort> relay_host_port(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    auto rest = url.substr(kScheme.size());
    // find_first_of gives npos when no mark follows, and min turns that into the whole rest.
    auto authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    RelayHostPort out;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        // A closing bracket at position 1 means empty brackets.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        auto inside = authority.substr(1, close - 1);
        // Only the character set is checked, not that the text forms a valid IPv6 address. A zone
        // suffix is refused, as '%' is not in the set.
        if (!std::all_of(inside.begin(), inside.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
            return std::nullopt;
        out.host.assign(inside);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            if (port_text.empty()) return std::nullopt;
        }
    } else {
        // Splits at the first colon, so an unbracketed IPv6 address leaves further colons in
        // port_text and fails the digit check below.
        auto colon = authority.find(':');
        auto host = authority.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
        out.host.assign(host);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::nullopt;
        }
    }
    // Lower-casing makes differently cased spellings of a host compare equal in RelayHostPort.
    std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!port_text.empty()) {
        // Five digits at most keep the value within 99999, so stoul cannot throw. Leading zeros
        // count towards the five: 00443 is read as 443, while 000443 is refused.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        unsigned long port = std::stoul(std::string(port_text));
        if (port == 0 || port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

}  // namespace qm::p2p::relay
