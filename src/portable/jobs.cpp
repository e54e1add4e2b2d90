/*
 * Carries out the changes to settings, saved layouts and seen viewers on the shared stores, under
 * their lock. A settings or layout job refreshes a store that is held, edits a copy, writes it to
 * its file and only then installs it in memory. save_and_swap_settings is the last step of every
 * settings change here, and the old and new records it returns are compared to find the commands
 * the engine needs. Forgetting the seen viewers differs: memory is cleared first and stays cleared
 * even when the files cannot be.
 */
#include "portable/jobs.hpp"

#include "portable/settings/settings_file.hpp"
#include "portable/store/store_file.hpp"
#include "portable/text_util.hpp"
#include "proto/text/sanitize.hpp"

namespace qm::portable {

namespace {

using settings::AudioMode;
using settings::Settings;

// For a setting that can be cleared, T is itself an optional: an absent outer entry keeps the
// field, while a present entry with an empty inner value clears it.
template <class T>
void take(const std::optional<T>& entry, T& field) {
    if (entry) field = *entry;
}

// Dereferences d.late, so the caller must have checked it and must hold the lock while the copies
// are made.
LayoutsReply reply_of(const StoreData& d) {
    return {d.late->layouts.named, d.settings.default_layout};
}

}  // namespace

const char* app_command_error_name(AppCommandError error) noexcept {
    switch (error) {
        case AppCommandError::InvalidInput: return "invalidInput";
        case AppCommandError::SaveFailed: return "saveFailed";
        case AppCommandError::NotAvailable: return "notAvailable";
        case AppCommandError::NameTaken: return "nameTaken";
        case AppCommandError::Full: return "full";
        case AppCommandError::NotFound: return "notFound";
    }
    // Reached only by a value outside the enumeration, as every enumerator returns above.
    return "invalidInput";
}

// With support, both sound modes become GameOnly, so a stored AllPcAudio also gives GameOnly.
// Without it, a stored GameOnly becomes None and is not widened to the whole PC's sound.
AudioMode engine_audio_mode(AudioMode stored, bool game_audio_supported) noexcept {
    if (stored == AudioMode::None) return AudioMode::None;
    if (game_audio_supported) return AudioMode::GameOnly;
    return stored == AudioMode::GameOnly ? AudioMode::None : AudioMode::AllPcAudio;
}

// Compares the stored values, not what the engine would make of them: going from AllPcAudio to
// GameOnly on a PC with game audio still sends SetAudioMode. A cleared name sends nothing, as
// there is no text to carry.
std::vector<EngineCommand> settings_engine_commands(const Settings& old_s, const Settings& new_s, bool game_audio) {
    std::vector<EngineCommand> out;
    using Kind = EngineCommand::Kind;
    if (new_s.name && old_s.name != new_s.name) out.push_back({Kind::SetName, *new_s.name});
    if (old_s.audio_mode != new_s.audio_mode)
        out.push_back({Kind::SetAudioMode, {}, engine_audio_mode(new_s.audio_mode, game_audio)});
    // The initializers are positional, with fillers for the unused payloads, so they depend on the
    // field order kind, name, mode, volume, flag in EngineCommand.
    if (old_s.game_volume != new_s.game_volume) out.push_back({Kind::SetGameVolume, {}, AudioMode::None, new_s.game_volume});
    if (old_s.show_on_discord != new_s.show_on_discord)
        out.push_back({Kind::SetShowOnDiscord, {}, AudioMode::None, 0, new_s.show_on_discord});
    if (old_s.share_streams != new_s.share_streams)
        out.push_back({Kind::SetShareStreams, {}, AudioMode::None, 0, new_s.share_streams});
    return out;
}

std::expected<SwappedSettings, AppCommandError> save_and_swap_settings(StoreData& d, Settings new_settings) {
    // The held test comes first, so a held store's file is not written. On failure d is unchanged.
    if (d.settings_held || !write_settings_file(new_settings, d.settings_path)) return std::unexpected(AppCommandError::SaveFailed);
    // The old record is moved out and the new one copied, because the new one is moved into d
    // next.
    SwappedSettings out{std::move(d.settings), new_settings};
    d.settings = std::move(new_settings);
    d.settings_unsaved = false;
    return out;
}

std::expected<SettingsJobAnswer, AppCommandError> update_settings_job(const SettingsPatch& p, AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!refresh_held_settings(d)) return std::unexpected(AppCommandError::SaveFailed);
    Settings s = d.settings;
    take(p.name, s.name);
    take(p.quality, s.quality);
    take(p.quality_auto, s.quality_auto);
    take(p.prioritize, s.prioritize);
    take(p.audio_mode, s.audio_mode);
    take(p.game_volume, s.game_volume);
    take(p.invite_include_lan, s.invite_include_lan);
    take(p.require_approval, s.require_approval);
    take(p.relay_urls, s.relay_urls);
    take(p.join_sounds, s.join_sounds);
    take(p.toasts, s.toasts);
    take(p.pause_hotkey, s.pause_hotkey);
    take(p.show_on_discord, s.show_on_discord);
    take(p.share_streams, s.share_streams);
    take(p.seen_viewers_enabled, s.seen_viewers_enabled);
    take(p.start_with_windows, s.start_with_windows);
    take(p.close_to_tray, s.close_to_tray);
    take(p.update_check, s.update_check);
    take(p.layout_auto_restore, s.layout_auto_restore);
    take(p.default_layout, s.default_layout);

    // Tests only a mode that this patch sets. A GameOnly already stored on a PC without game audio
    // must not block a change to, say, the volume.
    if (p.audio_mode && s.audio_mode == AudioMode::GameOnly && !d.game_audio_supported)
        return std::unexpected(AppCommandError::InvalidInput);
    // Both levels must be present: clearing the default needs no layout to match and works even
    // before the late stores exist.
    if (p.default_layout && *p.default_layout) {
        if (!d.late) return std::unexpected(AppCommandError::InvalidInput);
        bool matches = false;
        for (const auto& layout : d.late->layouts.named) matches = matches || is_confusable_with(layout.name, **p.default_layout);
        if (!matches) return std::unexpected(AppCommandError::InvalidInput);
    }
    // The file's reader is the rule of every value: one it would refuse would reset all the settings at the
    // next start.
    if (!settings::read_settings_v2(settings::encode_settings(s))) return std::unexpected(AppCommandError::InvalidInput);
    auto swapped = save_and_swap_settings(d, std::move(s));
    if (!swapped) return std::unexpected(swapped.error());
    // Braced initializers run left to right, so the commands are worked out before new_settings is
    // moved from.
    return SettingsJobAnswer{settings_engine_commands(swapped->old_settings, swapped->new_settings, d.game_audio_supported),
                             std::move(swapped->new_settings)};
}

// The command list comes out empty, because relay_urls is not among the settings that
// settings_engine_commands compares.
std::expected<SettingsJobAnswer, AppCommandError> reset_relays_job(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!refresh_held_settings(d)) return std::unexpected(AppCommandError::SaveFailed);
    Settings s = d.settings;
    s.relay_urls.clear();
    auto swapped = save_and_swap_settings(d, std::move(s));
    if (!swapped) return std::unexpected(swapped.error());
    return SettingsJobAnswer{settings_engine_commands(swapped->old_settings, swapped->new_settings, d.game_audio_supported),
                             std::move(swapped->new_settings)};
}

std::expected<void, AppCommandError> forget_seen_viewers_job(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!d.late) return std::unexpected(AppCommandError::NotAvailable);
    LateStores& late = *d.late;
    // The user asked for everything to go: an unreadable old file is erased too.
    late.seen_viewers.clear();
    late.seen_viewers_held = false;
    bool failed = false;
    // Writing an empty list is tried first and erasing the file second; only when both fail does
    // the main file count as a failure.
    if (!write_seen_viewers_file(late.seen_viewers, late.seen_viewers_path))
        failed = !store::forget_file(late.seen_viewers_path).has_value();
    // Side files may still hold earlier viewers. The loop goes on after a failure, so that as many
    // as possible are removed.
    for (const char* suffix : {".bad", ".tmp", ".bak", ".bak1", ".bak2"}) {
        if (!store::forget_file(store::sibling_path_with_suffix(late.seen_viewers_path, suffix))) failed = true;
    }
    if (failed) return std::unexpected(AppCommandError::SaveFailed);
    return {};
}

std::expected<LayoutsReply, AppCommandError> layouts_reply(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    if (!stores.data.late) return std::unexpected(AppCommandError::NotAvailable);
    return reply_of(stores.data);
}

// With `replace`, a confusable name is overwritten in its place in the list, and a name without a
// match is added as new. Without it, a match is refused before anything is copied.
std::expected<LayoutsReply, AppCommandError> save_layout_job(NamedLayout layout, bool replace, AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!d.late) return std::unexpected(AppCommandError::NotAvailable);
    if (!refresh_held_layouts(d)) return std::unexpected(AppCommandError::SaveFailed);
    LayoutLists& current = d.late->layouts;
    if (!replace) {
        for (const auto& existing : current.named) {
            if (is_confusable_with(existing.name, layout.name)) return std::unexpected(AppCommandError::NameTaken);
        }
    }
    LayoutLists copy = current;
    bool replaced = false;
    for (auto& existing : copy.named) {
        if (is_confusable_with(existing.name, layout.name)) {
            existing = std::move(layout);
            replaced = true;
            // Must leave the loop here: `layout` has been moved from, so its name can no longer be
            // compared.
            break;
        }
    }
    if (!replaced) {
        // Checked only when adding, so an existing layout can still be replaced when the list is
        // full.
        if (copy.named.size() >= kMaxNamedLayouts) return std::unexpected(AppCommandError::Full);
        copy.named.push_back(std::move(layout));
        // Named layouts and groups share one total, and groups give way. If the total were 10 with
        // 4 named layouts, groups would shrink to 6, the lowest used_day going first and the
        // earlier entry on a tie. The unsigned subtraction needs kMaxNamedLayouts to be no larger
        // than kMaxLayouts.
        while (copy.groups.size() > kMaxLayouts - copy.named.size()) {
            auto oldest = copy.groups.begin();
            for (auto it = copy.groups.begin(); it != copy.groups.end(); ++it) {
                if (it->used_day < oldest->used_day) oldest = it;
            }
            copy.groups.erase(oldest);
        }
    }
    if (!write_layouts_file(copy, d.late->layouts_path)) return std::unexpected(AppCommandError::SaveFailed);
    current = std::move(copy);
    return reply_of(d);
}

std::expected<LayoutsReply, AppCommandError> delete_layout_job(const std::string& name, AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!d.late) return std::unexpected(AppCommandError::NotAvailable);
    if (!refresh_held_layouts(d)) return std::unexpected(AppCommandError::SaveFailed);
    LayoutLists copy = d.late->layouts;
    // The name is cleaned before it is compared; one that cannot be cleaned matches nothing and
    // ends as NotFound.
    const auto cleaned = proto::text::sanitize_display_text(name, proto::text::NameLimit::Bytes64);
    const auto before = copy.named.size();
    if (cleaned) {
        std::erase_if(copy.named, [&](const NamedLayout& l) { return is_confusable_with(l.name, *cleaned); });
    }
    if (copy.named.size() == before) return std::unexpected(AppCommandError::NotFound);
    // `cleaned` has a value here, since the list can only have shrunk if it did.
    if (d.settings.default_layout && is_confusable_with(*d.settings.default_layout, *cleaned)) {
        if (!refresh_held_settings(d)) return std::unexpected(AppCommandError::SaveFailed);
        Settings s = d.settings;
        s.default_layout.reset();
        // The default is cleared on disk before the layout goes. If the layouts write then fails,
        // the layout survives without being the default; the reverse order could leave a default
        // that names a missing layout.
        if (!save_and_swap_settings(d, std::move(s))) return std::unexpected(AppCommandError::SaveFailed);
    }
    if (!write_layouts_file(copy, d.late->layouts_path)) return std::unexpected(AppCommandError::SaveFailed);
    d.late->layouts = std::move(copy);
    return reply_of(d);
}

}  // namespace qm::portable
