/*
 * Parses a URL text into one normalized string plus the offsets of its parts. Url::parse trims the
 * input, reads the scheme, cuts fragment and query off the end, splits the authority into
 * credentials, host and port, and then resolves the path, appending each piece to the text in
 * order. The scheme decides early between special schemes, which need a host and take a backslash
 * for a slash, and the others. parse_host chooses between IPv6, IPv4, domain and opaque host, and
 * the first failure ends the parse with its UrlError. The accessors cut views out of the finished
 * text.
 */
#include "transport/endpoint/relay/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace qm::transport {
namespace {

bool is_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Changes ASCII capitals alone and ignores the locale; bytes of 0x80 and above pass through.
char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_hex: other characters give a meaningless number, not an error.
int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the byte must be written as an escape. Controls, DEL and non-ASCII bytes are in every
// set. '%' is in none, so an escape already in the input, such as "%20", stays as it is.
bool in_set(unsigned char c, EncodeSet set) noexcept {
    if (c < 0x20 || c > 0x7e) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    // Each case lists its characters in full. The apostrophe is escaped in SpecialQuery alone, the
    // backtick in Fragment, Path and Userinfo.
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes: "é" becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
}

// Decodes in one pass and does not look at its own output: "%2541" gives "%41". A '%' without two
// hex digits after it is copied.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The length is given because the text begins with a NUL, where construction from a plain pointer
// would stop.
constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

// Stricter than the check for opaque hosts: the remaining controls, DEL and '%' are refused too.
// It runs after decoding, so a '%' seen here comes from a malformed or doubly encoded escape.
bool is_forbidden_domain(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7f || c == '%' ||
           kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos;
}

// Gives at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides from the last part alone whether a domain must be read as IPv4, so "foo.1" goes to
// parse_ipv4 and fails there instead of passing as a name. One trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Any digits count, "09" included, although ipv4_number then refuses that part as bad octal.
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        // A bare "0x" counts as well, since all_of is true for an empty range.
        return std::ranges::all_of(last.substr(2), is_hex);
    }
    return false;
}

// One part of an IPv4 literal: decimal, "0x" hexadecimal or leading-zero octal; none when malformed.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" is empty here, and it reads as zero; a lone "0" has stayed decimal.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > 0xffffffffULL) value = 0x100000000ULL;  // saturates: too large either way
    }
    return value;
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        // An empty part in the middle, as in "1..2", also ends here.
        if (!n) return std::unexpected(UrlError::InvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
    }
    // With n parts the last one covers 5 - n bytes: below 256 for four parts, below 2^24 for two,
    // below 2^32 for one. The 64-bit operand keeps the shift by 32 defined.
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4);
    std::uint64_t address = numbers.back();
    // Part i lands in byte i from the left. The limit above keeps the last number out of those
    // bytes, so the sum cannot carry.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

std::expected<std::string, UrlError> parse_ipv6(std::string_view inner) {
    std::array<unsigned char, 16> bytes{};
    const std::string copy(inner);
    if (copy.find('%') != std::string::npos || inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
        return std::unexpected(UrlError::InvalidIpv6);
    }
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The first longest run of at least two zero pieces is compressed.
    std::size_t best = 8, best_len = 1;
    // best stays 8 when no run qualifies, an index the output loop never reaches. Starting
    // best_len at 1 shuts out single zeros, and the strict comparison keeps the earlier of two
    // equal runs.
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the start
            // needs both. 2001:db8:0:0:1:0:0:1 thus becomes "[2001:db8::1:0:0:1]".
            out += i == 0 ? "::" : ":";
            // One less than the run's length, because the loop's own increment takes the last
            // step.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Returns the host as it will stand in the text. Brackets mean IPv6 for every scheme; otherwise a
// non-special host stays opaque and keeps its case, while a special one is treated as a domain.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::InvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input) {
            if (kForbiddenHost.find(c) != std::string_view::npos)
                return std::unexpected(UrlError::ForbiddenHostCharacter);
        }
        std::string out;
        append_encoded(out, input, EncodeSet::C0);
        return out;
    }
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(UrlError::Idna);
        c = lower(c);
    }
    if (domain.empty()) return std::unexpected(UrlError::MissingHost);
    for (char c : domain) {
        if (is_forbidden_domain(static_cast<unsigned char>(c)))
            return std::unexpected(UrlError::ForbiddenHostCharacter);
    }
    // A numeric ending commits the host to IPv4; a failure there is final and is not retried as a
    // name.
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Expects the scheme in lower case. Having a default port also makes a scheme special, and a port
// equal to it is left out of the text.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) noexcept {
    return default_port(scheme).has_value() || scheme == "file";
}

// An escaped dot counts as a dot, so "%2e%2e" climbs a level just as ".." does.
bool is_single_dot(std::string_view s) noexcept {
    return s == "." || s == "%2e" || s == "%2E";
}
// Four characters are one plain and one escaped dot in either order; six are two escaped ones.
bool is_double_dot(std::string_view s) noexcept {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4)
        return (s[0] == '.' && is_single_dot(s.substr(1))) || (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// The path segments of `path`, which begins after the slash that starts the path.
std::vector<std::string> path_segments(std::string_view path, bool special) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && !(path[end] == '/' || (special && path[end] == '\\'))) ++end;
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, and the ".." simply disappears.
            if (!segments.empty()) segments.pop_back();
            // A path that ends in a dot segment keeps its trailing slash through an empty segment:
            // "a/b/.." gives "a" and "", written as "/a/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            // Encoding follows the dot tests, which compare the raw segment.
            append_encoded(encoded, segment, EncodeSet::Path);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        start = end + 1;
    }
    return segments;
}

}  // namespace

std::string_view url_error_text(UrlError error) noexcept {
    switch (error) {
        case UrlError::MissingScheme:
            return "not an absolute URL";
        case UrlError::MissingHost:
            return "empty host";
        case UrlError::InvalidPort:
            return "invalid port number";
        case UrlError::ForbiddenHostCharacter:
            return "invalid domain character";
        case UrlError::InvalidIpv4:
            return "invalid IPv4 address";
        case UrlError::InvalidIpv6:
            return "invalid IPv6 address";
        case UrlError::Idna:
            return "international domain names are not supported";
        case UrlError::FileScheme:
            return "file URLs are not supported";
    }
    // Reached only by a value outside the enumerators. As the switch has no default, compilers can
    // warn about an enumerator without a case.
    return "invalid URL";
}

std::optional<std::string_view> Url::host() const noexcept {
    if (!parsed_->has_host) return std::nullopt;
    return std::string_view(parsed_->text)
        .substr(parsed_->host_begin, parsed_->host_end - parsed_->host_begin);
}

std::string_view Url::scheme() const noexcept {
    return std::string_view(parsed_->text).substr(0, parsed_->scheme_end);
}

std::expected<Url, UrlError> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    std::size_t colon = 0;
    if (input.empty() || !is_alpha(input[0])) return std::unexpected(UrlError::MissingScheme);
    while (colon < input.size() && input[colon] != ':') {
        const char c = input[colon];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::unexpected(UrlError::MissingScheme);
        ++colon;
    }
    // Text without a colon, such as "example.com", has no scheme. "example.com:80" does pass, with
    // "example.com" as its scheme and "80" as an opaque path.
    if (colon == input.size()) return std::unexpected(UrlError::MissingScheme);
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
    if (scheme == "file") return std::unexpected(UrlError::FileScheme);
    const bool special = is_special(scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // The fragment and the query come off the end first.
    std::optional<std::string> fragment, query;
    // Cut before the query, because a '?' after the '#' belongs to the fragment. emplace marks
    // even an empty fragment as present, so a bare trailing '#' survives in the text.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment.emplace();
        append_encoded(*fragment, rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        query.emplace();
        append_encoded(*query, rest.substr(question + 1),
                       special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    auto parsed = std::make_shared<Parsed>();
    parsed->text = scheme + ":";
    parsed->scheme_end = scheme.size();
    bool has_authority = false;
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }

    std::string path_text;
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        std::string credentials;
        // The last '@' ends the credentials, so an earlier one is kept as "%40"; the first ':'
        // inside them parts the user from the password.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const std::size_t split = userinfo.find(':');
            std::string user, password;
            append_encoded(user, userinfo.substr(0, split), EncodeSet::Userinfo);
            if (split != std::string_view::npos)
                append_encoded(password, userinfo.substr(split + 1), EncodeSet::Userinfo);
            if (!user.empty() || !password.empty())
                credentials = user + (password.empty() ? "" : ":" + password) + "@";
            authority = authority.substr(at + 1);
        }
        // The port follows the last colon outside an IPv6 literal's brackets.
        std::size_t port_colon = std::string_view::npos;
        bool in_brackets = false;
        // The scan stops at the first colon outside brackets: "a:1:2" leaves "1:2" as the port
        // text, which then fails as InvalidPort.
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                port_colon = i;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, port_colon);
        if (host_text.empty() && (special && scheme != "file")) return std::unexpected(UrlError::MissingHost);
        // A non-special URL may have an empty host, but not together with credentials or a port
        // colon.
        if (host_text.empty() && (!credentials.empty() || port_colon != std::string_view::npos)) {
            return std::unexpected(UrlError::MissingHost);
        }
        std::string host;
        if (!host_text.empty()) {
            auto parsed_host = parse_host(host_text, special);
            if (!parsed_host) return std::unexpected(parsed_host.error());
            host = std::move(*parsed_host);
        }
        if (port_colon != std::string_view::npos) {
            const std::string_view digits = authority.substr(port_colon + 1);
            std::uint32_t value = 0;
            for (char c : digits) {
                if (!is_digit(c)) return std::unexpected(UrlError::InvalidPort);
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                // Tested after each digit, so value stays below 655360 and cannot overflow however
                // many digits come. Leading zeros are accepted: "0080" is 80.
                if (value > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            // An empty port, as in "host:", counts as none. A scheme without a default gives an
            // empty optional, which is unequal to every value, so its port is kept.
            if (!digits.empty() && value != default_port(scheme))
                parsed->port = static_cast<std::uint16_t>(value);
        }
        parsed->text += "//" + credentials;
        // Kept as offsets, not views, since later appends may move the string's buffer.
        parsed->host_begin = parsed->text.size();
        parsed->text += host;
        parsed->host_end = parsed->text.size();
        parsed->has_host = true;
        if (parsed->port) parsed->text += fmt::format(":{}", *parsed->port);
    }

    // After an authority, rest is either empty or begins with a slash, so a non-special URL that
    // ends at its host gets no path at all.
    if (special || (!rest.empty() && rest.front() == '/')) {
        // A path of segments; a special URL's path is never empty.
        const bool slash = !rest.empty() && is_slash(rest.front());
        if (slash) rest.remove_prefix(1);
        std::vector<std::string> segments;
        if (special || slash) segments = path_segments(rest, special);
        if (!has_authority && segments.size() > 1 && segments.front().empty()) parsed->text += "/.";
        for (const auto& segment : segments) parsed->text += "/" + segment;
    } else if (!has_authority) {
        append_encoded(parsed->text, rest, EncodeSet::C0);  // an opaque path
    }
    if (query) parsed->text += "?" + *query;
    if (fragment) parsed->text += "#" + *fragment;
    return Url(std::move(parsed));
}

}  // namespace qm::transport
