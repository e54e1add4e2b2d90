#pragma once
// One way of asking a router to forward a UDP port: a client of one port-mapping protocol.
//
// Calls block (they wait for the router's answers within limits of their own) and are made from one thread
// at a time. A router remembers the mapping it made, so that `unmap` removes exactly that one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/portmap/error.hpp"

namespace qm::p2p::portmap {

using SocketAddr = asio::ip::udp::endpoint;

enum class Protocol : std::uint8_t { None = 0, NatPmp = 1, Upnp = 2 };

const char* protocol_name(Protocol protocol) noexcept;

struct Lease {
    SocketAddr external;               // the router's public address and the port it forwards
    std::chrono::seconds lifetime{0};  // 0: the mapping has no expiry
    Protocol protocol{Protocol::None};
    friend bool operator==(const Lease&, const Lease&) = default;
};

class Router {
  public:
    virtual ~Router() = default;
    // Maps UDP `local_port` of this host for `lifetime`, or renews the mapping already made.
    // Errors: NoRouter, Refused, BadAnswer, Network.
    virtual PortmapResult<Lease> map(std::uint16_t local_port, std::chrono::seconds lifetime) = 0;
    // Removes the mapping made, if any (nothing to do is a success). Errors: NoRouter, Refused, BadAnswer,
    // Network.
    virtual PortmapResult<void> unmap() = 0;
};

// Several protocols tried in turn; the first that maps the port is the one used from then on (it is asked
// first at renewal). When another one answers later, the mapping of the one before is removed first.
// Of the failures of one `map` call, the one reported is the first that is not NoRouter (a router that
// answered tells more than one that did not), else NoRouter.
class RouterChain final : public Router {
  public:
    explicit RouterChain(std::vector<std::unique_ptr<Router>> routers) : routers_(std::move(routers)) {}
    PortmapResult<Lease> map(std::uint16_t local_port, std::chrono::seconds lifetime) override;
    PortmapResult<void> unmap() override;

  private:
    std::vector<std::unique_ptr<Router>> routers_;
    Router* current_{nullptr};
};

// The routers of this host: NAT-PMP first (one datagram to the default gateway), then UPnP IGD.
std::unique_ptr<Router> make_system_router();

}  // namespace qm::p2p::portmap
