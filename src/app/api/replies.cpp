/*
 * Turns the results of application commands into the JSON text the page receives. write_app_reply
 * opens one object, lets the branch for the reply's type add "type" and its members through the
 * helpers, then closes it and takes the text. All helpers append to the same JsonWriter, so the
 * order of the calls is the order of the keys, and each helper relies on its caller having the
 * right object or key open. Error codes take a separate path: a store error is first mapped to
 * this API's enum, which then indexes a table of words.
 */
#include "app/api/replies.hpp"

#include <array>

#include "portable/settings/validators.hpp"
#include "portable/update/release_info_json.hpp"

namespace qm::app::api {
namespace {

using portable::store::JsonLayout;
using portable::store::JsonWriter;

// Indexed by the number of AppCommandError, so the order must match the enum: Busy is 2 and gives
// "busy". A new enumerator needs its word at the same position, or the lookup gives a wrong word
// or reads past the end.
constexpr std::array<std::string_view, 10> kErrorCodes = {
    "invalidInput", "notAvailable", "busy",       "refusedWhileLive", "nameTaken",
    "full",         "notFound",     "saveFailed", "expired",          "internal",
};
// Indexed by the number of a relay row's status; reordering that enum without this table would
// report the wrong state.
constexpr std::array<std::string_view, 5> kRelayWords = {"healthy", "unresolvable", "notGlobal",
                                                         "unreachable", "notChecked"};
// Indexed by the number of the report's port mapping, under the same rule as the relay words.
constexpr std::array<std::string_view, 3> kPortMappingWords = {"mapped", "unavailable", "unknown"};

// Writes the key in both cases, so the page sees null for an absent text, while an empty text
// stays "".
void optional_text(JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
    out.key(key);
    if (text) {
        out.value(*text);
    } else {
        out.null();
    }
}

// Adds two members to an object the caller has already opened and will close; it writes no braces
// of its own around them.
void write_layouts(JsonWriter& out, const portable::LayoutsReply& layouts) {
    out.key("layouts").begin_array();
    for (const auto& layout : layouts.layouts) {
        // This chain ends with the layout's object and its "tiles" array both open; the tiles loop
        // fills the array, and the line after the loop closes the two, inner one first.
        out.begin_object().field("name", layout.name).field("size", layout.size).key("tiles").begin_array();
        for (const auto& t : layout.tiles) {
            out.begin_object()
                .field("slot", t.slot)
                .field("x", t.x)
                .field("y", t.y)
                .field("w", t.w)
                .field("h", t.h)
                .field("z", t.z)
                .field("visible", t.visible)
                .end_object();
        }
        out.end_array().end_object();
    }
    out.end_array();
    optional_text(out, "defaultLayout", layouts.default_layout);
}

// Writes a whole object, so the caller must have just written the key it belongs to.
void write_network_report(JsonWriter& out, const portable::diagnostics::NetworkSummary& report) {
    out.begin_object().key("relays").begin_array();
    for (const auto& row : report.relays) {
        out.begin_object()
            .field("host", row.host)
            .field("status", kRelayWords[static_cast<std::size_t>(row.status)])
            .field("home", row.home)
            .key("latencyMs");
        // The key is already out at this point, so exactly one value must follow: the number, or
        // null when no latency was measured.
        if (row.latency_ms) {
            out.value(*row.latency_ms);
        } else {
            out.null();
        }
        out.end_object();
    }
    out.end_array()
        .field("publicIpv4", report.public_ipv4)
        .field("publicIpv6", report.public_ipv6)
        .field("portMapping", kPortMappingWords[static_cast<std::size_t>(report.port_mapping)])
        .end_object();
}

// The file name goes out for Saved alone; the other two kinds are an object with just "type".
void write_export_result(JsonWriter& out, const ExportResult& result) {
    out.begin_object();
    switch (result.kind) {
        case ExportResultKind::Saved:
            out.field("type", "saved").field("fileName", result.file_name);
            break;
        case ExportResultKind::Cancelled:
            out.field("type", "cancelled");
            break;
        case ExportResultKind::RefusedWhileLive:
            out.field("type", "refusedWhileLive");
            break;
    }
    out.end_object();
}

// Each branch must produce one complete object as the value of "status". For a release the
// updater's own writer does that, given the word "available" for its type, so no object is opened
// here; for a failure the reason is added inside the object opened here.
void write_update_status(JsonWriter& out, const UpdateStatus& status) {
    namespace update = portable::update;
    if (const auto* up = std::get_if<update::UpToDate>(&status)) {
        out.begin_object().field("type", "upToDate").field("version", up->version).end_object();
    } else if (const auto* info = std::get_if<update::ReleaseInfo>(&status)) {
        update::write_release_info_json(out, "available", *info);
    } else {
        out.begin_object().field("type", "failed");
        update::write_update_failure_reason(out, std::get<update::CheckFailed>(status).reason);
        out.end_object();
    }
}

}  // namespace

// The number is used as an index without a range check, so only the declared enumerators may be
// passed.
std::string_view app_command_error_code(AppCommandError error) noexcept {
    return kErrorCodes[static_cast<std::size_t>(error)];
}

// The quotes are added by hand without escaping, which holds as long as the codes are plain
// letters.
std::string app_command_error_json(AppCommandError error) {
    return "\"" + std::string(app_command_error_code(error)) + "\"";
}

// Maps by name, since the two enums are separate and their numbers need not agree. The switch has
// no default, so a compiler can warn about an unhandled enumerator; a value outside the listed
// ones falls through to Internal.
AppCommandError from_store_error(portable::AppCommandError error) noexcept {
    using P = portable::AppCommandError;
    switch (error) {
        case P::InvalidInput:
            return AppCommandError::InvalidInput;
        case P::SaveFailed:
            return AppCommandError::SaveFailed;
        case P::NotAvailable:
            return AppCommandError::NotAvailable;
        case P::NameTaken:
            return AppCommandError::NameTaken;
        case P::Full:
            return AppCommandError::Full;
        case P::NotFound:
            return AppCommandError::NotFound;
    }
    return AppCommandError::Internal;
}

// Writes the complete object, braces included. The chain of fields is broken wherever a setting
// may be absent, because those go through optional_text to keep their key with a null.
void write_settings_object(JsonWriter& out, const portable::settings::Settings& s) {
    namespace settings = portable::settings;
    out.begin_object();
    optional_text(out, "name", s.name);
    out.field("quality", settings::enum_name(s.quality))
        .field("qualityAuto", s.quality_auto)
        .field("prioritize", settings::enum_name(s.prioritize))
        .field("audioMode", settings::enum_name(s.audio_mode))
        .field("gameVolume", s.game_volume)
        .field("inviteIncludeLan", s.invite_include_lan)
        .field("requireApproval", s.require_approval)
        .key("relayUrls")
        .begin_array();
    for (const auto& url : s.relay_urls) out.value(url);
    out.end_array().field("joinSounds", s.join_sounds).field("toasts", s.toasts);
    // The hotkey is stored in parsed form and goes out as text. The explicit optional gives both
    // arms of the conditional a common type, which a plain string and nullopt lack.
    optional_text(out, "pauseHotkey",
                  s.pause_hotkey ? std::optional<std::string>(settings::format_pause_hotkey(*s.pause_hotkey))
                                 : std::nullopt);
    out.field("showOnDiscord", s.show_on_discord)
        .field("shareStreams", s.share_streams)
        .field("seenViewersEnabled", s.seen_viewers_enabled)
        .field("startWithWindows", s.start_with_windows)
        .field("closeToTray", settings::enum_name(s.close_to_tray))
        .field("updateCheck", settings::enum_name(s.update_check))
        .field("layoutAutoRestore", s.layout_auto_restore);
    optional_text(out, "defaultLayout", s.default_layout);
    out.field("trayHintShown", s.tray_hint_shown)
        .field("shareNoticeShown", s.share_notice_shown)
        .end_object();
}

// The outer braces are written here, around the visit, so a branch adds members only and must
// leave every nested object or array closed.
std::string write_app_reply(const AppReply& reply) {
    JsonWriter out(JsonLayout::Compact);
    out.begin_object();
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, reply::Done>) {
                out.field("type", "done");
            } else if constexpr (std::is_same_v<R, reply::Settings>) {
                out.field("type", "settings").key("settings");
                write_settings_object(out, r.settings);
            } else if constexpr (std::is_same_v<R, reply::Layouts>) {
                out.field("type", "layouts");
                write_layouts(out, r.layouts);
            } else if constexpr (std::is_same_v<R, reply::Identity>) {
                out.field("type", "identity")
                    .field("fingerprint", r.fingerprint)
                    .field("appVersion", r.app_version);
            } else if constexpr (std::is_same_v<R, reply::Exported>) {
                out.field("type", "exported").key("result");
                write_export_result(out, r.result);
            } else if constexpr (std::is_same_v<R, reply::NetworkReport>) {
                out.field("type", "networkReport").key("report");
                write_network_report(out, r.report);
            } else if constexpr (std::is_same_v<R, reply::Update>) {
                out.field("type", "update").key("status");
                write_update_status(out, r.status);
            } else {
                // Reached by reply::Blocked, the one alternative not named above. A further reply
                // type without a branch of its own would land here, and fail to compile unless it
                // had a fitting "blocked" list.
                out.field("type", "blocked").key("blocked").begin_array();
                for (const auto& entry : r.blocked) {
                    // The fingerprint is worked out from the key at writing time, so an entry
                    // carries only its id and name.
                    out.begin_object()
                        .field("id", proto::key_to_hex(entry.id))
                        .field("name", entry.name)
                        .field("fingerprint", proto::short_id_text(proto::key_fingerprint(entry.id)))
                        .end_object();
                }
                out.end_array();
            }
        },
        reply);
    out.end_object();
    // The writer gives up its text here and must not be used afterwards.
    return std::move(out).take();
}

}  // namespace qm::app::api
