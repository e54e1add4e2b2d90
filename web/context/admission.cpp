/*
 * Decides whether one call from the page may go ahead. admit_call tests the command name, then the
 * window label, then the page's URL through is_app_origin_url, and the first test that fails
 * supplies the sentence. Nothing is stored between calls, so each decision rests on its arguments
 * and the constants in the header alone.
 */
#include "web/context/admission.hpp"

#include <algorithm>

namespace qm::web {
namespace {

// The length test must come first, because std::equal takes its length from `a` and would
// otherwise read past a shorter `b`.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool is_app_origin_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !equals_ascii_nocase(url.substr(0, colon), kAppScheme))
        return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#"; within it, "@" (user or password) and ":" (a port,
    // even an empty one) are refused, and what is left must be the app host.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find_first_of("@:") != std::string_view::npos) return false;
    return equals_ascii_nocase(authority, kAppHost);
}

std::expected<void, std::string> admit_call(std::string_view name, std::string_view label,
                                            const std::optional<std::string>& url) {
    const std::string command(name);
    if (std::find(kMainCalls.begin(), kMainCalls.end(), name) == kMainCalls.end()) {
        return std::unexpected("command " + command + " is not allowed");
    }
    if (label != kMainWindowLabel) {
        return std::unexpected("command " + command + " is not allowed from window " + std::string(label));
    }
    if (!url || !is_app_origin_url(*url)) {
        return std::unexpected("command " + command + " is not allowed from this page");
    }
    return {};
}

}  // namespace qm::web
