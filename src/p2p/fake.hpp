#pragma once
// An in-memory implementation of the QUIC layer's interface, for deterministic tests of the layers above:
// endpoints meet on a FakeNetwork by address and key, everything is delivered by posting to one executor,
// and tests steer what the real network would decide (datagram size and loss, paths, statistics, held
// handshakes, failures).

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "p2p/endpoint_options.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p {

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
  public:
    static std::shared_ptr<FakeNetwork> create(const asio::any_io_executor& executor);
    virtual ~FakeNetwork() = default;

    // An endpoint at 127.0.0.1 with a port of its own (or the first bind address given).
    virtual P2pResult<std::shared_ptr<Endpoint>> bind(EndpointOptions options) = 0;

    // Largest datagram for connections made from now on; none: the peer allows no datagrams.
    virtual void set_max_datagram_size(std::optional<std::size_t> size) = 0;
    // While set, datagrams sent are lost.
    virtual void set_datagram_loss(bool lose) = 0;
    // While held, accepted handshakes do not complete; release() completes those waiting, in order.
    virtual void hold_handshakes(bool hold) = 0;
};

// Steers one connection of a FakeNetwork; nullptr for other implementations.
class FakeControl {
  public:
    virtual ~FakeControl() = default;
    virtual void set_paths(PathList paths) = 0;  // notifies path watchers
    virtual void set_stats(ConnectionStats stats) = 0;
    virtual void set_max_datagram_size(std::optional<std::size_t> size) = 0;
    // Ends the connection on both sides: this side with `local`, the peer with `remote`.
    virtual void fail(ConnectionError local, ConnectionError remote) = 0;
};

FakeControl* fake_control(Connection& connection);

}  // namespace qm::p2p
