/*
 * Checks the functions that accept or refuse single settings values: the pause shortcut, the relay
 * URLs, the game volume and the display name. Each returns the value or an error, and the tests
 * fix the exact error, so the order in which a function makes its checks is part of what is
 * tested. Only the shortcut is brought into a standard form; URLs are kept as given and a name in
 * the wrong form is refused.
 */
#include "portable/settings/validators.hpp"

#include <gtest/gtest.h>

#include "portable/names.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable::settings {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;

TEST(PauseHotkey, GrammarAndTextForm) {
    struct Good {
        const char* text;
        PauseHotkey key;
        const char* formatted;
    };
    // Modifiers may come in either case and in a different order, but are written as Ctrl, Alt,
    // Shift. Letters are stored in uppercase, so "ctrl+shift+b" and "Ctrl+Shift+B" give equal
    // keys.
    const Good good[] = {
        {"Ctrl+Shift+B", {true, false, true, HotkeyKey::Letter, 'B'}, "Ctrl+Shift+B"},
        {"ctrl+shift+b", {true, false, true, HotkeyKey::Letter, 'B'}, "Ctrl+Shift+B"},
        {"SHIFT+CTRL+b", {true, false, true, HotkeyKey::Letter, 'B'}, "Ctrl+Shift+B"},
        {"alt+ctrl+f5", {true, true, false, HotkeyKey::Function, 5}, "Ctrl+Alt+F5"},
        {"Alt+F24", {false, true, false, HotkeyKey::Function, 24}, "Alt+F24"},
        {"Ctrl+Alt+Shift+F12", {true, true, true, HotkeyKey::Function, 12}, "Ctrl+Alt+Shift+F12"},
        {"Ctrl+Pause", {true, false, false, HotkeyKey::Pause, 0}, "Ctrl+Pause"},
        {"ctrl+scrolllock", {true, false, false, HotkeyKey::ScrollLock, 0}, "Ctrl+ScrollLock"},
        {"Alt+PAGEDOWN", {false, true, false, HotkeyKey::PageDown, 0}, "Alt+PageDown"},
        {"Ctrl+7", {true, false, false, HotkeyKey::Digit, '7'}, "Ctrl+7"},
    };
    for (const Good& g : good) {
        auto parsed = parse_pause_hotkey(g.text);
        ASSERT_THAT(parsed, HoldsValue(g.key)) << g.text;
        EXPECT_EQ(format_pause_hotkey(*parsed), g.formatted) << g.text;
        // The written form has to parse to the same key, or a saved shortcut would change at the
        // next load.
        EXPECT_THAT(parse_pause_hotkey(format_pause_hotkey(*parsed)), HoldsValue(g.key)) << g.text;
    }
    struct Bad {
        std::string text;
        std::string_view message;
    };
    // Function keys run from F1 to F24 without leading zeros. The key is judged before the
    // modifiers: "Foo+Xyz" is wrong in both and reports the key, "Foo+X" has a good key and
    // reports the modifier. The length limit is 32: 33 letters are too long, while "Ctrl+" with 27
    // letters is exactly 32 and fails only on its key.
    const Bad bad[] = {
        {"Alt+F25", "unknown key"},       {"Alt+F0", "unknown key"},          {"Alt+F07", "unknown key"},
        {"Alt+F1x", "unknown key"},       {"Shift+B", "needs Ctrl or Alt"},   {"B", "needs Ctrl or Alt"},
        {"Ctrl+Ctrl+B", "repeated modifier"}, {"Win+B", "unknown modifier"}, {"Ctrl+", "unknown key"},
        {"", "unknown key"},              {"Ctrl + B", "unknown key"},        {"Foo+Xyz", "unknown key"},
        {"Foo+X", "unknown modifier"},    {"Ctrl++B", "unknown modifier"},    {std::string(33, 'A'), "too long"},
        {"Ctrl+" + std::string(27, 'x'), "unknown key"},
    };
    for (const Bad& b : bad) EXPECT_THAT(parse_pause_hotkey(b.text), HoldsError(b.message)) << b.text;
}

TEST(CheckRelayUrls, CountValidityAndDuplicates) {
    const std::string a = "https://relay-a.example.org";
    const std::string b = "https://relay-b.example.org/";
    EXPECT_THAT(check_relay_urls({}), HoldsValue());
    EXPECT_THAT(check_relay_urls({a, b, "https://c.example.org", "https://d.example.org"}), HoldsValue());
    // Three of these five are not URLs at all, so this error shows that the count is checked
    // first.
    EXPECT_THAT(check_relay_urls({a, b, "x", "y", "z"}), HoldsError(std::string_view("too many relay URLs")));
    EXPECT_THAT(check_relay_urls({"http://relay.example.org"}), HoldsError(std::string_view("invalid relay URL")));
    // Duplicates are found without regard to letter case.
    EXPECT_THAT(check_relay_urls({a, "https://RELAY-A.example.org"}), HoldsError(std::string_view("duplicate relay URL")));
    auto kept = check_relay_urls({a, a + "/"});  // lengths differ: no duplicate, nothing normalised
    ASSERT_THAT(kept, HoldsValue());
    EXPECT_EQ((*kept)[1], a + "/");
}

TEST(CheckGameVolumeAndNames, Limits) {
    EXPECT_THAT(check_game_volume(100), HoldsValue(100));
    EXPECT_THAT(check_game_volume(101), HoldsError(std::string_view("game volume above 100")));
    std::string longest;  // 64 bytes, 32 characters: the cleaning keeps at most 32
    for (int i = 0; i < 32; ++i) longest += "é";
    EXPECT_THAT(check_display_name(longest), HoldsValue());
    // The extra letter makes 65 bytes, one past the limit.
    EXPECT_THAT(check_display_name(longest + "a"), HoldsError(DisplayNameError::TooLong));
    EXPECT_THAT(check_display_name(""), HoldsError(DisplayNameError::Empty));
    // The doubled space is refused, not quietly reduced to one.
    EXPECT_THAT(check_display_name("two  spaces"), HoldsError(DisplayNameError::NotInDisplayNameForm));
    EXPECT_THAT(check_display_name("Zoë"), HoldsValue());
}

}  // namespace
}  // namespace qm::portable::settings
