#pragma once
// The store jobs that the application command dispatcher runs on blocking threads (rt::BlockingPool). Each
// holds the stores' lock from its first read to the end of its saves, builds the new state as a copy, and
// installs the copy only after its file was written: after a failure memory and file still agree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "portable/app_stores.hpp"
#include "portable/layouts.hpp"
#include "portable/settings/settings.hpp"

namespace qm::portable {

enum class AppCommandError : std::uint8_t { InvalidInput, SaveFailed, NotAvailable, NameTaken, Full, NotFound };
// "invalidInput", "saveFailed", "notAvailable", "nameTaken", "full", "notFound"
const char* app_command_error_name(AppCommandError error) noexcept;

// One entry per setting the page may change; absent entries keep the current value. For the name, the
// pause shortcut and the default layout an entry may also clear the setting (an empty inner value).
struct SettingsPatch {
    std::optional<std::optional<std::string>> name;
    std::optional<settings::QualityPreset> quality;
    std::optional<bool> quality_auto;
    std::optional<settings::Prioritize> prioritize;
    std::optional<settings::AudioMode> audio_mode;
    std::optional<std::uint8_t> game_volume;
    std::optional<bool> invite_include_lan;
    std::optional<bool> require_approval;
    std::optional<std::vector<std::string>> relay_urls;
    std::optional<bool> join_sounds;
    std::optional<bool> toasts;
    std::optional<std::optional<settings::PauseHotkey>> pause_hotkey;
    std::optional<bool> show_on_discord;
    std::optional<bool> share_streams;
    std::optional<bool> seen_viewers_enabled;
    std::optional<bool> start_with_windows;
    std::optional<settings::CloseToTray> close_to_tray;
    std::optional<settings::UpdateCheck> update_check;
    std::optional<bool> layout_auto_restore;
    std::optional<std::optional<std::string>> default_layout;
};

// One engine command of a settings change; `name`, `mode`, `volume` or `flag` carries its payload.
struct EngineCommand {
    enum class Kind : std::uint8_t { SetName, SetAudioMode, SetGameVolume, SetShowOnDiscord, SetShareStreams };
    Kind kind{Kind::SetName};
    std::string name;
    settings::AudioMode mode{settings::AudioMode::None};
    std::uint8_t volume{0};
    bool flag{false};
    friend bool operator==(const EngineCommand&, const EngineCommand&) = default;
};

// The mode the engine is given: game-only capture when the PC can do it, whole-PC sound otherwise.
settings::AudioMode engine_audio_mode(settings::AudioMode stored, bool game_audio_supported) noexcept;
std::vector<EngineCommand> settings_engine_commands(const settings::Settings& old_settings,
                                                    const settings::Settings& new_settings, bool game_audio_supported);

struct SettingsJobAnswer {
    std::vector<EngineCommand> commands;
    settings::Settings settings;
};
std::expected<SettingsJobAnswer, AppCommandError> update_settings_job(const SettingsPatch& patch, AppStores& stores);
std::expected<SettingsJobAnswer, AppCommandError> reset_relays_job(AppStores& stores);

struct SwappedSettings {
    settings::Settings old_settings;
    settings::Settings new_settings;
};
// Writes the new record and installs it; the caller holds the lock and has refreshed a held settings store.
std::expected<SwappedSettings, AppCommandError> save_and_swap_settings(StoreData& data, settings::Settings new_settings);

std::expected<void, AppCommandError> forget_seen_viewers_job(AppStores& stores);

struct LayoutsReply {
    std::vector<NamedLayout> layouts;
    std::optional<std::string> default_layout;
};
std::expected<LayoutsReply, AppCommandError> layouts_reply(AppStores& stores);
// The layout has passed the command reader's checks (name, rectangles, slots).
std::expected<LayoutsReply, AppCommandError> save_layout_job(NamedLayout layout, bool replace, AppStores& stores);
std::expected<LayoutsReply, AppCommandError> delete_layout_job(const std::string& name, AppStores& stores);

}  // namespace qm::portable
