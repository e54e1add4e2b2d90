#pragma once
// The user's settings, as one record kept whole in "settings.json".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::portable::settings {

enum class QualityPreset : std::uint8_t { Smooth = 0, Sharp = 1, Max = 2 };
enum class Prioritize : std::uint8_t { Smoothness = 0, Sharpness = 1 };
enum class AudioMode : std::uint8_t { GameOnly = 0, AllPcAudio = 1, None = 2 };
enum class CloseToTray : std::uint8_t { WhileActive = 0, Always = 1 };
enum class UpdateCheck : std::uint8_t { Auto = 0, Manual = 1 };

// The key of the pause shortcut, by kind: a letter or digit (value: its upper-case ASCII code), a
// function key (value 1 to 24), or a named key (value 0).
enum class HotkeyKey : std::uint8_t {
    Letter = 0, Digit = 1, Function = 2, Pause = 3, ScrollLock = 4, Insert = 5, Home = 6, End = 7, PageUp = 8,
    PageDown = 9,
};

struct PauseHotkey {
    bool ctrl{false};
    bool alt{false};
    bool shift{false};
    HotkeyKey key_kind{HotkeyKey::Letter};
    std::uint8_t key_value{0};
    friend bool operator==(const PauseHotkey&, const PauseHotkey&) = default;
};

struct EncoderCapsCache {
    std::uint16_t gpu_vendor{0};
    std::uint16_t gpu_device{0};
    std::array<std::uint16_t, 4> driver{};
    QualityPreset max_preset{QualityPreset::Sharp};
    std::uint32_t encode_p95_us{0};
    std::uint32_t probed_day{0};
    friend bool operator==(const EncoderCapsCache&, const EncoderCapsCache&) = default;
};

struct LinkMemoryCache {
    std::uint32_t bps{0};
    std::uint32_t recorded_day{0};
    friend bool operator==(const LinkMemoryCache&, const LinkMemoryCache&) = default;
};

// Fields in declaration order, which is also the key order of the file.
struct Settings {
    std::optional<std::string> name;
    QualityPreset quality{QualityPreset::Sharp};
    bool quality_auto{true};
    Prioritize prioritize{Prioritize::Smoothness};
    AudioMode audio_mode{AudioMode::AllPcAudio};
    std::uint8_t game_volume{100};
    bool invite_include_lan{false};
    bool require_approval{false};
    std::vector<std::string> relay_urls;
    bool join_sounds{true};
    bool toasts{true};
    std::optional<PauseHotkey> pause_hotkey{PauseHotkey{true, false, true, HotkeyKey::Letter, 'B'}};
    bool show_on_discord{false};
    bool share_streams{true};
    bool seen_viewers_enabled{true};
    bool start_with_windows{false};
    CloseToTray close_to_tray{CloseToTray::WhileActive};
    bool tray_hint_shown{false};
    bool share_notice_shown{false};
    UpdateCheck update_check{UpdateCheck::Manual};
    bool layout_auto_restore{true};
    std::optional<std::string> default_layout;
    std::optional<EncoderCapsCache> encoder_caps;
    std::optional<LinkMemoryCache> link_memory;
    std::optional<std::array<std::uint8_t, 16>> link_prompt_dismissed;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The JSON names of the enumerations, exact and case-sensitive.
std::string_view enum_name(QualityPreset v) noexcept;
std::string_view enum_name(Prioritize v) noexcept;
std::string_view enum_name(AudioMode v) noexcept;
std::string_view enum_name(CloseToTray v) noexcept;
std::string_view enum_name(UpdateCheck v) noexcept;

}  // namespace qm::portable::settings
