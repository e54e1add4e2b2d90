#pragma once
// The senders through which threads reach the page: engine events ("node-event"), one-word notices
// ("app-notice") and the engine state ("engine-state"), each addressed to the main window's page only.
//
// Guarantees:
// - Nothing is queued or retried: an event that cannot be delivered is gone.
// - A payload is JSON text handed to the shell as text, never placed into script.
// - `emit_app_notice` suppresses a kind sent less than 10 whole seconds ago through the same
//   `RecentNotices` (9.999 s suppresses, 10.000 s sends); the instant is recorded before the send, so a
//   failed send also starts a new window. Different kinds never suppress each other. `raise_notice` and
//   `emit_app_notice_now` never suppress.
// - Failure lines on standard error: "Quillmere: notice <Kind> not delivered: <error>" (throttled and
//   command senders), "Quillmere: engine state not delivered: <error>", "Quillmere: bring panel forward:
//   <error>". `emit_node_event` and `raise_notice` drop failures silently.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/app_handle.hpp"
#include "app/bridge/engine_state.hpp"
#include "node/event.hpp"
#include "portable/store/json_writer.hpp"
#include "rt/clock.hpp"

namespace qm::app::bridge {

enum class AppNotice : std::uint8_t {
    NewIdentity,
    DataFolderInAppData,
    SettingsReset,
    BlockListReset,
    KnownStreamersReset,
    BlockListFull,
    KnownStreamersFull,
    SaveFailed,
    CaptureExclusionFailed,
    StartupUnsafeLocation,
    LinkHandOffUnavailable,
    HotkeyUnavailable,
    InvalidInviteLink,
};
inline constexpr std::size_t kAppNoticeKinds = 13;

// "newIdentity", ..., "invalidInviteLink".
std::string_view app_notice_word(AppNotice kind) noexcept;
// "NewIdentity", ..., "InvalidInviteLink": the enumeration's own name, for failure lines.
std::string_view app_notice_log_name(AppNotice kind) noexcept;
std::optional<AppNotice> app_notice_from_word(std::string_view word) noexcept;
// The kind's word as a JSON string.
void app_notice_kind_name(AppNotice kind, portable::store::JsonWriter& writer);

// "main": the label of the main window, the target of every event here.
std::string main_window_label();

// Sends "app-notice" with the kind's JSON string. Errors: the shell's text.
std::expected<void, std::string> emit_app_notice_event(AppHandle& app, AppNotice kind);
// The command API's sender: never throttled; a failure is the standard-error line.
void emit_app_notice_now(AppHandle& app, AppNotice kind);

// The throttle's memory: one (kind, instant of the last send) pair per kind, owned by one thread.
class RecentNotices {
  public:
    // Whether `kind` may be sent at `now`; when it may, `now` is recorded for it.
    bool admit(AppNotice kind, rt::Instant now);
    std::size_t size() const noexcept { return sent_.size(); }

  private:
    std::vector<std::pair<AppNotice, rt::Instant>> sent_;
};

// The throttled sender; `now` is the monotonic time of the call.
void emit_app_notice(AppHandle& app, RecentNotices& recent, AppNotice kind, rt::Instant now);

// Sends "engine-state" with the bare state string; a failure is the standard-error line.
void emit_engine_state(AppHandle& app, EngineState state);
// `Starting` becomes `Unavailable` and the page is told; nothing in every other state, or without AppState.
void mark_engine_unavailable(AppHandle& app);

// The senders of the bridge's threads: engine events and notices, both without throttling.
class UiEventSink {
  public:
    explicit UiEventSink(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
    virtual ~UiEventSink() = default;
    // "node-event" with the event's JSON text; a failure is dropped.
    virtual void emit_node_event(const node::NodeEvent& event);
    // "app-notice" at once; a failure is dropped.
    virtual void raise_notice(AppNotice kind);

  private:
    std::shared_ptr<AppHandle> app_;
};

// Un-minimizes, shows and focuses the main window: all three requests are made even when one fails, and
// each failure is one standard-error line. Without a main window nothing happens.
void bring_panel_forward(AppHandle& app);

// Whole seconds since 1970-01-01 00:00 UTC; 0 for a clock before 1970.
std::uint64_t unix_now_secs(const rt::Clock& clock);

}  // namespace qm::app::bridge
