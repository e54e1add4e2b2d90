/*
 * Builds the diagnostics report as a list of titled text sections, and turns relay probes into the
 * rows kept with the last network check. write_diagnostics_report only reads the application
 * record, the stores and the last results, and appends one section per topic through
 * push_report_line. The helpers in the unnamed namespace each render one topic as "key: value"
 * lines. Anything personal is reduced before it reaches the text: a name or layout becomes "set"
 * or "none", and relays and lists become counts. Relay host names and latencies stay in the rows
 * and are not printed.
 */
#include "portable/diagnostics/report.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "portable/settings/caches.hpp"
#include "portable/settings/validators.hpp"
#include "portable/store/json_writer.hpp"
#include "proto/relay_url.hpp"

namespace qm::portable::diagnostics {
namespace {

using settings::Settings;

// Gives the writer one bare value with no object around it, so the result is a single quoted and
// escaped JSON string that can follow a key on its line.
std::string json_string(std::string_view text) {
    store::JsonWriter writer(store::JsonLayout::Compact);
    writer.value(text);
    return std::move(writer).take();
}

const char* flag(bool value) {
    return value ? "true" : "false";
}
// Tells only whether a value exists, so that the value itself never enters the report.
const char* set_or_none(bool present) {
    return present ? "set" : "none";
}

// Puts the whole cache on one line as a compact JSON object, because each setting takes one "key:
// value" line. An absent cache is written as the bare word null.
std::string encoder_caps_text(const std::optional<settings::EncoderCapsCache>& caps) {
    if (!caps) return "null";
    store::JsonWriter w(store::JsonLayout::Compact);
    w.begin_object();
    w.field("gpu", settings::format_gpu_id(caps->gpu_vendor, caps->gpu_device));
    w.key("driver").begin_array();
    for (auto part : caps->driver) w.value(part);
    w.end_array();
    w.field("maxPreset", settings::enum_name(caps->max_preset));
    w.field("encodeP95Us", caps->encode_p95_us);
    w.field("probedDay", caps->probed_day);
    w.end_object();
    return std::move(w).take();
}

// Follows the same form as encoder_caps_text: a one-line JSON object, or null when nothing is
// cached.
std::string link_memory_text(const std::optional<settings::LinkMemoryCache>& link) {
    if (!link) return "null";
    store::JsonWriter w(store::JsonLayout::Compact);
    w.begin_object().field("bps", link->bps).field("recordedDay", link->recorded_day).end_object();
    return std::move(w).take();
}

std::string settings_text(const Settings& s) {
    // Custom relay URLs are counted, not listed: two of them give "custom ×2", and an empty list
    // gives "default".
    const std::string relays =
        s.relay_urls.empty() ? std::string("default") : fmt::format("custom \u00D7{}", s.relay_urls.size());
    const std::string hotkey =
        s.pause_hotkey ? json_string(settings::format_pause_hotkey(*s.pause_hotkey)) : "null";
    // The order here is the order of the lines in the section. The value's form depends on the
    // kind of setting: enumerations and the hotkey are quoted JSON strings, flags and the volume
    // are bare, and the name and the default layout show only their presence. A new setting
    // holding user text should go through set_or_none too.
    const std::pair<const char*, std::string> lines[] = {
        {"name", set_or_none(s.name.has_value())},
        {"quality", json_string(settings::enum_name(s.quality))},
        {"qualityAuto", flag(s.quality_auto)},
        {"prioritize", json_string(settings::enum_name(s.prioritize))},
        {"audioMode", json_string(settings::enum_name(s.audio_mode))},
        {"gameVolume", std::to_string(s.game_volume)},
        {"inviteIncludeLan", flag(s.invite_include_lan)},
        {"requireApproval", flag(s.require_approval)},
        {"relayUrls", relays},
        {"joinSounds", flag(s.join_sounds)},
        {"toasts", flag(s.toasts)},
        {"pauseHotkey", hotkey},
        {"showOnDiscord", flag(s.show_on_discord)},
        {"shareStreams", flag(s.share_streams)},
        {"seenViewersEnabled", flag(s.seen_viewers_enabled)},
        {"startWithWindows", flag(s.start_with_windows)},
        {"closeToTray", json_string(settings::enum_name(s.close_to_tray))},
        {"trayHintShown", flag(s.tray_hint_shown)},
        {"shareNoticeShown", flag(s.share_notice_shown)},
        {"updateCheck", json_string(settings::enum_name(s.update_check))},
        {"layoutAutoRestore", flag(s.layout_auto_restore)},
        {"defaultLayout", set_or_none(s.default_layout.has_value())},
        {"encoderCaps", encoder_caps_text(s.encoder_caps)},
        {"linkMemory", link_memory_text(s.link_memory)},
    };
    std::string out;
    for (const auto& [key, value] : lines) {
        // The line break goes before every line but the first, so the text ends without one, as
        // ReportSection::text requires.
        if (!out.empty()) out += '\n';
        out += key;
        out += ": ";
        out += value;
    }
    return out;
}

const char* home_status_text(RelayStatus status) {
    switch (status) {
        case RelayStatus::Healthy:
            return "healthy";
        case RelayStatus::Unresolvable:
            return "unresolvable";
        case RelayStatus::NotGlobal:
            return "not global";
        case RelayStatus::Unreachable:
            return "unreachable";
        case RelayStatus::NotChecked:
            return "not checked";
    }
    // Reached only by a value outside the enumerators, which is reported like a relay that was not
    // checked.
    return "not checked";
}

const char* port_mapping_text(PortMapping mapping) {
    switch (mapping) {
        case PortMapping::Mapped:
            return "Mapped";
        case PortMapping::Unavailable:
            return "Unavailable";
        case PortMapping::Unknown:
            return "Unknown";
    }
    // A value outside the enumerators counts as unknown.
    return "Unknown";
}

// Condenses the summary into five fixed lines. An absent summary gives one sentence instead, which
// keeps "no check was run" apart from "a check found nothing". An empty relay list gives "0 of 0"
// and the home relay "none".
std::string network_text(const std::optional<NetworkSummary>& network) {
    if (!network) return "Not run in this session";
    const auto healthy = std::count_if(network->relays.begin(), network->relays.end(),
                                       [](const RelayRow& r) { return r.status == RelayStatus::Healthy; });
    // Takes the first row marked as home; if several are marked, the later ones are ignored here.
    // The end iterator stands for no home relay and must be tested before it is dereferenced
    // below.
    const auto home = std::find_if(network->relays.begin(), network->relays.end(),
                                   [](const RelayRow& r) { return r.home; });
    return fmt::format(
        "Relays healthy: {} of {}\nHome relay: {}\nPublic IPv4: {}\nPublic IPv6: {}\nPort mapping: {}",
        healthy, network->relays.size(),
        home == network->relays.end() ? "none" : home_status_text(home->status),
        network->public_ipv4 ? "yes" : "no", network->public_ipv6 ? "yes" : "no",
        port_mapping_text(network->port_mapping));
}

}  // namespace

// Every enumerator returns from the switch, so the empty title is left for values outside the
// enumeration.
std::string_view section_title(SectionKind kind) noexcept {
    switch (kind) {
        case SectionKind::App:
            return "App";
        case SectionKind::System:
            return "System";
        case SectionKind::Hardening:
            return "Hardening";
        case SectionKind::DataFolder:
            return "Data folder";
        case SectionKind::Settings:
            return "Settings";
        case SectionKind::Encoder:
            return "Encoder";
        case SectionKind::NetworkCheck:
            return "Network check";
        case SectionKind::LastMeasurements:
            return "Last measurements";
        case SectionKind::Log:
            return "Log";
    }
    return "";
}

void push_report_line(std::vector<ReportSection>& report, SectionKind kind, std::string text) {
    report.push_back(ReportSection{kind, std::move(text)});
}

// Makes one row per probe, in the probes' order. Each row owns a copy of the host, so the rows may
// outlive the probes.
std::vector<RelayRow> relay_rows_for_report(std::span<const RelayProbe> probes) {
    std::vector<RelayRow> rows;
    rows.reserve(probes.size());
    for (const auto& probe : probes) {
        RelayRow row{std::string(proto::relay_url_host(probe.url)), std::nullopt, probe.home, probe.status};
        // Without a measurement the latency stays absent, which differs from a measured 0.
        if (probe.latency) {
            // For 1,234,567,890 ns the result is 1 * 1000 + 234 = 1234 ms. Parts of a millisecond
            // are dropped, so 999,999 ns gives 0.
            const auto ns = probe.latency->count();
            // Whole seconds times 1000 plus the sub-second part in milliseconds; a negative duration is 0.
            const auto ms = ns <= 0 ? 0 : (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
            // The comparison is made in the wide type, before the cast could wrap. A latency of
            // 4294967296 ms becomes 4294967295, the same value that an exact 4294967295 ms gives.
            row.latency_ms = ms > std::numeric_limits<std::uint32_t>::max()
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(ms);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Copies each row with its host string, so the result shares nothing with the source.
std::vector<RelayRow> clone_relay_rows(std::span<const RelayRow> rows) {
    return {rows.begin(), rows.end()};
}

std::vector<ReportSection> write_diagnostics_report(const ReportApp& app, const StoreData& stores,
                                                    const LastResults& last) {
    std::vector<ReportSection> report;
    // Written even when no release was verified, so the App section always has the same three
    // lines.
    const std::string update_line = last.release ? fmt::format("Last verified update: {}, signed by {}",
                                                               last.release->version, last.release->key_name)
                                                 : std::string("Last verified update: none in this run");
    push_report_line(report, SectionKind::App,
                     fmt::format("Version: {}\nBuild: {}\n{}", app.version, app.build_label, update_line));

    // The counts start at 0 and keep that value while stores.late is absent; the report then reads
    // the same as for empty lists.
    std::size_t named = 0, groups = 0, seen = 0;
    if (stores.late) {
        named = stores.late->layouts.named.size();
        groups = stores.late->layouts.groups.size();
        seen = stores.late->seen_viewers.size();
    }
    push_report_line(report, SectionKind::DataFolder,
                     fmt::format("Location: {}\nBlocked: {}\nKnown streamers: {}\nNamed layouts: {}\n"
                                 "Group layouts: {}\nSeen viewers: {}",
                                 data_folder_kind_text(app.location), stores.block_list.size(),
                                 stores.known_streamers.size(), named, groups, seen));
    push_report_line(report, SectionKind::Settings, settings_text(stores.settings));
    push_report_line(report, SectionKind::NetworkCheck, network_text(last.network));
    return report;
}

}  // namespace qm::portable::diagnostics
