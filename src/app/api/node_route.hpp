#pragma once
// The route of "node_command": one engine command from the page to the engine's queue, answered without
// waiting for the engine, with the local records that four commands keep in step.
//
// Guarantees:
// - In order: the caller check (a refused caller gives Internal and nothing is read); the strict reading (an
//   unreadable command gives InvalidInvite when the raw value is an object whose "type" is the string
//   "addWatch", else Internal); forgetSeenViewers is refused with Internal and never queued; then the send.
// - The send never waits: Busy while the engine starts or when its channel is full, NetworkUnavailable when
//   its start failed, Internal once it stopped or its channel closed. A refused command is dropped and
//   nothing is stored.
// - copyInvite stamps the copy request before the send and empties it again when the send is refused.
// - After an accepted send, and never changing the answer: setName stores the cleaned name (a name that the
//   cleaning or the display-name check refuses is not stored) and writes settings.json even when unchanged;
//   setAudioMode stores the mode (not gameOnly without game-audio support) and writes even when unchanged;
//   setGameVolume stores the percent capped at 100 and writes only when it differs; unblock removes the key
//   and writes blocklist.json only when it was there.
// - A failed write keeps the change in memory and sends the notice "saveFailed" at once (never throttled),
//   after the stores' lock is released. Locks are taken one after another, never nested.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/json_forms.hpp"
#include "app/bridge/notices.hpp"
#include "app/setup.hpp"
#include "node/event.hpp"
#include "rt/clock.hpp"

namespace qm::app::api {

struct NodeRouteServices {
    // The monotonic time of the copy request's stamp.
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    // Sends a notice to the page at once (the bridge's `emit_app_notice_now`).
    std::function<void(bridge::AppNotice)> notice_now;
};

// Errors: the refusal's kind, as above.
std::expected<void, node::NodeErrorKind> node_command_route(std::string_view label,
                                                            const std::optional<std::string>& url,
                                                            AppState& state, Json cmd,
                                                            const NodeRouteServices& services);

// The copy-request stamp around `send_node_command`. Errors: those of the send.
std::expected<void, node::NodeErrorKind> forward_node_command(AppState& state, node::NodeCommand command,
                                                              rt::Instant now);

}  // namespace qm::app::api
