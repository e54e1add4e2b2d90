#pragma once
// Keeps the ticket channel current: rebuilds this peer's EndpointTicket each time the endpoint reports that
// its addresses changed, and publishes it only when it differs from the value the channel holds, so that
// readers are not woken by address noise.
//
// Guarantees:
// - One pass per wake-up: it reads the address set as it is then (not the change that woke it), builds
//   the ticket and replaces the channel's value only when it differs (the version advances only then).
// - The task ends when the endpoint closes or its address source goes away. A change that arrives together
//   with the close still gets its pass; after the task ended nothing more is published, and the last value
//   stays readable while anyone holds the channel.
// - No timer, no retry, no log.

#include <memory>

#include "p2p/quic.hpp"
#include "rt/watch.hpp"
#include "transport/endpoint/ticket/endpoint_ticket.hpp"

namespace qm::transport {

using TicketSender = rt::WatchSender<EndpointTicket>;
using TicketReceiver = rt::WatchReceiver<EndpointTicket>;

p2p::Task<void> ticket_refresh_task(p2p::PeerId id, TicketSender channel, std::shared_ptr<p2p::Endpoint> endpoint);

}  // namespace qm::transport
