/*
 * Decides which URLs and redirect targets the updater accepts, leaning on libcurl's URL parser for
 * the pieces and on its own checks for the rules. A redirect takes three steps that belong
 * together: the raw Location text is judged, then joined to the current URL, then the joined URL
 * is checked against the configuration. The raw step has to come first, because joining can
 * rewrite the path and so hide what was sent. No function here keeps state between calls.
 */
#include "portable/update/url_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace qm::portable::update {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Paths exactly as written: no dot segments removed, nothing decoded or encoded.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// Gives an empty handle when the text does not parse. No flag lets curl guess a scheme, so
// "host/path" fails here, while an unsupported scheme still parses and can be refused later as
// Scheme, not as BadLocation.
UrlHandle parse(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) return nullptr;
    const std::string copy(text);
    // curl reads up to the first NUL, so without this test only the front of the text would be
    // judged.
    if (copy.find('\0') != std::string::npos) return nullptr;
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) return nullptr;
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

// Changes only A-Z and ignores the locale, so every other byte, UTF-8 included, stays as it was.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });
    return out;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An IPv4 form as a URL parser would read it: a dotted quad, or any host whose last label is a number.
bool looks_like_ipv4(std::string_view host) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1) return true;
    std::string_view label = host;
    // A final dot does not hide a number: "1.2.3.4." leaves the label "4" and counts as IPv4. So
    // do "127.1", by its last label "1", and "0x7f", by the hexadecimal test below; "v4.example"
    // does not.
    if (!label.empty() && label.back() == '.') label.remove_suffix(1);
    if (const auto dot = label.rfind('.'); dot != std::string_view::npos) label = label.substr(dot + 1);
    if (label.empty()) return false;
    if (std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
        return std::all_of(label.begin() + 2, label.end(), is_hex_digit);
    return false;
}

bool is_unicode_white_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The raw path of a Location, before resolution (see the header).
std::string_view raw_location_path(std::string_view location) {
    std::string_view rest = location.substr(0, location.find_first_of("?#"));
    const auto skip_authority = [](std::string_view after) {
        const auto slash = after.find('/');
        return slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
    };
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos && scheme_end != 0) {
        const auto scheme = rest.substr(0, scheme_end);
        const bool scheme_like = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        });
        if (scheme_like) return skip_authority(rest.substr(scheme_end + 3));
    }
    if (rest.starts_with("//")) return skip_authority(rest.substr(2));
    return rest;
}

}  // namespace

bool path_is_suspicious(std::string_view path) {
    if (path.find("//") != std::string_view::npos) return true;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Whole segments are compared, so "/a/../b" is caught but "/a..b" passes. The last segment
        // is tested before the loop ends, which catches "/a/..".
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const auto lower = ascii_lower(path);
    return lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
           lower.find("%5c") != std::string::npos;
}

bool parses_as_absolute_url(std::string_view url) {
    return parse(url) != nullptr;
}

std::expected<void, RedirectRefusal> check_update_url(std::string_view text, const UpdaterConfig& config) {
    auto url = parse(text);
    if (!url) return std::unexpected(RedirectRefusal::BadLocation);
    if (part(url.get(), CURLUPART_SCHEME) != "https") return std::unexpected(RedirectRefusal::Scheme);
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD))
        return std::unexpected(RedirectRefusal::UserInfo);
    // A port other than 443 passes only if it equals the configured one; with none configured it
    // is refused.
    if (auto port = part(url.get(), CURLUPART_PORT); port && *port != "443") {
        if (!config.allowed_port || *port != std::to_string(*config.allowed_port))
            return std::unexpected(RedirectRefusal::Port);
    }
    if (part(url.get(), CURLUPART_FRAGMENT)) return std::unexpected(RedirectRefusal::Fragment);
    const auto host_part = part(url.get(), CURLUPART_HOST);
    if (!host_part || host_part->empty()) return std::unexpected(RedirectRefusal::Host);
    const auto host = ascii_lower(*host_part);
    // Tested before the final dot, so "1.2.3.4." is refused as IpLiteral, not as Host.
    if (host.front() == '[' || looks_like_ipv4(host)) return std::unexpected(RedirectRefusal::IpLiteral);
    if (host.back() == '.') return std::unexpected(RedirectRefusal::Host);
    for (std::size_t start = 0;;) {
        // Looks at the start of each label, so "a.xn--b.c" is refused as well as "xn--b.c".
        if (host.compare(start, 4, "xn--") == 0) return std::unexpected(RedirectRefusal::Host);
        const auto dot = host.find('.', start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (std::find(config.allowed_hosts.begin(), config.allowed_hosts.end(), host) ==
        config.allowed_hosts.end())
        return std::unexpected(RedirectRefusal::Host);
    const auto path = part(url.get(), CURLUPART_PATH).value_or("/");
    // Must precede the prefix test: "/owner/repo/releases/../../x" begins with the right prefix
    // yet leads elsewhere.
    if (path_is_suspicious(path)) return std::unexpected(RedirectRefusal::Traversal);
    if (host == config.allowed_hosts[0]) {
        // For the repository "owner/repo" the prefix is "/owner/repo/releases/". Its closing slash
        // keeps out a longer name such as "/owner/repo/releases-old/". The other allowed hosts
        // have no path rule beyond the one above.
        const auto prefix = ascii_lower("/" + config.repository_path + "/releases/");
        if (!ascii_lower(path).starts_with(prefix)) return std::unexpected(RedirectRefusal::Path);
    }
    return {};
}

std::expected<void, RedirectRefusal> check_location_text(std::string_view location) {
    if (location.size() > kLocationLimit) return std::unexpected(RedirectRefusal::LocationTooLong);
    if (location.empty()) return std::unexpected(RedirectRefusal::BadLocation);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(location.data());
    // The limit checked above keeps the length well inside 32 bits.
    const auto length = static_cast<std::int32_t>(location.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c;
        // Moves `at` past one code point and sets `c` negative for ill-formed UTF-8, which the
        // next test refuses.
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || c == '\\' || c < 0x21 || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c))
            return std::unexpected(RedirectRefusal::BadLocation);
    }
    if (path_is_suspicious(raw_location_path(location))) return std::unexpected(RedirectRefusal::Traversal);
    return {};
}

std::expected<std::string, RedirectRefusal> resolve_location(std::string_view base,
                                                             std::string_view location) {
    auto url = parse(base);
    if (!url) return std::unexpected(RedirectRefusal::BadLocation);
    const std::string copy(location);
    // Setting a URL on a handle that already holds one makes curl resolve the new text against it.
    // The result still has to pass check_update_url, since a Location may name another host.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK)
        return std::unexpected(RedirectRefusal::BadLocation);
    auto joined = part(url.get(), CURLUPART_URL);
    if (!joined) return std::unexpected(RedirectRefusal::BadLocation);
    return *joined;
}

}  // namespace qm::portable::update
