#include "portable/diagnostics/redactor.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "portable/diagnostics/ipv6_text.hpp"
#include "portable/diagnostics/text_classes.hpp"
#include "proto/utf8.hpp"

namespace qm::portable::diagnostics {
namespace {

constexpr std::string_view kLinkScheme = "quillmere://";
constexpr std::string_view kFragmentPlaceholderBody = "<fragment>";
constexpr std::string_view kProfilePlaceholder = "%USERPROFILE%";
constexpr std::string_view kUserPlaceholder = "<user>";
constexpr std::string_view kEmailPlaceholder = "<email>";
constexpr std::array<std::string_view, 9> kClassNames{"user", "ip",   "ipv4", "ipv6", "hex",
                                                      "b64",  "link", "path", "email"};
constexpr std::size_t kMinHexRun = 32;
constexpr std::size_t kMinB64Run = 40;
constexpr std::size_t kMaxTrimmedRun = 53;
constexpr std::size_t kColonStarts = 8;

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ipv6_char(char c) noexcept {
    return is_hex(c) || c == ':' || c == '.' || c == '%';
}
bool is_ipv4_char(char c) noexcept {
    return is_digit(c) || c == '.';
}
bool is_b64_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '-' || c == '_';
}
bool is_local_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.';
}
bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folded(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

template <class InSet>
bool begins_run(std::string_view text, std::size_t pos, bool after_replacement, InSet in_set) noexcept {
    return pos == 0 || after_replacement || !in_set(text[pos - 1]);
}

template <class InSet>
std::size_t run_length(std::string_view text, std::size_t pos, InSet in_set) noexcept {
    std::size_t end = pos;
    while (end < text.size() && in_set(text[end])) ++end;
    return end - pos;
}

std::optional<TokenMatch> match_fragment(std::string_view text, std::size_t pos) noexcept {
    const auto next = utf8_char_at(text, pos + 1);
    if (next.length == 0 || is_unicode_whitespace(next.code_point)) return std::nullopt;
    const auto end = find_whitespace(text, pos + 1);
    if (text.substr(pos + 1, end - pos - 1) == kFragmentPlaceholderBody) return std::nullopt;
    return TokenMatch{Placeholder::Fragment, 0, end - pos};
}

std::optional<TokenMatch> match_ipv6_run(std::string_view text, std::size_t pos) noexcept {
    const auto run = text.substr(pos, run_length(text, pos, is_ipv6_char));
    auto found = find_ipv6_candidate(run, 0);
    std::size_t colons = 0;
    for (std::size_t i = 0; !found && i < run.size() && colons < kColonStarts; ++i) {
        if (run[i] != ':') continue;
        ++colons;
        found = find_ipv6_candidate(run, i + 1);
    }
    if (!found && run.size() <= kMaxTrimmedRun && std::count(run.begin(), run.end(), ':') >= 7) {
        found = trim_ipv6_run(run);
    }
    if (!found) return std::nullopt;
    return TokenMatch{Placeholder::Ipv6, found->keep, found->length};
}

std::optional<TokenMatch> match_ipv4(std::string_view text, std::size_t pos) noexcept {
    const auto run = text.substr(pos, run_length(text, pos, is_ipv4_char));
    const auto first = run.find_first_not_of('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = run.find_last_not_of('.');
    const auto rest = run.substr(first, last - first + 1);
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = rest.find('.', start);
        const auto part =
            rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
        if (++parts > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return TokenMatch{Placeholder::Ipv4, first, rest.size()};
}

std::optional<TokenMatch> match_hex_or_b64(std::string_view text, std::size_t pos, bool after) noexcept {
    const char c = text[pos];
    const std::size_t hex_len =
        is_hex(c) && begins_run(text, pos, after, is_hex) ? run_length(text, pos, is_hex) : 0;
    if (is_b64_char(c) && begins_run(text, pos, after, is_b64_char)) {
        const auto b64_len = run_length(text, pos, is_b64_char);
        if (b64_len >= kMinB64Run && b64_len > hex_len) {
            std::size_t padding = 0;
            while (padding < 2 && pos + b64_len + padding < text.size() &&
                   text[pos + b64_len + padding] == '=') {
                ++padding;
            }
            return TokenMatch{Placeholder::B64, 0, b64_len + padding};
        }
    }
    if (hex_len >= kMinHexRun) return TokenMatch{Placeholder::Hex, 0, hex_len};
    return std::nullopt;
}

// The bytes of the home folder's path at `pos`, separators matched as runs of "/" or "\".
std::size_t match_profile(std::string_view profile, std::string_view text, std::size_t pos) noexcept {
    std::size_t i = 0, j = pos;
    while (i < profile.size()) {
        if (is_separator(profile[i])) {
            while (i < profile.size() && is_separator(profile[i])) ++i;
            if (j >= text.size() || !is_separator(text[j])) return 0;
            while (j < text.size() && is_separator(text[j])) ++j;
            continue;
        }
        if (j >= text.size() || fold(profile[i]) != fold(text[j])) return 0;
        ++i, ++j;
    }
    if (j < text.size()) {
        const auto next = utf8_char_at(text, j);
        if (is_word_char(next.code_point) || next.code_point == '-' || next.code_point == '.') return 0;
    }
    return j - pos;
}

std::size_t match_user_name(std::string_view name, std::string_view text, std::size_t pos) noexcept {
    if (text.size() - pos < name.size() || !equal_folded(text.substr(pos, name.size()), name)) return 0;
    const auto end = pos + name.size();
    const auto before = utf8_char_before(text, pos);
    const auto after = utf8_char_at(text, end);
    if (is_word_char(before.code_point) || is_word_char(after.code_point)) return 0;
    if (before.code_point == '<' && after.code_point == '>') {
        for (auto class_name : kClassNames) {
            if (equal_folded(name, class_name)) return 0;
        }
    }
    return name.size();
}

std::size_t match_email(std::string_view text, std::size_t pos, bool at_last_end) noexcept {
    if (!is_local_char(text[pos]) || !begins_run(text, pos, at_last_end, is_local_char)) return 0;
    const auto local = run_length(text, pos, is_local_char);
    const auto at = pos + local;
    if (at >= text.size() || text[at] != '@') return 0;
    auto domain = text.substr(at + 1, run_length(text, at + 1, is_domain_char));
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.find('.') == std::string_view::npos) return 0;
    if (domain.front() == '.' || domain.find("..") != std::string_view::npos) return 0;
    return local + 1 + domain.size();
}

std::optional<std::string> usable(const char* value) {
    if (value == nullptr || *value == '\0' || !proto::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::size_t code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_char_at(text, pos).length) ++count;
    return count;
}

}  // namespace

std::string_view placeholder_text(Placeholder placeholder) noexcept {
    switch (placeholder) {
        case Placeholder::Link:
            return "<link>";
        case Placeholder::Fragment:
            return "#<fragment>";
        case Placeholder::Ipv6:
            return "<ipv6>";
        case Placeholder::Ipv4:
            return "<ipv4>";
        case Placeholder::B64:
            return "<b64>";
        case Placeholder::Hex:
            return "<hex>";
    }
    return "";
}

std::optional<TokenMatch> redact_tokens(std::string_view text, std::size_t pos,
                                        bool after_replacement) noexcept {
    if (pos >= text.size()) return std::nullopt;
    if (text.size() - pos >= kLinkScheme.size() &&
        equal_folded(text.substr(pos, kLinkScheme.size()), kLinkScheme)) {
        return TokenMatch{Placeholder::Link, 0, find_whitespace(text, pos + kLinkScheme.size()) - pos};
    }
    const char c = text[pos];
    if (c == '#') return match_fragment(text, pos);
    if (c == '[') {
        const auto run = text.substr(pos + 1, run_length(text, pos + 1, is_ipv6_char));
        const auto close = pos + 1 + run.size();
        if (close < text.size() && text[close] == ']' && is_ipv6_text(run)) {
            return TokenMatch{Placeholder::Ipv6, 0, run.size() + 2};
        }
        return std::nullopt;  // "[" starts no other token
    }
    if (is_ipv6_char(c) && begins_run(text, pos, after_replacement, is_ipv6_char)) {
        if (auto found = match_ipv6_run(text, pos)) return found;
    }
    if (is_ipv4_char(c) && begins_run(text, pos, after_replacement, is_ipv4_char)) {
        if (auto found = match_ipv4(text, pos)) return found;
    }
    return match_hex_or_b64(text, pos, after_replacement);
}

Redactor::Redactor(std::optional<std::string> user_profile, std::optional<std::string> user_name)
    : user_profile_(std::move(user_profile)), user_name_(std::move(user_name)) {
    if (user_profile_ && (user_profile_->empty() || !proto::is_valid_utf8(*user_profile_)))
        user_profile_.reset();
    if (user_name_ && (user_name_->empty() || !proto::is_valid_utf8(*user_name_))) user_name_.reset();
}

Redactor load_redaction_user_names() {
    auto name = usable(std::getenv("USER"));
    if (!name) name = usable(std::getenv("LOGNAME"));
    return Redactor(usable(std::getenv("HOME")), std::move(name));
}

std::string redact_text(const Redactor& redactor, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string_view profile;
    if (const auto& p = redactor.user_profile()) {
        profile = *p;
        while (!profile.empty() && is_separator(profile.back())) profile.remove_suffix(1);
    }
    std::string_view name;
    if (const auto& n = redactor.user_name(); n && code_points(*n) >= 3) name = *n;

    std::size_t pos = 0, last_end = 0;
    while (pos < text.size()) {
        if (auto token = redact_tokens(text, pos, pos == last_end)) {
            out.append(text.substr(pos, token->keep));
            out.append(placeholder_text(token->placeholder));
            pos += token->keep + token->length;
            last_end = pos;
            continue;
        }
        std::size_t matched = 0;
        std::string_view placeholder;
        if (!profile.empty() && (matched = match_profile(profile, text, pos)) != 0) {
            placeholder = kProfilePlaceholder;
        } else if (!name.empty() && (matched = match_user_name(name, text, pos)) != 0) {
            placeholder = kUserPlaceholder;
        } else if ((matched = match_email(text, pos, pos == last_end)) != 0) {
            placeholder = kEmailPlaceholder;
        }
        if (matched != 0) {
            out.append(placeholder);
            pos += matched;
            last_end = pos;
            continue;
        }
        const auto length = utf8_char_at(text, pos).length;
        out.append(text.substr(pos, length));
        pos += length;
    }
    return out;
}

std::optional<TokenMatch> find_token_residue(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_char_at(text, pos).length) {
        if (auto found = redact_tokens(text, pos, pos == 0)) return found;
    }
    return std::nullopt;
}

}  // namespace qm::portable::diagnostics
