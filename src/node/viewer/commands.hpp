#pragma once
// The viewer's watch commands: addWatch records a watch from an invite (in state confirming), confirmWatch
// starts it (with the user's consent to a relay outside the default relay domain, byte for byte), or retries
// a denied one, removeWatch and leave stop and remove watches. Each answers success or one error kind.
//
// Guarantees: a refused command leaves the table unchanged; ids run w0, w1, ... without gaps; a custom relay
// is dialled only after the user consented to exactly its host.

#include <asio/awaitable.hpp>
#include <expected>

#include "node/command.hpp"
#include "node/viewer/viewer_state.hpp"

namespace qm::node::viewer {

std::expected<void, NodeErrorKind> add_watch(ViewerState& state, std::string_view invite);
asio::awaitable<std::expected<void, NodeErrorKind>> confirm_watch(ViewerState& state,
                                                                  const cmd::ConfirmWatch& command);
std::expected<void, NodeErrorKind> remove_watch(ViewerState& state, std::string_view id);
void leave_all(ViewerState& state);

// Offers the watch's streamer for saving once: a named streamer not yet known emits persistKnownStreamer.
void remember_streamer(ViewerState& state, WatchRecord& record);

// The relay host the user must consent to: the ticket's relay host when it lies outside the default relay
// domain (the bare domain included), as the ticket writes it.
std::optional<std::string> custom_relay_host_of(const proto::Ticket& ticket);

// The player start through the blocking pool: holds the player, or answers the mapped failure.
asio::awaitable<std::expected<void, NodeErrorKind>> ensure_player(ViewerState& state);

}  // namespace qm::node::viewer
