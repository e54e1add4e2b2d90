/*
 * Deletes firewall rules through an interface that removes by name, so it must first prove that a
 * name belongs to this executable alone. `remove_firewall_rules` checks the token, scans, sorts
 * the names of its own rules into removable and shared, removes the former and scans again to see
 * the result. Paths and shared names are compared through `folded`, so a difference in case never
 * makes two of them distinct. Between calls only the locale object that `folded` creates once is
 * kept.
 */
#include "app/firewall_removal.hpp"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "sys/folder_access.hpp"

namespace qm::app {

namespace {

// The text lower-cased character by character; bytes that are not UTF-8 stay as they are.
std::wstring folded(std::string_view text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::wstring out;
    std::mbstate_t state{};
    const char* at = text.data();
    std::size_t left = text.size();
    // `uselocale` switches the calling thread only; the previous locale must be put back before
    // returning, or later code on this thread would run under this one.
    const locale_t previous = utf8 != nullptr ? ::uselocale(utf8) : nullptr;
    while (left > 0) {
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, at, left, &state);
        // Invalid, cut-off and NUL input each use up one byte, so the loop always advances. Byte
        // 0xFF becomes 0xDCFF, a surrogate that valid UTF-8 never encodes, so a raw byte cannot
        // equal a real character.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
            out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(*at)));  // a lone byte
            // After a failed or partial read the state may hold half a character, which would
            // spoil the next byte.
            state = {};
            ++at;
            --left;
            continue;
        }
        out.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wide))));
        at += used;
        left -= used;
    }
    if (previous != nullptr) ::uselocale(previous);
    return out;
}

std::string_view without_long_prefix(std::string_view path) {
    constexpr std::string_view prefix = "\\\\?\\";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

bool same_name(std::string_view a, std::string_view b) {
    return folded(a) == folded(b);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

FileIdentityToken file_identity_token(std::uint64_t device, std::uint64_t inode) {
    FileIdentityToken token{};
    // Device 0x0801 puts 0x08 in byte 6 and 0x01 in byte 7.
    for (int i = 0; i < 8; ++i)
        token[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(device >> (56 - 8 * i));
    // Bytes 8 to 15 are the inode's upper half, which a 64-bit inode leaves zero.
    for (int i = 0; i < 8; ++i)
        token[static_cast<std::size_t>(16 + i)] = static_cast<std::uint8_t>(inode >> (56 - 8 * i));
    return token;
}

std::optional<FileIdentityToken> running_executable_token() {
    auto id = sys::file_id_of_path("/proc/self/exe");
    if (!id) return std::nullopt;
    return file_identity_token(id->device, id->inode);
}

bool same_program_path(std::string_view a, std::string_view b) {
    return same_name(without_long_prefix(a), without_long_prefix(b));
}

bool is_own_rule(const FirewallRule& rule, std::string_view executable) {
    return rule.application && !rule.not_inbound && !rule.not_allow &&
           same_program_path(*rule.application, executable);
}

int remove_firewall_rules(const FileIdentityToken& token, const std::optional<FileIdentityToken>& running,
                          std::string_view executable, FirewallRuleSource& rules) {
    if (!running || *running != token) return 3;
    auto scanned = rules.scan();
    if (!scanned || scanned->size() > kMaxScannedRules) return 2;

    std::vector<const FirewallRule*> own;
    for (const auto& rule : *scanned) {
        if (is_own_rule(rule, executable)) own.push_back(&rule);
    }
    // Counts rules, not names: 17 own rules under one name end here too, before anything is
    // removed.
    if (own.size() > kMaxOwnRules) return 2;
    std::vector<std::string> removable;
    std::vector<std::string> shared_names;
    for (const FirewallRule* rule : own) {
        if (contains(removable, rule->name) || contains(shared_names, rule->name)) continue;
        // An outbound or blocking rule for this same executable also counts as another rule and
        // makes the name shared.
        const bool shared = std::any_of(scanned->begin(), scanned->end(), [&](const FirewallRule& other) {
            return !is_own_rule(other, executable) && same_name(other.name, rule->name);
        });
        (shared ? shared_names : removable).push_back(rule->name);
    }
    if (removable.empty()) return 1;

    bool failed = false;
    // `remove` stands left of `||` so that a failure does not skip the remaining names.
    for (const auto& name : removable) failed = !rules.remove(name) || failed;
    auto after = rules.scan();
    if (!after || after->size() > kMaxScannedRules) return 2;
    for (const auto& rule : *after) {
        if (!is_own_rule(rule, executable)) continue;
        // Own rules left under shared names are expected and do not count as a failure.
        failed = failed || std::any_of(removable.begin(), removable.end(),
                                       [&](const std::string& name) { return same_name(name, rule.name); });
    }
    return failed ? 2 : 0;
}

}  // namespace qm::app
