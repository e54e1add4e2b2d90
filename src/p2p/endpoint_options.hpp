#pragma once
// Everything an endpoint is built from, whichever implementation binds it (EndpointBuilder for the real
// one over ngtcp2, FakeNetwork for the in-memory one).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/config.hpp"
#include "p2p/identity.hpp"
#include "p2p/quic.hpp"
#include "rt/runtime.hpp"

namespace qm::proto {
class RandomSource;
}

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
    // The relay map: the endpoint keeps a session with the first relay that accepts it (its home relay), is
    // reachable through it by its key, and dials peers through it. Each URL is "https://host[:port]"; the
    // host is resolved by `resolver` unless it is an address. The in-memory implementation reaches no relay.
    std::optional<RelayMap> relays;  // none: no relay at all
    std::optional<std::filesystem::path> relay_ca_file;  // none: the system's trust store
    std::chrono::milliseconds relay_step_timeout{10'000};  // each step of a relay login
    // STUN servers asked, from the endpoint's own sockets, how those sockets look from outside; the answers
    // join current_addresses(). Each socket asks the servers of its family. The in-memory implementation asks
    // nobody.
    std::vector<SocketAddr> stun_servers;
    // Router port mapping (UPnP IGD or NAT-PMP) for the endpoint's IPv4 socket, asked in the background on
    // this runtime; the mapped address joins current_addresses(). None: nothing is asked of the router. The
    // in-memory implementation maps nothing.
    std::optional<rt::RuntimeHandle> port_mapping;
    // Empty: the defaults 0.0.0.0:0 and [::]:0.
    std::vector<SocketAddr> bind_addresses;
    // Incoming attempts beyond this many unanswered ones are dropped unseen.
    std::size_t max_pending_attempts{64};
    // Where connection ids and ngtcp2's random bytes come from; none: the system's. Tests put a failing or
    // repeating source here.
    std::shared_ptr<proto::RandomSource> random;
};

}  // namespace qm::p2p
