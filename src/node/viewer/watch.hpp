#pragma once
// The watch task of one started watch, and the player start the viewer uses by default.
//
// The watch task here holds the watch until it is told to stop: it answers the end request and a closed
// command queue by ending, and keeps the other commands without acting on them. Dialling the streamer and
// carrying its stream into the tile come with the connection loop.
//
// `default_player_starter` goes through the node's player start with the bodies given; without bodies it
// answers NotSupported and starts nothing. The player it holds has no tile operations yet: adding a tile
// answers NotSupported, so a watch that is admitted ends with the "no hardware decoder" message.

#include <asio/awaitable.hpp>

#include "node/media_host.hpp"
#include "node/player.hpp"
#include "node/viewer/player_port.hpp"
#include "node/viewer/records.hpp"

namespace qm::node::viewer {

asio::awaitable<void> watch_task(WatchTaskStart start);

PlayerStarter default_player_starter(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                     rt::Instant time_origin,
                                     std::shared_ptr<const PlayerBodies> bodies = nullptr);

}  // namespace qm::node::viewer
