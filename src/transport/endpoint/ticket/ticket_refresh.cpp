#include "transport/endpoint/ticket/ticket_refresh.hpp"

namespace qm::transport {

p2p::Task<void> ticket_refresh_task(p2p::PeerId id, TicketSender channel, std::shared_ptr<p2p::Endpoint> endpoint) {
    auto pass = [&] { channel.replace_if_changed(build_endpoint_ticket(id, endpoint->current_addresses())); };
    pass();
    for (;;) {
        // False: the endpoint closed, or its address source is gone.
        if (!co_await endpoint->addresses_changed()) break;
        // The change is served before the close is looked at.
        pass();
        if (endpoint->is_closed()) break;
    }
}

}  // namespace qm::transport
