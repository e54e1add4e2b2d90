#pragma once
// UPnP IGD through miniupnpc: finds an Internet gateway device by SSDP, then asks its WAN connection service
// for the external address and a UDP port mapping to this host.
//
// Discovery waits `discovery_wait` for SSDP answers; the device found is kept for renewals and the removal,
// and searched again after it stops answering. Only a device that reports itself connected is used.
// The mapping asks for the external port equal to the local one; when another host holds that port, the
// router is asked to pick one (IGDv2's AddAnyPortMapping). A router that only keeps permanent mappings gets
// a request without a lease, and the mapping is reported with no expiry.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/portmap/router.hpp"

namespace qm::p2p::portmap {

struct UpnpOptions {
    std::chrono::milliseconds discovery_wait{2000};
    std::string description{"Quillmere"};
};

class UpnpRouter final : public Router {
  public:
    explicit UpnpRouter(UpnpOptions options = {});
    ~UpnpRouter() override;

    // Errors: NoRouter (no connected IGD answered, or it stopped answering), Refused (a UPnP error code),
    // BadAnswer (a reply that could not be read, or an unusable external address), Network.
    PortmapResult<Lease> map(std::uint16_t local_port, std::chrono::seconds lifetime) override;
    // Errors: as map. A mapping the router no longer holds counts as removed.
    PortmapResult<void> unmap() override;

  private:
    struct Device;
    PortmapResult<void> discover();

    UpnpOptions options_;
    std::unique_ptr<Device> device_;
    std::optional<std::uint16_t> external_port_;  // of the mapping made
};

}  // namespace qm::p2p::portmap
