#pragma once
// Every connection's path watch: every 50 ms (the first tick at once; a late tick restarts the period, so
// ticks never burst) it takes the connection's path list and publishes on the link whether the traffic
// goes through a relay; readers wake only when the value flips. It ends when the connection closes and
// then releases the link. A change undone within one period may go unseen.

#include <chrono>
#include <memory>

#include "p2p/quic.hpp"

namespace qm::transport {

class MediaLink;

inline constexpr std::chrono::milliseconds kPathWatchPeriod{50};

p2p::Task<void> path_watch_task(std::shared_ptr<MediaLink> link);
// Starts the watch detached on `executor` (the engine runtime); nobody keeps a handle.
void spawn_path_watch(const asio::any_io_executor& executor, std::shared_ptr<MediaLink> link);

}  // namespace qm::transport
