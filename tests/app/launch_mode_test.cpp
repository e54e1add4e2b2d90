/*
 * Runs the launch mode parser over a table of command lines and compares the mode or exit code it
 * returns. A line that fits no known form falls back to a normal launch carrying the number of
 * arguments given. The firewall removal switch in first place is the exception: a bad form of it
 * yields an exit code instead. A second test checks that the link argument is overwritten inside
 * argv itself, while other arguments stay as they are.
 */
#include "app/launch_mode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qm::app {
namespace {

// Takes the strings by value because the views only borrow their text; the copies live until the
// parser has returned.
std::expected<LaunchMode, int> parse(std::vector<std::string> arguments) {
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    return parse_launch_mode(views);
}

// Cycles through the 90 characters from '!' to 'z', so neither a space, a control character nor
// DEL occurs and length is the one thing a long link can fail on.
std::string printable(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('!' + i % 90));
    return text;
}

TEST(LaunchMode, CommandLinesAndTheirModes) {
    const std::string hex32 = "00112233445566778899aabbccddeeff";
    const std::string hex48 = "0123456789abcdef0123456789abcdef0123456789abcdef";
    UpdatedFromLaunch updated;
    // Gives 0x00, 0x11, up to 15 * 0x11 = 0xff, the bytes spelled by hex32.
    for (std::size_t i = 0; i < 16; ++i) updated.token[i] = static_cast<std::uint8_t>(0x11 * i);
    RemoveFirewallRulesLaunch removal;
    // Gives 0x01, 0x23, up to 7 * 0x22 + 1 = 0xef, three times over, which are the 24 bytes
    // spelled by hex48.
    for (std::size_t i = 0; i < 24; ++i) removal.identity[i] = static_cast<std::uint8_t>(i % 8 * 0x22 + 1);
    const std::string link512 = printable(512);

    struct Case {
        std::vector<std::string> arguments;
        std::expected<LaunchMode, int> mode;
    };
    // The rows pin exact matching: case, a trailing space, '=' or an embedded NUL makes a switch
    // unknown. Text after --deep-link is data even if it looks like a switch, and a bad link gives
    // the rejected mode, not a normal launch.
    const Case cases[] = {
        {{}, NormalLaunch{0}},
        {{"--background"}, BackgroundLaunch{}},
        {{"--smoke-test"}, SmokeTestLaunch{}},
        {{"--smoke-test", "--background"}, NormalLaunch{2}},
        {{"--background", "x"}, NormalLaunch{2}},
        {{"--BACKGROUND"}, NormalLaunch{1}},
        {{"--background "}, NormalLaunch{1}},
        {{"--automation"}, AutomationLaunch{}},
        {{"--automation", "--background"}, NormalLaunch{2}},
        {{"--background", "--automation"}, NormalLaunch{2}},
        {{"--AUTOMATION"}, NormalLaunch{1}},
        {{"--automation="}, NormalLaunch{1}},
        {{std::string("--automation\0", 13)}, NormalLaunch{1}},
        {{"--deep-link", "--automation"}, DeepLinkLaunch{"--automation"}},
        {{"--automation", "quillmere://join/abc"}, NormalLaunch{2}},
        {{"--updated-from", hex32}, updated},
        {{"--updated-from", "00112233445566778899AABBCCDDEEFF"}, NormalLaunch{2}},
        {{"--updated-from", hex32.substr(1)}, NormalLaunch{2}},
        {{"--updated-from", hex32 + "0"}, NormalLaunch{2}},
        {{"--updated-from"}, NormalLaunch{1}},
        {{"--deep-link", "quillmere://join/abc"}, DeepLinkLaunch{"quillmere://join/abc"}},
        {{"--deep-link", link512}, DeepLinkLaunch{link512}},
        {{"--deep-link", "\xC3\xA9t\xC3\xA9"}, DeepLinkLaunch{"\xC3\xA9t\xC3\xA9"}},
        {{"--deep-link", printable(513)}, DeepLinkRejectedLaunch{}},
        {{"--deep-link", ""}, DeepLinkRejectedLaunch{}},
        {{"--deep-link", "a\tb"}, DeepLinkRejectedLaunch{}},
        {{"--deep-link", "a\x7f"}, DeepLinkRejectedLaunch{}},
        {{"--deep-link", "a\xC3"}, DeepLinkRejectedLaunch{}},
        {{"--deep-link", "\xED\xA0\x80"}, DeepLinkRejectedLaunch{}},  // a surrogate
        {{"--deep-link", "a", "b"}, NormalLaunch{3}},
        {{"--remove-firewall-rules", hex48}, removal},
        {{"--remove-firewall-rules"}, std::unexpected(kMalformedSwitchExitCode)},
        {{"--remove-firewall-rules", hex48.substr(1)}, std::unexpected(kMalformedSwitchExitCode)},
        {{"--remove-firewall-rules", hex48 + "0"}, std::unexpected(kMalformedSwitchExitCode)},
        {{"--remove-firewall-rules", "0123456789ABCDEF0123456789abcdef0123456789abcdef"},
         std::unexpected(kMalformedSwitchExitCode)},
        {{"--remove-firewall-rules", hex48, "x"}, std::unexpected(kMalformedSwitchExitCode)},
        {{"x", "--remove-firewall-rules", hex48}, NormalLaunch{3}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += "[" + a.substr(0, 40) + "]";
        EXPECT_EQ(parse(c.arguments), c.mode) << shown;
    }
}

// The arguments are writable arrays because the wipe happens in place. Comparing sizeof link bytes
// covers the whole text and its terminator, so a wipe that cleared just the first character would
// fail.
TEST(LaunchMode, TheLinkArgumentIsWipedInPlace) {
    char program[] = "quillmere";
    char flag[] = "--deep-link";
    char link[] = "quillmere://join/secret";
    char* argv[] = {program, flag, link, nullptr};
    wipe_link_argument(3, argv);
    EXPECT_EQ(std::memcmp(link, std::string(sizeof link, '\0').data(), sizeof link), 0);
    EXPECT_STREQ(flag, "--deep-link");

    char other[] = "--background";
    char value[] = "keep";
    char* other_argv[] = {program, other, value, nullptr};
    wipe_link_argument(3, other_argv);
    EXPECT_STREQ(value, "keep");
}

}  // namespace
}  // namespace qm::app
