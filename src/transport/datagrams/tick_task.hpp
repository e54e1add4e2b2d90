#pragma once
// Keeps an accepted connection's datagram queue empty until the peer is authenticated.
//
// Until the datagram receive task starts, nothing else reads the connection's datagrams. This task reads
// and discards every one, counting each in `dropped_before_auth` (also the one read in the pass that finds
// the link authenticated). It looks at the flag at least every 10 ms, since nothing signals it, and ends
// once the link is authenticated, the link is gone or the connection ended. It never forwards anything and
// never starts the receive task. Holds the connection, and the link only weakly.

#include <memory>

#include "p2p/quic.hpp"

namespace qm::transport {

class MediaLink;

p2p::Task<void> datagram_tick_task(std::weak_ptr<MediaLink> link, std::shared_ptr<p2p::Connection> connection);

}  // namespace qm::transport
