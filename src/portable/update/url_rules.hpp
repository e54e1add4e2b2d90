#pragma once
// Where the updater may fetch from: the rules on a URL, on a redirect's raw Location, and the resolution of
// a Location against the current URL.
//
// `check_update_url`, in this order (the first broken rule is the refusal): scheme "https" (Scheme); no
// user name or password (UserInfo); no explicit port but 443 or the configuration's allowed port (Port); no
// fragment (Fragment); a domain name, not an IPv4 or IPv6 literal (IpLiteral; no host: Host); no label
// beginning "xn--" and no final dot (Host); the lower-cased host one of the three allowed hosts, byte for
// byte (Host); a path that is not suspicious (Traversal); on the source host, a path beginning (ASCII case
// ignored) with "/<repository>/releases/" (Path).
//
// `check_location_text`: a Location header's raw bytes: over 4096 bytes LocationTooLong; empty, not UTF-8,
// a backslash, a control, a space, U+007F..U+009F or Unicode white space: BadLocation; then the raw path
// (before resolution) suspicious: Traversal.
//
// `path_is_suspicious`: "//" anywhere, a segment "." or "..", or "%2e", "%2f", "%5c" in any letter case.

#include <expected>
#include <string>
#include <string_view>

#include "portable/update/update_error.hpp"
#include "portable/update/updater_config.hpp"

namespace qm::portable::update {

inline constexpr std::size_t kLocationLimit = 4096;

bool path_is_suspicious(std::string_view path);
std::expected<void, RedirectRefusal> check_update_url(std::string_view url, const UpdaterConfig& config);
// Whether `url` parses as an absolute URL at all (a start URL that does not is UnexpectedLocation).
bool parses_as_absolute_url(std::string_view url);
std::expected<void, RedirectRefusal> check_location_text(std::string_view location);
// `location` joined to `base` by the standard rules. Errors: BadLocation.
std::expected<std::string, RedirectRefusal> resolve_location(std::string_view base,
                                                             std::string_view location);

}  // namespace qm::portable::update
