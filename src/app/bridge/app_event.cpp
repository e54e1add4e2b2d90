/*
 * Turns an AppEvent into compact JSON text and sends it to the window labelled "main".
 * app_event_json visits the variant, and the arm for the event's type writes one whole object into
 * a JsonWriter, whose text is then moved out. emit_app_event gets that text through
 * write_app_event and hands it to the application handle; a failure at either step ends in a
 * warning. The helpers append to the writer they are given, so the order of the calls is the order
 * of the keys.
 */
#include "app/bridge/app_event.hpp"

#include "portable/store/json_writer.hpp"
#include "portable/update/release_info_json.hpp"
#include "sys/log.hpp"

namespace qm::app::bridge {

namespace {

using portable::store::JsonWriter;

// Indexed by the numeric value of RegistryTarget, so the words must keep the enumerators' order:
// StartupEntry is 1 and gives "startupEntry". An enumerator added without a word here would make
// the lookup read past the end.
constexpr const char* kTargets[] = {"linkRegistration", "startupEntry"};
// Indexed by ElevationOffer in the same way: Manual is 2 and gives "manual".
constexpr const char* kOffers[] = {"elevate", "elevateAfterWarning", "manual"};

// Joins several lambdas into one callable with an overload for each, so that std::visit picks the
// arm by the alternative's type. No arm here is generic, so a new alternative in either variant
// does not compile until it gets its own arm.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Needs an open object in the writer and leaves it open, so the caller can go on adding fields
// after the array.
void write_strings(JsonWriter& out, std::string_view name, const std::vector<std::string>& texts) {
    out.key(name).begin_array();
    for (const auto& text : texts) out.value(text);
    out.end_array();
}

// Writes a complete object as the value of a key already written. A DeleteStale with path "p" and
// a connected drive gives {"type":"deleteStale","path":"p","driveNotConnected":false}.
void write_action(JsonWriter& out, const RegistryAction& action) {
    out.begin_object();
    std::visit(Overloaded{
                   [&](const removal::Delete&) { out.field("type", "delete"); },
                   [&](const removal::DeleteStale& a) {
                       out.field("type", "deleteStale")
                           .field("path", a.path)
                           .field("driveNotConnected", a.drive_not_connected);
                   },
                   [&](const removal::KeepOtherCopy& a) {
                       out.field("type", "keepOtherCopy").field("path", a.path);
                   },
                   [&](const removal::KeepForeign&) { out.field("type", "keepForeign"); },
               },
               action);
    out.end_object();
}

void write_preview(JsonWriter& out, const RemovalPreview& preview) {
    out.begin_object().key("registry").begin_array();
    for (const auto& item : preview.registry) {
        // The key "action" is left waiting for its value, which write_action supplies; nothing may
        // be written between the two.
        out.begin_object().field("target", kTargets[static_cast<std::size_t>(item.target)]).key("action");
        write_action(out, item.action);
        out.end_object();
    }
    out.end_array();
    write_strings(out, "exeLeftovers", preview.exe_leftovers);
    out.key("dataFolders").begin_array();
    for (const auto& folder : preview.data_folders) {
        out.begin_object()
            .field("path", folder.path)
            .field("primary", folder.primary)
            .field("deleteCount", folder.delete_count);
        write_strings(out, "foreign", folder.foreign);
        out.field("foreignMore", folder.foreign_more).field("inUse", folder.in_use).end_object();
    }
    out.end_array();
    const auto& firewall = preview.firewall;
    out.key("firewall").begin_object().field("ownRules", firewall.own_rules);
    write_strings(out, "stalePaths", firewall.stale_paths);
    out.field("staleMore", firewall.stale_more)
        .field("offer", kOffers[static_cast<std::size_t>(firewall.offer)])
        .end_object();
    out.end_object();
}

std::string token_hex(const std::array<std::uint8_t, 16>& token) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (const std::uint8_t byte : token) {
        // The high four bits come first and leading zeros stay: 0xA7 gives "a7" and 0x05 gives
        // "05", so 16 bytes fill exactly the 32 characters reserved.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

std::string app_event_json(const AppEvent& event) {
    JsonWriter out(portable::store::JsonLayout::Compact);
    std::visit(Overloaded{
                   [&](const app_event::UpdateAvailable& e) {
                       portable::update::write_release_info_json(out, "updateAvailable", e.release);
                   },
                   [&](const app_event::UpdateProgressed& e) {
                       out.begin_object()
                           .field("type", "updateProgress")
                           .field("phase", portable::update::update_phase_name(e.progress.phase))
                           .field("receivedBytes", e.progress.received_bytes)
                           .field("totalBytes", e.progress.total_bytes)
                           .end_object();
                   },
                   [&](const app_event::UpdateFailed& e) {
                       out.begin_object().field("type", "updateFailed");
                       portable::update::write_update_failure_reason(out, e.reason);
                       out.end_object();
                   },
                   [&](const app_event::RemovalReady& e) {
                       out.begin_object().field("type", "removalReady").key("preview");
                       write_preview(out, e.preview);
                       out.field("token", token_hex(e.token)).end_object();
                   },
                   [&](const app_event::HotkeyPause& e) {
                       out.begin_object().field("type", "hotkeyPause").field("paused", e.paused).end_object();
                   },
               },
               event);
    return std::move(out).take();
}

std::expected<std::pair<std::string, std::string>, std::string> write_app_event(std::string_view event_name,
                                                                                const AppEvent& event) {
    return std::pair<std::string, std::string>(std::string(event_name), app_event_json(event));
}

void emit_app_event(AppHandle& app, const AppEvent& event) {
    static const sys::Log log("quillmere_app::app_api::glue");
    auto written = write_app_event("app-event", event);
    if (!written) {
        log.warn("app event not delivered", sys::field("error", written.error()));
        return;
    }
    // The name goes as a view into the pair, which outlives the call; only the text is moved out.
    if (auto sent = app.emit_to("main", written->first, std::move(written->second)); !sent) {
        log.warn("app event not delivered", sys::field("error", sent.error()));
    }
}

}  // namespace qm::app::bridge
