#pragma once
// The engine event forwarder: the body of `bridge-events`. It takes every event from the engine's
// broadcast in order and, for each, does the store work first (under the stores' lock, released before
// anything else), then raises a notice if one is due, then hands the event (or the event that replaced it)
// to the page. The four storage-only variants never reach the page.
//
// Guarantees:
// - A lag (events the broadcast dropped) is one WARN "event forwarder lagged" {skipped} and one notice
//   saveFailed; the lost events are not replayed.
// - An inviteReady within 2 s of the page's copyInvite (2.000000000 s still counts; a stamp later than now
//   too) copies the live stream's current invite (the streamer's record, already encoded) to the
//   clipboard; no invite gives `error` notLive instead, a record without a link `error` internal, a busy
//   clipboard `error` busy, any other clipboard failure `error` internal. The request is emptied by that
//   inviteReady, by `error` notLive and by a stream status offline or stopping. The link is read in place
//   from the record, whose wiped storage goes with the last reader; the forwarder makes no copy of it.
// - A stream status other than offline makes the stream's viewer tally (created with zero counts when
//   absent); offline removes it. Live and every watch status put the crash filter back.
// - Encoder capabilities with a 95th-percentile time above 1 s and link rates outside 100,000 to
//   200,000,000 bps are ignored; the others are saved in the settings, installed only after the save.
// - A failure while handling one event (an exception) sends `error` internal in its place; the loop goes on.
// - The loop ends when the broadcast is closed (every sender gone); the forwarder's handles go with it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/bridge/copy_request.hpp"
#include "app/bridge/invite_clipboard.hpp"
#include "app/bridge/notices.hpp"
#include "node/event.hpp"
#include "node/handle.hpp"
#include "portable/app_stores.hpp"
#include "rt/broadcast.hpp"
#include "rt/clock.hpp"

namespace qm::app::bridge {

inline constexpr std::chrono::seconds kCopyWindow{2};

struct EventForwarder {
    rt::BroadcastReceiver<node::NodeEvent> events;
    std::shared_ptr<portable::AppStores> stores;
    std::shared_ptr<UiEventSink> sink;
    std::shared_ptr<InviteCopyRequest> copy_request;
    // The live stream's current invite (the engine's current-invite channel), or nothing while it has none.
    std::function<node::CurrentInvite()> invite_source;
    // Places an invite link on the clipboard and arms its removal.
    std::function<std::expected<void, ClipboardError>(std::string_view link)> copy_to_clipboard;
    // Puts the crash filter back; true when another filter had replaced it.
    std::function<bool()> reinstall_crash_filter;
    // Monotonic time for the copy window, system time for the day numbers.
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
};

// The body of `bridge-events`; returns once the broadcast is closed.
void forward_node_events(EventForwarder forwarder);

// One event, as the loop handles it (store work, notice, page).
void handle_node_event(EventForwarder& forwarder, const node::NodeEvent& event);

// Whole days since 1970-01-01 UTC; 0 before 1970.
std::uint32_t unix_days_now(const rt::Clock& clock);

}  // namespace qm::app::bridge
