#pragma once
// The firewall-rule removal mode (`--remove-firewall-rules <token>`): proves that the token names the very
// file that is running, then removes by name the inbound allow rules for this executable whose names no
// other rule shares, checks that they are gone and answers with an exit code. It writes nothing and shows
// nothing.
//
// Linux firewalls bind no rule to a program and Quillmere creates none, so the system's rule source
// (`NoFirewallRules`) is empty and a real run whose token holds ends with 1. The selection works over any
// rule source, so that it is the same rule wherever rules exist.
//
// Exit codes: 0 every removable name removed and none left; 1 nothing removable (no own rule, or every own
// rule's name is shared); 2 the scan failed, more than 16 own rules, or a removal failed or did not take;
// 3 the token does not name the running executable, or its identity cannot be read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_mode.hpp"

namespace qm::app {

inline constexpr std::size_t kMaxScannedRules = 99'999;
inline constexpr std::size_t kMaxOwnRules = 16;

struct FirewallRule {
    std::string name;
    std::optional<std::string> application;  // none: empty or unreadable
    bool not_inbound{false};
    bool not_allow{false};
};

class FirewallRuleSource {
  public:
    virtual ~FirewallRuleSource() = default;
    // Every rule in the firewall's order. Errors: the source's text.
    virtual std::expected<std::vector<FirewallRule>, std::string> scan() = 0;
    // Removes every rule of that name. Errors: the source's text.
    virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

// The Linux source: no rule names a program.
class NoFirewallRules final : public FirewallRuleSource {
  public:
    std::expected<std::vector<FirewallRule>, std::string> scan() override { return {}; }
    std::expected<void, std::string> remove(std::string_view) override { return {}; }
};

// The token of a file: its device as 8 bytes and its inode as 16 bytes, both big-endian.
FileIdentityToken file_identity_token(std::uint64_t device, std::uint64_t inode);
// The running program's own token (procfs `self/exe`, followed to the file itself); none when unreadable.
std::optional<FileIdentityToken> running_executable_token();

// Equal ignoring case (each character lower-cased by its Unicode rule), after a leading "\\?\" is removed
// from both.
bool same_program_path(std::string_view a, std::string_view b);
// An inbound allow rule whose application is `executable`.
bool is_own_rule(const FirewallRule& rule, std::string_view executable);

// The whole mode, given the running program's token and path (none: unreadable).
int remove_firewall_rules(const FileIdentityToken& token, const std::optional<FileIdentityToken>& running,
                          std::string_view executable, FirewallRuleSource& rules);

}  // namespace qm::app
