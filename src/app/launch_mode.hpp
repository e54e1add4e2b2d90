#pragma once
// The command line turned into the way this process starts.
//
// Guarantees:
// - `parse_launch_mode` is pure: the arguments (program name dropped) in, a mode or an exit code out.
//   Switches are compared byte for byte and count only in the shapes below; every other command line is
//   Normal with `ignored` = the number of arguments.
//     --remove-firewall-rules <48 lowercase hex digits>   RemoveFirewallRules; any other use of that first
//                                                          argument is kMalformedSwitchExitCode
//     --updated-from <32 lowercase hex digits>            UpdatedFrom
//     --deep-link <value>                                 DeepLink, or DeepLinkRejected when the value fails
//                                                          `check_deep_link_argument`
//     --background / --smoke-test, alone                  Background / SmokeTest
//     --automation, alone                                 Automation: a normal start whose window a
//                                                          WebKitWebDriver session may drive (the switch
//                                                          that driver passes through its browser options)
// - Automation comes only from this exact command line: a link, the hand-off socket or a setting never turns
//   it on, and no other shape of the switch counts (it is then an ignored argument of a Normal start).
// - A link's text is an invite: `wipe_link_argument` overwrites its bytes in the process's own argument
//   area once the mode holds a copy, so that the procfs `cmdline` no longer shows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qm::app {

inline constexpr int kMalformedSwitchExitCode = 3;
inline constexpr std::size_t kDeepLinkMaxBytes = 512;

// Names one file: bytes 0-7 the device number (big-endian), bytes 8-23 the inode number (big-endian).
using FileIdentityToken = std::array<std::uint8_t, 24>;
using UpdateToken = std::array<std::uint8_t, 16>;

struct NormalLaunch {
    std::size_t ignored{0};
    bool operator==(const NormalLaunch&) const = default;
};
struct DeepLinkLaunch {
    std::string link;
    bool operator==(const DeepLinkLaunch&) const = default;
};
struct DeepLinkRejectedLaunch {
    bool operator==(const DeepLinkRejectedLaunch&) const = default;
};
struct BackgroundLaunch {
    bool operator==(const BackgroundLaunch&) const = default;
};
struct SmokeTestLaunch {
    bool operator==(const SmokeTestLaunch&) const = default;
};
struct AutomationLaunch {
    bool operator==(const AutomationLaunch&) const = default;
};
struct UpdatedFromLaunch {
    UpdateToken token{};
    bool operator==(const UpdatedFromLaunch&) const = default;
};
struct RemoveFirewallRulesLaunch {
    FileIdentityToken identity{};
    bool operator==(const RemoveFirewallRulesLaunch&) const = default;
};

using LaunchMode =
    std::variant<NormalLaunch, DeepLinkLaunch, DeepLinkRejectedLaunch, BackgroundLaunch, SmokeTestLaunch,
                 UpdatedFromLaunch, RemoveFirewallRulesLaunch, AutomationLaunch>;

// Errors: kMalformedSwitchExitCode (a malformed --remove-firewall-rules command line).
std::expected<LaunchMode, int> parse_launch_mode(std::span<const std::string_view> arguments);

// The link text when `value` is valid UTF-8 of 1 to 512 bytes with no byte below 32 and no byte 127.
std::optional<std::string> check_deep_link_argument(std::string_view value);

// Overwrites the bytes of the argument after "--deep-link" with zeros when the command line has that shape
// (argc 3); `argv` is main's.
void wipe_link_argument(int argc, char** argv);

}  // namespace qm::app
