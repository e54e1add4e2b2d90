/*
 * Turns engine events, notices and the engine state into JSON text and passes it to the main
 * window through AppHandle::emit_to. A notice gets its page word from kNoticeNames, which also
 * supplies the name for failure lines. The throttled path asks RecentNotices::admit first and then
 * shares emit_app_notice_now with the unthrottled callers, while UiEventSink goes straight to
 * emit_app_notice_event and discards the result.
 */
#include "app/bridge/notices.hpp"

#include <array>
#include <cstdio>

#include "app/bridge/event_json.hpp"
#include "app/setup.hpp"
#include "sys/name_table.hpp"

namespace qm::app::bridge {

namespace {

// The rows name no enumerator, so they must stay in the order of AppNotice, and a new kind needs a
// row here as well as a higher kAppNoticeKinds. The forwarder looks store notices up by these
// words, so a changed word must change there too.
constexpr sys::NameTable<AppNotice, kAppNoticeKinds> kNoticeNames(
    {{
        {"newIdentity", "NewIdentity"},
        {"dataFolderInAppData", "DataFolderInAppData"},
        {"settingsReset", "SettingsReset"},
        {"blockListReset", "BlockListReset"},
        {"knownStreamersReset", "KnownStreamersReset"},
        {"blockListFull", "BlockListFull"},
        {"knownStreamersFull", "KnownStreamersFull"},
        {"saveFailed", "SaveFailed"},
        {"captureExclusionFailed", "CaptureExclusionFailed"},
        {"startupUnsafeLocation", "StartupUnsafeLocation"},
        {"linkHandOffUnavailable", "LinkHandOffUnavailable"},
        {"hotkeyUnavailable", "HotkeyUnavailable"},
        {"invalidInviteLink", "InvalidInviteLink"},
    }},
    AppNotice::SaveFailed);

constexpr std::chrono::seconds kNoticeWindow{10};

// A string_view need not end in a null character, so the length is passed to the format
// explicitly.
void notice_not_delivered(AppNotice kind, const std::string& error) {
    const auto name = app_notice_log_name(kind);
    std::fprintf(stderr, "Quillmere: notice %.*s not delivered: %s\n", static_cast<int>(name.size()),
                 name.data(), error.c_str());
}

}  // namespace

std::string_view app_notice_word(AppNotice kind) noexcept {
    return kNoticeNames.word(kind);
}

std::string_view app_notice_log_name(AppNotice kind) noexcept {
    return kNoticeNames.log_name(kind);
}

std::optional<AppNotice> app_notice_from_word(std::string_view word) noexcept {
    return kNoticeNames.from_word(word);
}

void app_notice_kind_name(AppNotice kind, portable::store::JsonWriter& writer) {
    writer.value(app_notice_word(kind));
}

std::string main_window_label() {
    return "main";
}

std::expected<void, std::string> emit_app_notice_event(AppHandle& app, AppNotice kind) {
    portable::store::JsonWriter writer(portable::store::JsonLayout::Compact);
    app_notice_kind_name(kind, writer);
    return app.emit_to(main_window_label(), "app-notice", std::move(writer).take());
}

void emit_app_notice_now(AppHandle& app, AppNotice kind) {
    if (auto sent = emit_app_notice_event(app, kind); !sent) notice_not_delivered(kind, sent.error());
}

// A refused call leaves the stored instant alone, so repeated attempts cannot push the window
// forward: sent at 0 s, refused at 4 s and 9 s, sent again at 10 s. The cast cuts the age to whole
// seconds. A pair is added only when the kind was not found, which keeps one pair per kind.
bool RecentNotices::admit(AppNotice kind, rt::Instant now) {
    for (auto& [k, at] : sent_) {
        if (k != kind) continue;
        // A stored instant after now cannot be measured from: suppressed, like a recent one.
        if (at > now || std::chrono::duration_cast<std::chrono::seconds>(now - at) < kNoticeWindow)
            return false;
        at = now;
        return true;
    }
    sent_.emplace_back(kind, now);
    return true;
}

void emit_app_notice(AppHandle& app, RecentNotices& recent, AppNotice kind, rt::Instant now) {
    if (!recent.admit(kind, now)) return;
    emit_app_notice_now(app, kind);
}

void emit_engine_state(AppHandle& app, EngineState state) {
    auto text = engine_state_json(state);
    // A state that could not be written as JSON and a failed send end in the same result, so the
    // line below reports both.
    std::expected<void, std::string> sent =
        text ? app.emit_to(main_window_label(), "engine-state", std::move(*text))
             : std::expected<void, std::string>(std::unexpected(text.error()));
    if (!sent) std::fprintf(stderr, "Quillmere: engine state not delivered: %s\n", sent.error().c_str());
}

void mark_engine_unavailable(AppHandle& app) {
    auto state = app.app_state();
    if (!state) return;
    // The page is told only when the mark took effect, so an engine that has already left
    // `Starting` is not reported as unavailable.
    if (state->engine.mark_unavailable()) emit_engine_state(app, EngineState::Unavailable);
}

void UiEventSink::emit_node_event(const node::NodeEvent& event) {
    auto payload = node_event_to_json("node-event", event);
    if (!payload) return;
    (void)app_->emit_to(main_window_label(), payload->event, std::move(payload->json));
}

void UiEventSink::raise_notice(AppNotice kind) {
    (void)emit_app_notice_event(*app_, kind);
}

void bring_panel_forward(AppHandle& app) {
    const auto label = main_window_label();
    if (!app.has_window(label)) return;
    // A braced list is evaluated from left to right, so the window is restored and shown before it
    // is asked to take the focus.
    const std::expected<void, std::string> results[] = {app.unminimize(label), app.show(label),
                                                        app.set_focus(label)};
    for (const auto& result : results) {
        if (!result) std::fprintf(stderr, "Quillmere: bring panel forward: %s\n", result.error().c_str());
    }
}

std::uint64_t unix_now_secs(const rt::Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    // Without this check a time before 1970 would wrap in the unsigned cast: -1 s would become
    // 18,446,744,073,709,551,615.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace qm::app::bridge
