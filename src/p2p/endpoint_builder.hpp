#pragma once
// bind() for the real implementation over ngtcp2, from the options every implementation takes.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/endpoint_options.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p {

class EndpointBuilder {
  public:
    EndpointBuilder& secret_key(SecretKey key) {
        options_.secret_key = std::move(key);
        return *this;
    }
    EndpointBuilder& protocols(std::vector<Bytes> list) {
        options_.protocols = std::move(list);
        return *this;
    }
    EndpointBuilder& transport_config(TransportConfig config) {
        options_.transport = std::move(config);
        return *this;
    }
    EndpointBuilder& resolver(std::shared_ptr<Resolver> resolver) {
        options_.resolver = std::move(resolver);
        return *this;
    }
    EndpointBuilder& relays(std::optional<RelayMap> relays) {
        options_.relays = std::move(relays);
        return *this;
    }
    EndpointBuilder& clear_bind_addresses() {
        options_.bind_addresses.clear();
        return *this;
    }
    // Only IP addresses with zero flow information and scope are taken.
    P2pResult<void> add_bind_address(const SocketAddr& address);
    EndpointOptions& options() { return options_; }

    // Binds the UDP sockets and starts the driver on `executor`.
    P2pResult<std::shared_ptr<Endpoint>> bind(const asio::any_io_executor& executor);

  private:
    EndpointOptions options_;
};

// The status list of a real endpoint's relay client (one entry per relay of its map); nullopt for an endpoint
// without relays and for any other implementation.
std::optional<rt::WatchReceiver<std::vector<RelayStatus>>> relay_status_of(const Endpoint& endpoint);

// Feeds one UDP payload to an endpoint as if it came from `from`; for the fuzz target and tests.
void inject_datagram(Endpoint& endpoint, std::span<const std::uint8_t> payload, const SocketAddr& from);

}  // namespace qm::p2p
