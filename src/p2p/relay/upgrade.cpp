/*
 * Writes and reads the HTTP/1.1 exchange that comes before relay frames, for both ends, on plain
 * strings and with no I/O. http_head_size finds where a head ends; judge_upgrade_request and
 * is_upgrade_accepted expect exactly that head, cut after its blank line, and take it apart with
 * split_head. The parsed pieces are views into the caller's text, which must stay unchanged while
 * they are in use. The verdict on a request goes to upgrade_response for the matching answer.
 */
#include "p2p/relay/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qm::p2p::relay {
namespace {

// The size test must come first: std::equal with three iterators assumes `b` is as long as `a`.
// The casts matter too, as std::tolower is undefined for a negative char.
bool equal_no_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Walks the comma-separated list: "keep-alive, Upgrade" gives "keep-alive", then "Upgrade" once
// trimmed. When no comma is left, substr with npos takes the whole rest as the last element.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        if (equal_no_case(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

struct Head {
    std::string_view start_line;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// Splits a head into its start line and fields; none when a line is not "name: value" or holds a control
// character other than tab.
std::optional<Head> split_head(std::string_view head) {
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
    // Without the final CRLF, what remains is lines that each end in their own CRLF. An earlier
    // blank line then fails as a field with no colon, so bytes after a first complete head are
    // refused.
    head.remove_suffix(2);
    Head out;
    bool first = true;
    while (!head.empty()) {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        auto line = head.substr(0, end);
        head.remove_prefix(end + 2);
        // Catches a lone CR or LF too, since lines are split at the pair. Bytes from 0x80 up pass
        // because of the cast.
        for (char c : line) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
        }
        if (first) {
            out.start_line = line;
            first = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto name = line.substr(0, colon);
        // Refuses "Host : x" as well as a folded line, which starts with a blank.
        if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
        out.fields.emplace_back(name, trim(line.substr(colon + 1)));
    }
    if (first) return std::nullopt;
    return out;
}

bool field_has_token(const Head& head, std::string_view name, std::string_view token) {
    return std::any_of(head.fields.begin(), head.fields.end(),
                       [&](const auto& f) { return equal_no_case(f.first, name) && has_token(f.second, token); });
}

}  // namespace

std::optional<std::size_t> http_head_size(std::string_view received) noexcept {
    auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

std::string upgrade_request(std::string_view host) {
    std::string out;
    out.append("GET ").append(kUpgradePath).append(" HTTP/1.1\r\nHost: ").append(host);
    out.append("\r\nConnection: Upgrade\r\nUpgrade: ").append(kUpgradeToken).append("\r\n\r\n");
    return out;
}

UpgradeVerdict judge_upgrade_request(std::string_view text) noexcept {
    if (text.size() > kMaxHeaderBytes) return UpgradeVerdict::BadRequest;
    auto head = split_head(text);
    if (!head) return UpgradeVerdict::BadRequest;
    auto line = head->start_line;
    auto first_space = line.find(' ');
    auto last_space = line.rfind(' ');
    // Two separate spaces are needed: "GET /quillmere-relay HTTP/1.1" has them at 3 and 20, so the
    // target is the 16 characters from 4. An extra space ends up inside the target and is refused
    // below.
    if (first_space == std::string_view::npos || first_space == last_space) return UpgradeVerdict::BadRequest;
    auto method = line.substr(0, first_space);
    auto target = line.substr(first_space + 1, last_space - first_space - 1);
    auto version = line.substr(last_space + 1);
    if (version != "HTTP/1.1" || target.empty() || target.find(' ') != std::string_view::npos)
        return UpgradeVerdict::BadRequest;
    // The path is judged before the method, so a POST elsewhere gets 404 and a POST to the relay
    // path 426. The match is exact: a query string makes it another path.
    if (target != kUpgradePath) return UpgradeVerdict::NotFound;
    if (method != "GET" || !field_has_token(*head, "Upgrade", kUpgradeToken) ||
        !field_has_token(*head, "Connection", "upgrade"))
        return UpgradeVerdict::UpgradeRequired;
    return UpgradeVerdict::Upgrade;
}

std::string upgrade_response(UpgradeVerdict verdict) {
    switch (verdict) {
        case UpgradeVerdict::Upgrade:
            return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ")
                .append(kUpgradeToken)
                .append("\r\n\r\n");
        case UpgradeVerdict::BadRequest:
            return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case UpgradeVerdict::NotFound:
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case UpgradeVerdict::UpgradeRequired:
            return std::string("HTTP/1.1 426 Upgrade Required\r\nUpgrade: ")
                .append(kUpgradeToken)
                .append("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return {};
}

bool is_upgrade_accepted(std::string_view text) noexcept {
    auto head = split_head(text);
    if (!head) return false;
    auto line = head->start_line;
    // The prefix is 13 characters long with its last space, so "HTTP/1.1 1010" does not pass; the
    // second form admits a status line that stops after the code.
    if (line.substr(0, 13) != "HTTP/1.1 101 " && line != "HTTP/1.1 101") return false;
    return field_has_token(*head, "Upgrade", kUpgradeToken) && field_has_token(*head, "Connection", "upgrade");
}

}  // namespace qm::p2p::relay
