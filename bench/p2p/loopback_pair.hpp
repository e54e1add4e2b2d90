#pragma once
// Two endpoints of the real implementation on 127.0.0.1, each driven by its own thread, and the connection
// between them. The dialler's side is called the client, the acceptor's the server.

#include <memory>
#include <optional>
#include <string>

#include "p2p/endpoint_builder.hpp"
#include "peer_thread.hpp"

namespace qm::p2p::bench {

inline const Bytes kBenchAlpn{'b', 'e', 'n', 'c', 'h', '/', '1'};

SecretKey bench_key(std::uint8_t n);

// Binds one endpoint on 127.0.0.1 with an ephemeral port, on the calling coroutine's executor.
Task<std::shared_ptr<Endpoint>> bind_loopback_endpoint(std::uint8_t key, TransportConfig config);

class LoopbackPair {
  public:
    // QM_BENCH_CPUS="A,B" keeps the client's thread on CPU A and the server's on CPU B.
    LoopbackPair();
    ~LoopbackPair();

    // Binds both endpoints and connects them; the text says what failed.
    std::optional<std::string> connect(const TransportConfig& config = {});

    PeerThread& client_thread() { return client_thread_; }
    PeerThread& server_thread() { return server_thread_; }
    // Touch these only from coroutines on their own thread.
    std::shared_ptr<Endpoint>& client_endpoint() { return client_endpoint_; }
    std::shared_ptr<Endpoint>& server_endpoint() { return server_endpoint_; }
    std::shared_ptr<Connection>& client() { return client_; }
    std::shared_ptr<Connection>& server() { return server_; }

  private:
    PeerThread client_thread_;
    PeerThread server_thread_;
    std::shared_ptr<Endpoint> client_endpoint_;
    std::shared_ptr<Endpoint> server_endpoint_;
    std::shared_ptr<Connection> client_;
    std::shared_ptr<Connection> server_;
};

}  // namespace qm::p2p::bench
