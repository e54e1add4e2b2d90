/*
 * Converts the settings record to and from its JSON text, and connects that to loading and saving
 * the file. Both version readers share read_settings, which starts from a default record,
 * overwrites what the text provides and finally rejects keys it did not ask for. Single values go
 * through the validators, whose plain messages or_fault ties to a JSON token. Encoding writes the
 * current version with the keys in the order of the record's fields, using null for a setting that
 * is none.
 */
#include "portable/settings/settings_file.hpp"

#include "portable/names.hpp"
#include "portable/settings/caches.hpp"
#include "portable/settings/validators.hpp"
#include "portable/store/json_writer.hpp"
#include "portable/store/store_file.hpp"
#include "portable/text_util.hpp"

namespace qm::portable::settings {

namespace {

using store::Fault;
using store::Fields;
using store::JsonNode;
using store::Read;

// Joins a validator's answer to the node it judged. The error type is a parameter because some
// validators answer a fixed C string and others a built std::string; both convert to the Fault's
// message.
template <class T, class E>
Read<T> or_fault(std::expected<T, E> result, const JsonNode& node) {
    if (!result) return std::unexpected(Fault{std::string(result.error()), node.token});
    return std::move(*result);
}

// The parser is passed in, so one body serves all the enumerations. A value that is not a string
// fails before the parser is called.
template <class T, class Parse>
Read<T> read_enum(const JsonNode& node, Parse parse) {
    QM_READ_TRY(text, store::read_string(node));
    return or_fault<T>(parse(text), node);
}

// Null is a successful read of "no name", which differs from a missing key: the caller assigns the
// empty optional here, but skips the assignment when the key is absent.
Read<std::optional<std::string>> read_optional_name(const JsonNode& node) {
    if (store::is_null(node)) return std::optional<std::string>{};
    QM_READ_TRY(name, read_json_display_name(node));
    return std::optional<std::string>(std::move(name));
}

// An absent key leaves `out` at the default it already holds. A null does not count as absent:
// read_bool refuses it, as it does any other type.
Read<void> read_bool_into(Fields& fields, std::string_view key, bool& out) {
    if (const JsonNode* node = fields.optional(key)) {
        QM_READ_TRY(v, store::read_bool(*node));
        out = v;
    }
    return {};
}

// Reads the keys of version 1, and with `v2` those of version 2 as well, over the defaults.
Read<Settings> read_settings(const JsonNode& root, bool v2) {
    QM_READ_TRY(fields, Fields::of(root));
    Settings s;
    // The value is not used, because the choice of version has been made by the caller through
    // `v2`. The key must still be taken, or finish() would report it as unknown.
    QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
    (void)version;
    if (const JsonNode* n = fields.optional("name")) {
        QM_READ_TRY(v, read_optional_name(*n));
        s.name = std::move(v);
    }
    if (const JsonNode* n = fields.optional("quality")) {
        QM_READ_TRY(v, read_enum<QualityPreset>(*n, parse_quality_preset));
        s.quality = v;
    }
    // Without `v2` the key is not asked for, so a version 1 text that contains it fails in
    // finish() as an unknown field. The same holds for the larger block below.
    if (v2) QM_READ_CHECK(read_bool_into(fields, "qualityAuto", s.quality_auto));
    if (const JsonNode* n = fields.optional("prioritize")) {
        QM_READ_TRY(v, read_enum<Prioritize>(*n, parse_prioritize));
        s.prioritize = v;
    }
    if (const JsonNode* n = fields.optional("audioMode")) {
        QM_READ_TRY(v, read_enum<AudioMode>(*n, parse_audio_mode));
        s.audio_mode = v;
    }
    if (const JsonNode* n = fields.optional("gameVolume")) {
        // The limit of 255 keeps the cast from wrapping: 300 is refused here instead of turning
        // into 44. Values from 101 to 255 pass this line and get the volume rule's own message.
        QM_READ_TRY(raw, store::read_unsigned(*n, 255));
        QM_READ_TRY(v, or_fault<std::uint8_t>(check_game_volume(static_cast<std::uint8_t>(raw)), *n));
        s.game_volume = v;
    }
    QM_READ_CHECK(read_bool_into(fields, "inviteIncludeLan", s.invite_include_lan));
    QM_READ_CHECK(read_bool_into(fields, "requireApproval", s.require_approval));
    if (const JsonNode* n = fields.optional("relayUrls")) {
        QM_READ_TRY(items, store::read_array(*n));
        std::vector<std::string> urls;
        for (const JsonNode& item : *items) {
            // A wrong item type is reported at the item itself, whereas a broken rule of the list,
            // such as too many entries, is reported at the array's opening bracket.
            QM_READ_TRY(url, store::read_string(item));
            urls.push_back(std::move(url));
        }
        QM_READ_TRY(v, or_fault<std::vector<std::string>>(check_relay_urls(std::move(urls)), *n));
        s.relay_urls = std::move(v);
    }
    if (v2) {
        QM_READ_CHECK(read_bool_into(fields, "joinSounds", s.join_sounds));
        QM_READ_CHECK(read_bool_into(fields, "toasts", s.toasts));
        if (const JsonNode* n = fields.optional("pauseHotkey")) {
            // The default is a real shortcut, Ctrl+Shift+B, so null has to clear it explicitly. A
            // missing key keeps the default.
            if (store::is_null(*n)) {
                s.pause_hotkey.reset();
            } else {
                QM_READ_TRY(text, store::read_string(*n));
                QM_READ_TRY(v, or_fault<PauseHotkey>(parse_pause_hotkey(text), *n));
                s.pause_hotkey = v;
            }
        }
        QM_READ_CHECK(read_bool_into(fields, "showOnDiscord", s.show_on_discord));
        QM_READ_CHECK(read_bool_into(fields, "shareStreams", s.share_streams));
        QM_READ_CHECK(read_bool_into(fields, "seenViewersEnabled", s.seen_viewers_enabled));
        QM_READ_CHECK(read_bool_into(fields, "startWithWindows", s.start_with_windows));
        if (const JsonNode* n = fields.optional("closeToTray")) {
            QM_READ_TRY(v, read_enum<CloseToTray>(*n, parse_close_to_tray));
            s.close_to_tray = v;
        }
        QM_READ_CHECK(read_bool_into(fields, "trayHintShown", s.tray_hint_shown));
        QM_READ_CHECK(read_bool_into(fields, "shareNoticeShown", s.share_notice_shown));
        if (const JsonNode* n = fields.optional("updateCheck")) {
            QM_READ_TRY(v, read_enum<UpdateCheck>(*n, parse_update_check));
            s.update_check = v;
        }
        QM_READ_CHECK(read_bool_into(fields, "layoutAutoRestore", s.layout_auto_restore));
        if (const JsonNode* n = fields.optional("defaultLayout")) {
            QM_READ_TRY(v, read_optional_name(*n));
            s.default_layout = std::move(v);
        }
        if (const JsonNode* n = fields.optional("encoderCaps")) {
            // The reader answers an optional of its own, so a null in the text is stored as none
            // and does not fail the record.
            QM_READ_TRY(v, read_encoder_caps(*n));
            s.encoder_caps = v;
        }
        if (const JsonNode* n = fields.optional("linkMemory")) {
            QM_READ_TRY(v, read_link_memory(*n));
            s.link_memory = v;
        }
        if (const JsonNode* n = fields.optional("linkPromptDismissed")) {
            QM_READ_TRY(v, read_link_prompt_dismissed(*n));
            s.link_prompt_dismissed = v;
        }
    }
    // Runs after every key of the chosen version has been asked for. A new setting must be read
    // above this line, or files that contain it will be refused.
    QM_READ_CHECK(fields.finish());
    return s;
}

// Writes the key even when there is no value, so the set of keys in the file stays the same for
// any record.
template <class T>
void optional_text(store::JsonWriter& w, std::string_view key, const std::optional<T>& value) {
    w.key(key);
    if (value) {
        w.value(std::string_view(*value));
    } else {
        w.null();
    }
}

}  // namespace

// The generic reader parses the text and calls the lambda with the root node; the flag is the sole
// difference between the two versions.
store::ReadResult<Settings> read_settings_v1(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) { return read_settings(root, false); });
}

store::ReadResult<Settings> read_settings_v2(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) { return read_settings(root, true); });
}

// Does not validate: a record changed in memory is written as it stands, and a value outside its
// rule, such as a volume of 101, would be refused on the next read. Callers should apply the
// validators before they store a value.
std::string encode_settings(const Settings& s) {
    store::JsonWriter w(store::JsonLayout::Pretty);
    w.begin_object().field("version", 2u);
    optional_text(w, "name", s.name);
    w.field("quality", enum_name(s.quality))
        .field("qualityAuto", s.quality_auto)
        .field("prioritize", enum_name(s.prioritize))
        .field("audioMode", enum_name(s.audio_mode))
        .field("gameVolume", s.game_volume)
        .field("inviteIncludeLan", s.invite_include_lan)
        .field("requireApproval", s.require_approval)
        .key("relayUrls")
        .begin_array();
    for (const auto& url : s.relay_urls) w.value(std::string_view(url));
    w.end_array().field("joinSounds", s.join_sounds).field("toasts", s.toasts);
    w.key("pauseHotkey");
    if (s.pause_hotkey) {
        // The view refers to a temporary string, which lives until the end of this full
        // expression, and so throughout the call to value().
        w.value(std::string_view(format_pause_hotkey(*s.pause_hotkey)));
    } else {
        w.null();
    }
    w.field("showOnDiscord", s.show_on_discord)
        .field("shareStreams", s.share_streams)
        .field("seenViewersEnabled", s.seen_viewers_enabled)
        .field("startWithWindows", s.start_with_windows)
        .field("closeToTray", enum_name(s.close_to_tray))
        .field("trayHintShown", s.tray_hint_shown)
        .field("shareNoticeShown", s.share_notice_shown)
        .field("updateCheck", enum_name(s.update_check))
        .field("layoutAutoRestore", s.layout_auto_restore);
    optional_text(w, "defaultLayout", s.default_layout);
    w.key("encoderCaps");
    if (s.encoder_caps) {
        write_encoder_caps(w, *s.encoder_caps);
    } else {
        w.null();
    }
    w.key("linkMemory");
    if (s.link_memory) {
        write_link_memory(w, *s.link_memory);
    } else {
        w.null();
    }
    w.key("linkPromptDismissed");
    if (s.link_prompt_dismissed) {
        // Gives 32 lowercase digits for the 16 bytes, the form read_link_prompt_dismissed demands.
        w.value(std::string_view(encode_hex_lower(*s.link_prompt_dismissed)));
    } else {
        w.null();
    }
    w.end_object();
    return std::move(w).take();
}

store::StoreResult<void> write_settings_file(const Settings& settings, const std::filesystem::path& path) {
    return store::save_store_file(path, encode_settings(settings), kSettingsLimit);
}

store::LoadOutcome<Settings> load_settings(const std::filesystem::path& path) {
    // The span spells out its element type because the table is a plain array, from which the
    // template could not deduce it.
    return store::versioned_load<Settings>(path, kSettingsLimit, std::span<const store::VersionReader<Settings>>(kSettingsReaders));
}

}  // namespace qm::portable::settings
