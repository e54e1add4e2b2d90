/*
 * Puts several port-mapping protocols behind one Router. The chain remembers in current_ which
 * router made the mapping, so a renewal asks it first and a removal goes to it alone.
 */
#include "p2p/portmap/router.hpp"

#include "p2p/portmap/natpmp_router.hpp"
#include "p2p/portmap/upnp_router.hpp"

namespace qm::p2p::portmap {

const char* protocol_name(Protocol protocol) noexcept {
    switch (protocol) {
        case Protocol::None: return "none";
        case Protocol::NatPmp: return "NAT-PMP";
        case Protocol::Upnp: return "UPnP IGD";
    }
    return "unknown";
}

PortmapResult<Lease> RouterChain::map(std::uint16_t local_port, std::chrono::seconds lifetime) {
    std::vector<Router*> order;
    if (current_ != nullptr) order.push_back(current_);
    for (auto& router : routers_) {
        if (router.get() != current_) order.push_back(router.get());
    }
    PortmapError reported = PortmapError::NoRouter;
    for (Router* router : order) {
        auto lease = router->map(local_port, lifetime);
        if (lease) {
            // The former router is told to drop its mapping only once another has granted one; its
            // result does not matter.
            if (current_ != nullptr && current_ != router) (void)current_->unmap();
            current_ = router;
            return lease;
        }
        // The first error other than NoRouter is kept: NoRouter, Refused, BadAnswer reports
        // Refused.
        if (reported == PortmapError::NoRouter) reported = lease.error();
    }
    return std::unexpected(reported);
}

PortmapResult<void> RouterChain::unmap() {
    if (current_ == nullptr) return {};
    // Cleared before the call, so a failed removal is not tried again.
    auto* router = std::exchange(current_, nullptr);
    return router->unmap();
}

std::unique_ptr<Router> make_system_router() {
    std::vector<std::unique_ptr<Router>> routers;
    routers.push_back(std::make_unique<NatPmpRouter>());
    routers.push_back(std::make_unique<UpnpRouter>());
    return std::make_unique<RouterChain>(std::move(routers));
}

}  // namespace qm::p2p::portmap
