/*
 * Replaces links, fragments, network addresses, long hexadecimal or base64 runs, the user's home
 * path and name, and e-mail addresses by fixed placeholders. A single scan goes from left to
 * right. At each position the token rules are tried first, then the home path, the name and the
 * e-mail rule, and the scan continues after whatever matched. Two filters, one for whole words and
 * one for single bytes, skip places where no rule could match, so a change to a rule must be
 * carried into both. The residue search repeats the scan with the token rules alone and reports
 * the first token it meets.
 */
#include "portable/diagnostics/redactor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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
// An address of at most 45 bytes plus four dropped digits at each end makes 53. A longer run is
// not trimmed.
constexpr std::size_t kMaxTrimmedRun = 53;
constexpr std::size_t kColonStarts = 8;

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ipv6_char(char c) noexcept {
    return is_hex(c) || c == ':' || c == '.' || c == '%';
}
constexpr bool is_ipv4_char(char c) noexcept {
    return is_digit(c) || c == '.';
}
constexpr bool is_b64_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '-' || c == '_';
}
constexpr bool is_local_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.';
}
bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

// The sets a byte belongs to, for the quick test of whether anything can start at a position.
enum : std::uint8_t { kIpv6Set = 1, kIpv4Set = 2, kHexSet = 4, kB64Set = 8, kLocalSet = 16 };
// One byte can belong to several sets: "a" is in all but the IPv4 set, while "@" is in none. The
// table must agree with the predicates the rules use, or could_start would pass over real starts.
constexpr std::array<std::uint8_t, 256> kByteSets = [] {
    std::array<std::uint8_t, 256> sets{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        sets[b] = static_cast<std::uint8_t>(
            (is_ipv6_char(c) ? kIpv6Set : 0) | (is_ipv4_char(c) ? kIpv4Set : 0) | (is_hex(c) ? kHexSet : 0) |
            (is_b64_char(c) ? kB64Set : 0) | (is_local_char(c) ? kLocalSet : 0));
    }
    return sets;
}();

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

// A run counts only from its first byte, so the middle of a long word is not tried again at each
// position. Right after a replacement the previous byte is gone from the output, so the rest of
// the run counts as a new one.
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
    // A "#" at the end of the text or before whitespace is ordinary text.
    if (next.length == 0 || is_unicode_whitespace(next.code_point)) return std::nullopt;
    const auto end = find_whitespace(text, pos + 1);
    // The placeholder's own text is left alone, so redacted text can be scanned again without
    // reporting it. The whole rest of the word must be equal, so "#<fragment>x" is still a
    // fragment.
    if (text.substr(pos + 1, end - pos - 1) == kFragmentPlaceholderBody) return std::nullopt;
    return TokenMatch{Placeholder::Fragment, 0, end - pos};
}

std::optional<TokenMatch> match_ipv6_run(std::string_view text, std::size_t pos) noexcept {
    std::size_t end = pos, colons = 0;
    for (; end < text.size() && is_ipv6_char(text[end]); ++end) colons += text[end] == ':';
    // Every address holds two colons: a run with fewer has no candidate from any start and no trim.
    if (colons < 2) return std::nullopt;
    const auto run = text.substr(pos, end - pos);
    auto found = find_ipv6_candidate(run, 0);
    std::size_t starts = 0;
    // A run may begin with a colon that belongs to the text before it. In "peer:fe80::1" the run
    // is ":fe80::1", which fails as a whole, and the start after its first colon gives "fe80::1"
    // with one byte kept. The limit on starts bounds the work on a run full of colons.
    for (std::size_t i = 0; !found && i < run.size() && starts < kColonStarts; ++i) {
        if (run[i] != ':') continue;
        ++starts;
        found = find_ipv6_candidate(run, i + 1);
    }
    // Trimming is the last resort, for hexadecimal digits stuck to either end. An address written
    // without "::" has seven colons, and trimming removes none of them.
    if (!found && run.size() <= kMaxTrimmedRun && colons >= 7) {
        found = trim_ipv6_run(run);
    }
    if (!found) return std::nullopt;
    return TokenMatch{Placeholder::Ipv6, found->keep, found->length};
}

std::optional<TokenMatch> match_ipv4(std::string_view text, std::size_t pos) noexcept {
    std::size_t end = pos, dots = 0;
    for (; end < text.size() && is_ipv4_char(text[end]); ++end) dots += text[end] == '.';
    if (dots < 3) return std::nullopt;  // four parts need three dots
    const auto run = text.substr(pos, end - pos);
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
        // At most three digits keep `value` at 999 or less. Unlike the dotted ending of an IPv6
        // address, leading zeros are accepted here.
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
        // A fifth part rejects the whole run, so "1.2.3.4.5" is not replaced in part.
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
        // Every hexadecimal digit is also a base64 character, so 64 such digits give both lengths
        // as 64. The strict comparison then leaves the run to the hexadecimal rule, and base64
        // wins only when its run reaches further.
        if (b64_len >= kMinB64Run && b64_len > hex_len) {
            std::size_t padding = 0;
            // At most two "=" are taken as padding, and they do not count towards the minimum of
            // 40.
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
    // The profile must not be empty and `pos` must lie inside the text, since both first bytes are
    // read here. This test rejects most positions before the loop.
    if (is_separator(profile[0]) ? !is_separator(text[pos]) : fold(profile[0]) != fold(text[pos])) return 0;
    std::size_t i = 0, j = pos;
    while (i < profile.size()) {
        // A run of separators in the profile matches a run of any length and either kind in the
        // text, so "/home/ann" also matches "\home\\ann".
        if (is_separator(profile[i])) {
            while (i < profile.size() && is_separator(profile[i])) ++i;
            if (j >= text.size() || !is_separator(text[j])) return 0;
            while (j < text.size() && is_separator(text[j])) ++j;
            continue;
        }
        if (j >= text.size() || fold(profile[i]) != fold(text[j])) return 0;
        ++i, ++j;
    }
    // The match must end where the folder's name ends. "/home/ann" is not found in "/home/anna",
    // "/home/ann-old" or "/home/ann.bak", but it is in "/home/ann/x", where "/x" stays.
    if (j < text.size()) {
        const auto next = utf8_char_at(text, j);
        if (is_word_char(next.code_point) || next.code_point == '-' || next.code_point == '.') return 0;
    }
    return j - pos;
}

std::size_t match_user_name(std::string_view name, std::string_view text, std::size_t pos) noexcept {
    // The length is tested before the substring is taken, so a name longer than the rest of the
    // text is no match.
    if (fold(text[pos]) != fold(name[0]) || text.size() - pos < name.size() ||
        !equal_folded(text.substr(pos, name.size()), name)) {
        return 0;
    }
    const auto end = pos + name.size();
    const auto before = utf8_char_before(text, pos);
    const auto after = utf8_char_at(text, end);
    // Only whole words count, so the name "ann" leaves "annex" alone.
    if (is_word_char(before.code_point) || is_word_char(after.code_point)) return 0;
    // When the user's name equals a placeholder's word, such as "link", a "<link>" already in the
    // text keeps its meaning.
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
    // Trailing dots are taken off so that a sentence's full stop stays in the text. An empty
    // domain has no dot and returns at the next test, before front() is called.
    auto domain = text.substr(at + 1, run_length(text, at + 1, is_domain_char));
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.find('.') == std::string_view::npos) return 0;
    if (domain.front() == '.' || domain.find("..") != std::string_view::npos) return 0;
    return local + 1 + domain.size();
}

// False only where no rule can match at `pos` (which is neither 0 nor right after a replacement): the byte
// starts no link, fragment or bracket, begins no run of any set, and is not the first byte of the profile
// or the user name.
bool could_start(std::string_view text, std::size_t pos, std::string_view profile,
                 std::string_view name) noexcept {
    const char c = text[pos];
    if (c == 'q' || c == 'Q' || c == '#' || c == '[') return true;
    const auto sets = kByteSets[static_cast<unsigned char>(c)];
    // A bit that this byte has and the previous one lacks means that a run of that set begins
    // here. In "x1" the digit adds the IPv6, IPv4 and hexadecimal sets, so it is tried, while the
    // "y" of "xy" adds nothing. The lookup reads the byte before `pos`, which is why `pos` must
    // not be 0.
    if ((sets & ~kByteSets[static_cast<unsigned char>(text[pos - 1])]) != 0) return true;
    if (!profile.empty() && (is_separator(profile[0]) ? is_separator(c) : fold(profile[0]) == fold(c)))
        return true;
    return !name.empty() && fold(name[0]) == fold(c);
}

bool is_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Every token lies inside one word (a run of bytes other than ASCII whitespace) when the user's texts hold
// no ASCII whitespace, and a word shorter than 32 bytes can hold one only if it has a byte that some rule
// needs: ":" (IPv6), "." (IPv4), "@", "#", "[", "q" or "Q", or the first byte of the profile or the name.
// Nothing of the user's texts: no word can be passed over whole.
using WordTriggers = std::array<bool, 256>;
std::optional<WordTriggers> bytes_that_may_start_a_word_token(std::string_view profile,
                                                              std::string_view name) {
    if (std::any_of(profile.begin(), profile.end(), is_ascii_space) ||
        std::any_of(name.begin(), name.end(), is_ascii_space)) {
        return std::nullopt;
    }
    WordTriggers triggers{};
    // A new token rule that can match in a word shorter than 32 bytes needs one of its required
    // bytes in this list, and in the list of find_token_residue too.
    for (unsigned char c : std::string_view(":.@#[qQ")) triggers[c] = true;
    auto add_first = [&](std::string_view text) {
        if (text.empty()) return;
        // match_profile takes either separator for the other, so both must stop the skipping.
        if (is_separator(text[0])) {
            triggers['/'] = triggers['\\'] = true;
            return;
        }
        const auto lower = static_cast<unsigned char>(fold(text[0]));
        // Letters are matched without regard to ASCII case, so both forms are set.
        triggers[lower] = true;
        if (lower >= 'a' && lower <= 'z') triggers[lower - 'a' + 'A'] = true;
    };
    add_first(profile);
    add_first(name);
    return triggers;
}

// The end of the word at `pos` when no token can start in it, else 0.
std::size_t end_of_plain_word(std::string_view text, std::size_t pos, const WordTriggers& triggers) noexcept {
    constexpr std::size_t kShortestLongRun = std::min(kMinHexRun, kMinB64Run);
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) {
        // The sum counts the current byte, so a word of 31 bytes can be passed over and one of 32
        // cannot. The caller starts on a byte that is not whitespace, so a real end is above `pos`
        // and never looks like the 0 for "examine this word".
        if (triggers[static_cast<unsigned char>(text[end])] || end - pos + 1 >= kShortestLongRun) return 0;
        ++end;
    }
    return end;
}

std::optional<std::string> usable(const char* value) {
    // A missing, empty or badly encoded variable is treated as absent, and its rule is then
    // switched off.
    if (value == nullptr || *value == '\0' || !proto::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::size_t code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_char_at(text, pos).length) ++count;
    return count;
}

}  // namespace

// The fragment's text includes the "#", because its match covers that byte as well.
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
    // The link test comes first because "q" is also a base64 character. Everything up to the next
    // whitespace goes with the link, whatever it contains.
    if (fold(text[pos]) == 'q' && text.size() - pos >= kLinkScheme.size() &&
        equal_folded(text.substr(pos, kLinkScheme.size()), kLinkScheme)) {
        return TokenMatch{Placeholder::Link, 0, find_whitespace(text, pos + kLinkScheme.size()) - pos};
    }
    const char c = text[pos];
    if (c == '#') return match_fragment(text, pos);
    if (c == '[') {
        const auto run = text.substr(pos + 1, run_length(text, pos + 1, is_ipv6_char));
        const auto close = pos + 1 + run.size();
        if (close < text.size() && text[close] == ']' && is_ipv6_text(run)) {
            // The brackets are replaced together with the address. "[::1]:80" has a run of 3
            // bytes, so 5 are covered and the text becomes "<ipv6>:80".
            return TokenMatch{Placeholder::Ipv6, 0, run.size() + 2};
        }
        return std::nullopt;  // "[" starts no other token
    }
    // IPv6 is tried before IPv4 because an address may end in dotted form, which the IPv4 rule
    // would otherwise take alone. A plain dotted address also begins an IPv6 run, fails there for
    // lack of colons and goes on to the next test.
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
    // After construction each text is either absent or non-empty valid UTF-8, and the matchers
    // rely on this when they read its first byte.
    if (user_profile_ && (user_profile_->empty() || !proto::is_valid_utf8(*user_profile_)))
        user_profile_.reset();
    if (user_name_ && (user_name_->empty() || !proto::is_valid_utf8(*user_name_))) user_name_.reset();
}

Redactor load_redaction_user_names() {
    // LOGNAME is asked only when USER gives nothing usable.
    auto name = usable(std::getenv("USER"));
    if (!name) name = usable(std::getenv("LOGNAME"));
    return Redactor(usable(std::getenv("HOME")), std::move(name));
}

std::string redact_text(const Redactor& redactor, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string_view profile;
    if (const auto& p = redactor.user_profile()) {
        // Without its trailing separators "/home/ann/" also matches where the text ends after
        // "ann". A home of "/" becomes empty, which switches the rule off.
        profile = *p;
        while (!profile.empty() && is_separator(profile.back())) profile.remove_suffix(1);
    }
    std::string_view name;
    // Names of one or two code points are ignored, since they would also match short ordinary
    // words.
    if (const auto& n = redactor.user_name(); n && code_points(*n) >= 3) name = *n;

    const auto word_triggers = bytes_that_may_start_a_word_token(profile, name);

    // With `last_end` at 0 the first position counts as following a replacement, so could_start is
    // not asked there and does not read before the text.
    std::size_t pos = 0, last_end = 0;
    std::size_t unchanged_from = 0;  // start of the bytes copied as they are, appended in one piece
    // This must run before `pos` moves past a match, because `pos` marks the end of the unchanged
    // bytes.
    auto flush_unchanged = [&] { out.append(text.substr(unchanged_from, pos - unchanged_from)); };
    while (pos < text.size()) {
        // The word test is made only at a word's first byte. After it has failed once, the rest of
        // the word goes through the test of single bytes.
        if (word_triggers && (pos == 0 || is_ascii_space(text[pos - 1])) && !is_ascii_space(text[pos])) {
            if (const auto end = end_of_plain_word(text, pos, *word_triggers)) {
                pos = end;
                continue;
            }
        }
        if (pos != last_end && !could_start(text, pos, profile, name)) {
            pos += utf8_char_at(text, pos).length;
            continue;
        }
        // Tokens go before the user's texts, so a run of forty or more base64 characters that
        // starts with the home path becomes "<b64>" as a whole.
        if (auto token = redact_tokens(text, pos, pos == last_end)) {
            flush_unchanged();
            // The kept bytes precede the token and are copied unchanged. For ":fe80::1" that
            // writes ":" and "<ipv6>", and `pos` advances by 1 + 7 bytes.
            out.append(text.substr(pos, token->keep));
            out.append(placeholder_text(token->placeholder));
            pos += token->keep + token->length;
            last_end = unchanged_from = pos;
            continue;
        }
        std::size_t matched = 0;
        std::string_view placeholder;
        // The home path is tried before the name because it usually contains the name.
        if (!profile.empty() && (matched = match_profile(profile, text, pos)) != 0) {
            placeholder = kProfilePlaceholder;
        } else if (!name.empty() && (matched = match_user_name(name, text, pos)) != 0) {
            placeholder = kUserPlaceholder;
        } else if ((matched = match_email(text, pos, pos == last_end)) != 0) {
            placeholder = kEmailPlaceholder;
        }
        if (matched != 0) {
            flush_unchanged();
            out.append(placeholder);
            pos += matched;
            // Setting both marks starts the next unchanged piece after the match and lets a new
            // run begin right there.
            last_end = unchanged_from = pos;
            continue;
        }
        // Moving by a whole character keeps later matches from starting inside a multi-byte one.
        pos += utf8_char_at(text, pos).length;
    }
    // The loop ends with `pos` at the text's size, so this adds the tail, or the whole text when
    // nothing matched.
    flush_unchanged();
    return out;
}

std::optional<TokenMatch> find_token_residue(std::string_view text) noexcept {
    // The same passes over words and bytes where nothing can start as in redact_text, for the token rules
    // alone.
    WordTriggers triggers{};
    // "@" is absent because e-mail addresses are not searched for here, and neither are the home
    // path and the name.
    for (unsigned char c : std::string_view(":.#[qQ")) triggers[c] = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if ((pos == 0 || is_ascii_space(text[pos - 1])) && !is_ascii_space(text[pos])) {
            if (const auto end = end_of_plain_word(text, pos, triggers)) {
                pos = end;
                continue;
            }
        }
        // Position 0 is tested first because could_start reads the byte before. The empty profile
        // and name switch off its last two tests.
        if (pos == 0 || could_start(text, pos, {}, {})) {
            if (auto found = redact_tokens(text, pos, pos == 0)) return found;
        }
        pos += utf8_char_at(text, pos).length;
    }
    return std::nullopt;
}

}  // namespace qm::portable::diagnostics
