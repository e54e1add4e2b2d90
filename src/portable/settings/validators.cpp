/*
 * Holds the checks for single settings and the conversions between enumerations, shortcuts and
 * their text. Each enumeration has one table of names, used in both directions, in which a name's
 * position is the enumerator's number. A shortcut is split at its plus signs, its last part is
 * read as the key, and the parts before it then set the modifier flags on that result. Nothing
 * here touches JSON: failures come back as plain messages, and the caller adds the place.
 */
#include "portable/settings/validators.hpp"

#include <array>

#include "portable/text_util.hpp"
#include "proto/relay_url.hpp"

namespace qm::portable::settings {

namespace {

// Finds the name by exact comparison and casts its index to the enumeration: "sharp" is at index 1
// of kQuality and gives QualityPreset::Sharp. An unknown "fast" tested against kUpdateCheck ends
// its message with `auto`, `manual`.
template <class E, std::size_t N>
std::expected<E, std::string> parse_enum(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) message += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return std::unexpected(message);
}

// The order in these tables must follow the enumerators' numbers. Swapping two entries would
// silently change the meaning of saved files, and altering a name would make files that contain
// the old one unreadable.
constexpr std::array<std::string_view, 3> kQuality = {"smooth", "sharp", "max"};
constexpr std::array<std::string_view, 2> kPrioritize = {"smoothness", "sharpness"};
constexpr std::array<std::string_view, 3> kAudio = {"gameOnly", "allPcAudio", "none"};
constexpr std::array<std::string_view, 2> kCloseToTray = {"whileActive", "always"};
constexpr std::array<std::string_view, 2> kUpdateCheck = {"auto", "manual"};
// Named keys 3 to 9.
constexpr std::array<std::string_view, 7> kNamedKeys = {"Pause", "ScrollLock", "Insert", "Home",
                                                        "End",   "PageUp",     "PageDown"};

// Answers a shortcut with no modifiers set, for the caller to fill in. One character is a letter
// or digit, so "F" alone is the letter and not a function key.
std::optional<PauseHotkey> parse_key(std::string_view key) {
    if (key.size() == 1) {
        const char c = key[0];
        // In ASCII a lower-case letter lies 32 above its capital: 'b' is 98 and is stored as 66,
        // 'B'. Both spellings thus compare equal afterwards.
        if (c >= 'a' && c <= 'z') return PauseHotkey{false, false, false, HotkeyKey::Letter, static_cast<std::uint8_t>(c - 32)};
        if (c >= 'A' && c <= 'Z') return PauseHotkey{false, false, false, HotkeyKey::Letter, static_cast<std::uint8_t>(c)};
        if (c >= '0' && c <= '9') return PauseHotkey{false, false, false, HotkeyKey::Digit, static_cast<std::uint8_t>(c)};
        return std::nullopt;
    }
    if (key.size() > 1 && (key[0] == 'F' || key[0] == 'f')) {
        const std::string_view digits = key.substr(1);
        // The length test above guarantees a first digit. Refusing a leading zero leaves one
        // spelling per key, so "F5" is accepted and "F05" is not.
        bool ok = digits[0] != '0' && digits.size() <= 2;
        unsigned number = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') ok = false;
            // A character that is no digit spoils the number, but `ok` is already false by then
            // and the number is not used. For "F12" it goes from 1 to 12.
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && number >= 1 && number <= 24)
            return PauseHotkey{false, false, false, HotkeyKey::Function, static_cast<std::uint8_t>(number)};
    }
    for (std::size_t i = 0; i < kNamedKeys.size(); ++i) {
        // Named keys start at 3 in HotkeyKey, so index 0, "Pause", becomes 3 and index 6,
        // "PageDown", becomes 9.
        if (ascii_iequals(key, kNamedKeys[i])) return PauseHotkey{false, false, false, static_cast<HotkeyKey>(i + 3), 0};
    }
    return std::nullopt;
}

}  // namespace

// The value is used as an unchecked index, so it must be one of the declared enumerators.
std::string_view enum_name(QualityPreset v) noexcept { return kQuality[static_cast<std::size_t>(v)]; }
std::string_view enum_name(Prioritize v) noexcept { return kPrioritize[static_cast<std::size_t>(v)]; }
std::string_view enum_name(AudioMode v) noexcept { return kAudio[static_cast<std::size_t>(v)]; }
std::string_view enum_name(CloseToTray v) noexcept { return kCloseToTray[static_cast<std::size_t>(v)]; }
std::string_view enum_name(UpdateCheck v) noexcept { return kUpdateCheck[static_cast<std::size_t>(v)]; }

std::expected<QualityPreset, std::string> parse_quality_preset(std::string_view t) { return parse_enum<QualityPreset>(t, kQuality); }
std::expected<Prioritize, std::string> parse_prioritize(std::string_view t) { return parse_enum<Prioritize>(t, kPrioritize); }
std::expected<AudioMode, std::string> parse_audio_mode(std::string_view t) { return parse_enum<AudioMode>(t, kAudio); }
std::expected<CloseToTray, std::string> parse_close_to_tray(std::string_view t) { return parse_enum<CloseToTray>(t, kCloseToTray); }
std::expected<UpdateCheck, std::string> parse_update_check(std::string_view t) { return parse_enum<UpdateCheck>(t, kUpdateCheck); }

std::expected<std::vector<std::string>, const char*> check_relay_urls(std::vector<std::string> urls) {
    if (urls.size() > 4) return std::unexpected("too many relay URLs");
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (!proto::validate_relay_url(urls[i])) return std::unexpected("invalid relay URL");
        // Comparing with the earlier entries alone tests each pair once, which for four URLs is at
        // most six comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (ascii_iequals(urls[i], urls[j])) return std::unexpected("duplicate relay URL");
        }
    }
    return urls;
}

std::expected<std::uint8_t, const char*> check_game_volume(std::uint8_t volume) {
    if (volume > 100) return std::unexpected("game volume above 100");
    return volume;
}

std::expected<PauseHotkey, const char*> parse_pause_hotkey(std::string_view text) {
    if (text.size() > 32) return std::unexpected("too long");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        // "Ctrl+Shift+B" gives "Ctrl", "Shift" and "B". Empty parts are kept: "Ctrl+" ends in an
        // empty key and "+B" begins with an empty modifier, and both are refused below.
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // The key is judged before the modifiers, so a text wrong in both reports "unknown key".
    auto key = parse_key(parts.back());
    if (!key) return std::unexpected("unknown key");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Points at the field the word stands for, so one test below catches a repetition of any
        // modifier, in whatever case it is written.
        bool* flag = nullptr;
        if (ascii_iequals(parts[i], "ctrl")) flag = &key->ctrl;
        else if (ascii_iequals(parts[i], "alt")) flag = &key->alt;
        else if (ascii_iequals(parts[i], "shift")) flag = &key->shift;
        if (!flag) return std::unexpected("unknown modifier");
        if (*flag) return std::unexpected("repeated modifier");
        *flag = true;
    }
    // Shift does not suffice: "Shift+B" fails here, and so does a bare "F5".
    if (!key->ctrl && !key->alt) return std::unexpected("needs Ctrl or Alt");
    return *key;
}

std::string format_pause_hotkey(const PauseHotkey& hotkey) {
    std::string out;
    if (hotkey.ctrl) out += "Ctrl+";
    if (hotkey.alt) out += "Alt+";
    if (hotkey.shift) out += "Shift+";
    switch (hotkey.key_kind) {
        case HotkeyKey::Letter:
        // For these two kinds the value is the character's ASCII code, while for a function key it
        // is the number itself.
        case HotkeyKey::Digit: out.push_back(static_cast<char>(hotkey.key_value)); break;
        case HotkeyKey::Function: out += "F" + std::to_string(hotkey.key_value); break;
        // Reverses the offset used in parse_key: PageDown is 9 and takes entry 6.
        default: out += kNamedKeys[static_cast<std::size_t>(hotkey.key_kind) - 3]; break;
    }
    return out;
}

}  // namespace qm::portable::settings
