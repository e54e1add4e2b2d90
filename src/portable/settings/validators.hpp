#pragma once
// The rules of single settings, shared by the settings file and the page's settings patch. Each rule
// answers the value or one fixed message; the message fails the whole record being read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/settings/settings.hpp"

namespace qm::portable::settings {

// At most 4 URLs ("too many relay URLs", tested first), each accepted by the relay URL check ("invalid
// relay URL"), none equal to an earlier one after folding A-Z ("duplicate relay URL"). Unchanged on success.
std::expected<std::vector<std::string>, const char*> check_relay_urls(std::vector<std::string> urls);

// "game volume above 100"
std::expected<std::uint8_t, const char*> check_game_volume(std::uint8_t volume);

// The enumeration whose name is exactly `text`; the error names the accepted values.
std::expected<QualityPreset, std::string> parse_quality_preset(std::string_view text);
std::expected<Prioritize, std::string> parse_prioritize(std::string_view text);
std::expected<AudioMode, std::string> parse_audio_mode(std::string_view text);
std::expected<CloseToTray, std::string> parse_close_to_tray(std::string_view text);
std::expected<UpdateCheck, std::string> parse_update_check(std::string_view text);

// "too long", "unknown key", "unknown modifier", "repeated modifier", "needs Ctrl or Alt".
std::expected<PauseHotkey, const char*> parse_pause_hotkey(std::string_view text);
// "Ctrl+", "Alt+", "Shift+" (in this order, when held), then the key: Ctrl+Shift+B, Alt+F12, Ctrl+PageDown.
std::string format_pause_hotkey(const PauseHotkey& hotkey);

}  // namespace qm::portable::settings
