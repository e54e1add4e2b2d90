#pragma once
// Everything an endpoint is built from, and bind() for the real implementation over ngtcp2.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p {

// Name resolution for relay hosts; direct paths do not use it yet.
class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual Task<P2pResult<std::vector<asio::ip::address>>> resolve(std::string host) = 0;
};

// Relay servers by URL text, ordered and without repeats.
class RelayMap {
  public:
    void add(std::string url);
    const std::vector<std::string>& urls() const noexcept { return urls_; }

  private:
    std::vector<std::string> urls_;
};

struct EndpointOptions {
    std::optional<SecretKey> secret_key;
    std::vector<Bytes> protocols;
    TransportConfig transport{};
    std::shared_ptr<Resolver> resolver;
    std::optional<RelayMap> relays;  // none: no relay at all
    // Empty: the defaults 0.0.0.0:0 and [::]:0.
    std::vector<SocketAddr> bind_addresses;
    // Incoming attempts beyond this many unanswered ones are dropped unseen.
    std::size_t max_pending_attempts{64};
};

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

// Feeds one UDP payload to an endpoint as if it came from `from`; for the fuzz target and tests.
void inject_datagram(Endpoint& endpoint, std::span<const std::uint8_t> payload, const SocketAddr& from);

}  // namespace qm::p2p
