/*
 * Turns the JSON of one command into a typed AppCommand, or into an error text at the first
 * problem found. The command's name is looked up in a table and its position becomes the kind; the
 * kind selects a field list, the record is opened against that list, and each value is converted
 * and checked by position. Settings patches take a similar path, by key or by position. The order
 * of the name tables is therefore part of the format: positions are cast to enumerators and used
 * as switch cases.
 */
#include "app/api/app_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "portable/names.hpp"
#include "portable/settings/validators.hpp"

namespace qm::app::api {
namespace {

namespace settings = portable::settings;

// The position is the numeric value of AppCommandKind, used both to read a command and to name
// one: "deleteLayout" stands at 5 and must be enumerator 5. Every slot needs a name, since a
// missing entry would be an empty string that an empty `type` matches.
constexpr std::array<std::string_view, kAppCommandKinds> kAppTags = {
    "getSettings",     "updateSettings",    "resetRelays",   "listLayouts",  "saveLayout",
    "deleteLayout",    "forgetSeenViewers", "ownIdentity",   "listBlocked",  "exportDiagnostics",
    "runNetworkCheck", "checkForUpdate",    "installUpdate", "cancelUpdate", "openReleasePage",
    "prepareRemoval",  "removeFromPc",
};

// A key's position is also its case number in apply_patch_member and its place in the array form
// of a patch. Inserting a key in the middle shifts all later ones in both, so the table and the
// switch must change together.
constexpr std::array<std::string_view, 20> kPatchKeys = {
    "name",
    "quality",
    "qualityAuto",
    "prioritize",
    "audioMode",
    "gameVolume",
    "inviteIncludeLan",
    "requireApproval",
    "relayUrls",
    "joinSounds",
    "toasts",
    "pauseHotkey",
    "showOnDiscord",
    "shareStreams",
    "seenViewersEnabled",
    "startWithWindows",
    "closeToTray",
    "updateCheck",
    "layoutAutoRestore",
    "defaultLayout",
};
// In this table and the next four, the order must follow the enumerators' values, because
// enum_member casts the position directly: "sharp" becomes QualityPreset value 1.
constexpr std::array<std::string_view, 3> kQuality = {"smooth", "sharp", "max"};
constexpr std::array<std::string_view, 2> kPrioritize = {"smoothness", "sharpness"};
constexpr std::array<std::string_view, 3> kAudioMode = {"gameOnly", "allPcAudio", "none"};
constexpr std::array<std::string_view, 2> kCloseToTray = {"whileActive", "always"};
constexpr std::array<std::string_view, 2> kUpdateCheck = {"auto", "manual"};

// Returns a bare unexpected, which converts to a Read of whatever type the calling function
// returns.
std::unexpected<std::string> refuse(std::string_view name, std::string_view what) {
    return std::unexpected(field_error(name, what));
}

// Casts the index from read_enumeration without a mapping, so E must number its members from zero
// in the order of the table.
template <class E, std::size_t N>
Read<E> enum_member(const Json& value, const std::array<std::string_view, N>& names, std::string_view name) {
    auto index = read_enumeration(value, names, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// A display name or layout name, or null to clear it.
Read<std::optional<std::string>> clearable_name(const Json& value, std::string_view name) {
    // Null succeeds with an empty optional; it is a value to store and not a failure.
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return refuse(name, "expected a string or null");
    auto checked = portable::check_display_name(value.get_ref<const std::string&>());
    if (!checked) return refuse(name, portable::display_name_error_text(checked.error()));
    return std::optional<std::string>(std::move(*checked));
}

// Stores a successful read and passes a failed one on, leaving the target as it was. Where U is
// itself an optional, storing an empty one still fills the outer optional, so "clear this" stays
// distinct from "not mentioned".
template <class T, class U>
Read<void> set(Read<T> read, std::optional<U>& into) {
    if (!read) return std::unexpected(std::move(read.error()));
    into = std::move(*read);
    return {};
}

// Reads one value into the patch member that belongs to the index. The index is not checked here:
// callers must keep it below the size of kPatchKeys. The last key, 19, is handled by the default
// case.
Read<void> apply_patch_member(std::size_t index, const Json& value, portable::SettingsPatch& patch) {
    const std::string_view name = kPatchKeys[index];
    switch (index) {
        case 0:
            return set(clearable_name(value, name), patch.name);
        case 1:
            return set(enum_member<settings::QualityPreset>(value, kQuality, name), patch.quality);
        case 2:
            return set(read_bool(value, name), patch.quality_auto);
        case 3:
            return set(enum_member<settings::Prioritize>(value, kPrioritize, name), patch.prioritize);
        case 4:
            return set(enum_member<settings::AudioMode>(value, kAudioMode, name), patch.audio_mode);
        case 5: {
            // The limit of 255 makes the cast below lossless: 300 is refused here, where a cast
            // would have turned it into 44. The range a volume may really have is left to
            // check_game_volume.
            auto volume = read_unsigned(value, 255, name);
            if (!volume) return std::unexpected(std::move(volume.error()));
            auto checked = settings::check_game_volume(static_cast<std::uint8_t>(*volume));
            if (!checked) return refuse(name, checked.error());
            patch.game_volume = *checked;
            return {};
        }
        case 6:
            return set(read_bool(value, name), patch.invite_include_lan);
        case 7:
            return set(read_bool(value, name), patch.require_approval);
        case 8: {
            if (!value.is_array()) return refuse(name, "expected an array of strings");
            std::vector<std::string> urls;
            for (const auto& url : value) {
                if (!url.is_string()) return refuse(name, "expected an array of strings");
                // More than four fail anyway; this keeps a long list from being copied whole.
                if (urls.size() > 4) return refuse(name, "too many relay URLs");
                urls.push_back(url.get<std::string>());
            }
            // The loop tests the count before it adds, so a fifth URL is still copied and only a
            // sixth is refused there. A list of exactly five reaches this check. The patch is
            // changed only once the whole list has passed.
            auto checked = settings::check_relay_urls(std::move(urls));
            if (!checked) return refuse(name, checked.error());
            patch.relay_urls = std::move(*checked);
            return {};
        }
        case 9:
            return set(read_bool(value, name), patch.join_sounds);
        case 10:
            return set(read_bool(value, name), patch.toasts);
        case 11: {
            if (value.is_null()) {
                patch.pause_hotkey = std::optional<settings::PauseHotkey>();
                return {};
            }
            if (!value.is_string()) return refuse(name, "expected a string or null");
            auto hotkey = settings::parse_pause_hotkey(value.get_ref<const std::string&>());
            if (!hotkey) return refuse(name, hotkey.error());
            patch.pause_hotkey = std::optional<settings::PauseHotkey>(*hotkey);
            return {};
        }
        case 12:
            return set(read_bool(value, name), patch.show_on_discord);
        case 13:
            return set(read_bool(value, name), patch.share_streams);
        case 14:
            return set(read_bool(value, name), patch.seen_viewers_enabled);
        case 15:
            return set(read_bool(value, name), patch.start_with_windows);
        case 16:
            return set(enum_member<settings::CloseToTray>(value, kCloseToTray, name), patch.close_to_tray);
        case 17:
            return set(enum_member<settings::UpdateCheck>(value, kUpdateCheck, name), patch.update_check);
        case 18:
            return set(read_bool(value, name), patch.layout_auto_restore);
        default:
            return set(clearable_name(value, name), patch.default_layout);
    }
}

// The six numbers come first and "visible" last, because read_layout_tile reads positions 0 to 5
// in a loop and position 6 by itself.
constexpr std::array<std::string_view, 7> kTileFields = {"slot", "x", "y", "w", "h", "z", "visible"};
constexpr std::array<std::string_view, 3> kLayoutFields = {"name", "size", "tiles"};
constexpr std::size_t kMaxSavedTiles = 16;

// Checks only the type and width of each value. Whether the rectangle makes sense is decided
// later, in read_saved_layout, after all tiles have been read.
Read<portable::LayoutTile> read_layout_tile(Json& value) {
    auto record = RecordReader::open(value, kTileFields, "tile");
    if (!record) return std::unexpected(std::move(record.error()));
    std::array<std::uint64_t, 6> n{};
    // Each limit is the largest value of the type the number is cast to below, in the order of
    // kTileFields. A slot of 256 is refused instead of becoming 0.
    constexpr std::array<std::uint64_t, 6> kMax = {255, 65535, 65535, 65535, 65535, 255};
    for (std::size_t i = 0; i < n.size(); ++i) {
        auto read = read_unsigned(*record->field(i), kMax[i], kTileFields[i]);
        if (!read) return std::unexpected(std::move(read.error()));
        n[i] = *read;
    }
    auto visible = read_bool(*record->field(6), "visible");
    if (!visible) return std::unexpected(std::move(visible.error()));
    return portable::LayoutTile{static_cast<std::uint8_t>(n[0]),
                                static_cast<std::uint16_t>(n[1]),
                                static_cast<std::uint16_t>(n[2]),
                                static_cast<std::uint16_t>(n[3]),
                                static_cast<std::uint16_t>(n[4]),
                                static_cast<std::uint8_t>(n[5]),
                                *visible};
}

// Works in two passes: first the JSON shape of the name, size and every tile, then the rules for
// their contents. A tile with a wrongly typed field is therefore reported before a name that
// breaks the naming rules.
Read<portable::NamedLayout> read_saved_layout(Json& value) {
    auto record = RecordReader::open(value, kLayoutFields, "layout");
    if (!record) return std::unexpected(std::move(record.error()));
    const Json& name = *record->field(0);
    if (!name.is_string()) return refuse("name", "expected a string");
    auto size = read_unsigned(*record->field(1), 255, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    Json& tiles_value = *record->field(2);
    if (!tiles_value.is_array()) return refuse("tiles", "expected an array");
    std::vector<portable::LayoutTile> tiles;
    // The reservation is capped, so the length of the incoming array does not decide how much is
    // allocated: 1000 elements still reserve 16.
    tiles.reserve(std::min(tiles_value.size(), kMaxSavedTiles));
    for (auto& element : tiles_value) {
        // Tested before the element is read, so sixteen tiles pass and a seventeenth ends the read
        // without being parsed.
        if (tiles.size() == kMaxSavedTiles) return refuse("tiles", "at most 16 tiles");
        auto tile = read_layout_tile(element);
        if (!tile) return std::unexpected(std::move(tile.error()));
        tiles.push_back(*tile);
    }
    // The validated layout: its name, then each tile's rectangle, then the slots.
    auto checked_name = portable::check_layout_name(name.get_ref<const std::string&>());
    if (!checked_name) return refuse("name", checked_name.error());
    for (const auto& t : tiles) {
        auto inside = portable::check_tile_rect(t.slot, t.x, t.y, t.w, t.h, t.z, t.visible);
        if (!inside) return refuse("tiles", inside.error());
    }
    const auto layout_size = static_cast<std::uint8_t>(*size);
    // Runs last because it needs the size together with the complete set of tiles. Its refusal
    // names the layout, as no single tile is at fault.
    if (auto slots = portable::check_layout_slots(layout_size, tiles); !slots)
        return refuse("layout", slots.error());
    return portable::NamedLayout{std::move(*checked_name), layout_size, std::move(tiles)};
}

// Turns 32 hex digits into 16 bytes, the high digit of each pair first. Uppercase digits are
// refused, so a token has exactly one accepted spelling.
Read<std::array<std::uint8_t, 16>> read_token(const Json& value) {
    if (!value.is_string()) return refuse("token", "expected a string");
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > 32) return refuse("token", "32 lowercase hex digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // The loop below reads up to text[31] without a bounds check and relies on the length being
    // exact.
    if (text.size() != 32) return refuse("token", "32 lowercase hex digits");
    std::array<std::uint8_t, 16> token{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return refuse("token", "32 lowercase hex digits");
        // The shift binds tighter than the or: "3f" gives 3 << 4 = 48, then 48 | 15 = 63.
        token[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return token;
}

// The order in these four tables is the numbering read_fields uses in r.field(n); swapping two
// names would hand each value to the wrong reader.
constexpr std::array<std::string_view, 1> kPatchField = {"patch"};
constexpr std::array<std::string_view, 2> kSaveFields = {"layout", "replace"};
constexpr std::array<std::string_view, 1> kNameField = {"name"};
constexpr std::array<std::string_view, 3> kRemoveFields = {"confirm", "token", "firewallContinue"};

// Expects a kind for which fields_of gave a list. Anything other than the three named kinds is
// read as removeFromPc, so a new command with fields needs a case here as well as an entry in
// fields_of. Fields are read in order and the first bad one decides the error text.
Read<AppCommand> read_fields(AppCommandKind kind, const RecordReader& r) {
    AppCommand command{kind, app_cmd::NoFields{}};
    switch (kind) {
        case AppCommandKind::UpdateSettings: {
            auto patch = read_settings_patch(*r.field(0));
            if (!patch) return std::unexpected(std::move(patch.error()));
            command.fields = app_cmd::UpdateSettings{std::move(*patch)};
            return command;
        }
        case AppCommandKind::SaveLayout: {
            auto layout = read_saved_layout(*r.field(0));
            if (!layout) return std::unexpected(std::move(layout.error()));
            auto replace = read_bool(*r.field(1), "replace");
            if (!replace) return std::unexpected(std::move(replace.error()));
            command.fields = app_cmd::SaveLayout{std::move(*layout), *replace};
            return command;
        }
        case AppCommandKind::DeleteLayout: {
            const Json& name = *r.field(0);
            if (!name.is_string()) return refuse("name", "expected a string");
            auto checked = portable::check_layout_name(name.get_ref<const std::string&>());
            if (!checked) return refuse("name", checked.error());
            command.fields = app_cmd::DeleteLayout{std::move(*checked)};
            return command;
        }
        default: {  // removeFromPc
            const Json& confirm = *r.field(0);
            // Only the JSON literal true passes; false, 1 and "true" are all refused. The value is
            // not kept in the command, since a command that was read can only have had it true.
            if (!confirm.is_boolean() || !confirm.get<bool>()) return refuse("confirm", "true");
            auto token = read_token(*r.field(1));
            if (!token) return std::unexpected(std::move(token.error()));
            auto firewall = read_bool(*r.field(2), "firewallContinue");
            if (!firewall) return std::unexpected(std::move(firewall.error()));
            command.fields = app_cmd::RemoveFromPc{*token, *firewall};
            return command;
        }
    }
}

// Gives the field names a kind expects, or nothing for a command without fields. The spans point
// at constants with static storage, so they stay valid after the return.
std::optional<std::span<const std::string_view>> fields_of(AppCommandKind kind) {
    switch (kind) {
        case AppCommandKind::UpdateSettings:
            return kPatchField;
        case AppCommandKind::SaveLayout:
            return kSaveFields;
        case AppCommandKind::DeleteLayout:
            return kNameField;
        case AppCommandKind::RemoveFromPc:
            return kRemoveFields;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string_view app_command_tag(AppCommandKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    // A kind outside the table yields "unknown" instead of an access past its end.
    return i < kAppTags.size() ? kAppTags[i] : std::string_view("unknown");
}

// Accepts an object by key or an array by position, so ["Ann", "sharp"] sets the name and the
// quality. An empty object or array gives a patch that sets nothing. Values collect in a local
// patch, so a failure returns only the error and never a half-filled patch.
Read<portable::SettingsPatch> read_settings_patch(Json& patch) {
    portable::SettingsPatch read;
    if (patch.is_array()) {
        // Keeps the index within kPatchKeys, which apply_patch_member relies on. A shorter array
        // is fine and leaves the remaining settings unmentioned, but a null inside it is not a
        // gap: it goes to that key's reader like any other value.
        if (patch.size() > kPatchKeys.size())
            return std::unexpected(std::string("patch: more than 20 values"));
        for (std::size_t i = 0; i < patch.size(); ++i) {
            if (auto applied = apply_patch_member(i, patch[i], read); !applied)
                return std::unexpected(std::move(applied.error()));
        }
        return read;
    }
    if (!patch.is_object()) return std::unexpected(std::string("patch: expected an object"));
    for (const auto& [key, value] : patch.items()) {
        // The offset of the match is the index apply_patch_member expects: "toasts" is found at 10
        // and handled by case 10. One unknown key refuses the whole patch.
        auto found = std::find(kPatchKeys.begin(), kPatchKeys.end(), key);
        if (found == kPatchKeys.end()) return std::unexpected(fmt::format("patch: unknown key `{}`", key));
        if (auto applied =
                apply_patch_member(static_cast<std::size_t>(found - kPatchKeys.begin()), value, read);
            !applied)
            return std::unexpected(std::move(applied.error()));
    }
    return read;
}

// The name comes from `type` in an object or from the first element of an array, so {"type":
// "listLayouts"} and ["listLayouts"] read alike. The name is settled before any field is looked
// at, because it decides which fields are expected.
Read<AppCommand> read_app_command(Json& cmd) {
    const Json* tag = nullptr;
    if (cmd.is_object()) {
        auto found = cmd.find("type");
        if (found == cmd.end()) return std::unexpected(std::string("command: missing field `type`"));
        tag = &*found;
    } else if (cmd.is_array() && !cmd.empty()) {
        tag = &cmd[0];
    } else {
        return std::unexpected(std::string("command: expected an object or an array"));
    }
    if (!tag->is_string()) return std::unexpected(std::string("field `type`: expected a command name"));
    auto known = std::find(kAppTags.begin(), kAppTags.end(), tag->get_ref<const std::string&>());
    if (known == kAppTags.end()) return std::unexpected(std::string("field `type`: unknown command"));
    // The offset is always a valid kind here, as a name that was not found has already returned.
    const auto kind = static_cast<AppCommandKind>(known - kAppTags.begin());

    const auto fields = fields_of(kind);
    if (!fields) {
        // An array may hold nothing besides the name. In an object, members other than `type` are
        // not looked at for these commands.
        if (cmd.is_array() && cmd.size() != 1)
            return std::unexpected(fmt::format("{}: expected no fields", app_command_tag(kind)));
        return AppCommand{kind, app_cmd::NoFields{}};
    }
    auto record = RecordReader::open(cmd, *fields, app_command_tag(kind), 1, true);
    if (!record) return std::unexpected(std::move(record.error()));
    // Field numbers leave out the command name: for deleteLayout, field 0 is the layout's name and
    // not the tag.
    return read_fields(kind, *record);
}

}  // namespace qm::app::api
