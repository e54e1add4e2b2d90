#pragma once
// A UDP relay on 127.0.0.1 between a dialler and a server endpoint, steered by tests: it drops datagrams by
// rule in either direction, counts what passed, and can move its server-facing side to a fresh port, which
// is what a NAT rebinding looks like to the server. Every decision follows a fixed rule or a seeded
// generator, never the clock. It runs on the test's io_context.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "p2p/quic.hpp"

namespace qm::p2p::testing {

enum class Direction : std::uint8_t { ToServer = 0, ToClient = 1 };

struct RelayCounts {
    std::uint64_t passed{0};
    std::uint64_t dropped{0};
};

class UdpRelay {
  public:
    UdpRelay(asio::io_context& io, const SocketAddr& server);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    SocketAddr address() const;        // what the dialler dials
    SocketAddr server_facing() const;  // where the server sees the dialler's datagrams come from

    // Rules for one direction; each replaces the rule of its kind and keeps the others.
    void drop_every(Direction direction, std::uint64_t n);  // the nth, 2nth, … datagram; 0: none
    void drop_fraction(Direction direction, double fraction, std::uint32_t seed);
    void block(Direction direction, bool blocked);  // drop everything until unblocked
    void pass_all(Direction direction);             // clear every rule

    RelayCounts counts(Direction direction) const;
    // Datagrams the server sent to a server-facing port that rebind() gave up; they are dropped.
    std::uint64_t stale() const;

    // From now on forwards towards the server from a fresh port. The old port stays bound but forwards
    // nothing, as an expired NAT mapping would.
    void rebind();
    // From now on forwards towards `server` (another address of the same server, of either family) from a
    // fresh loopback port of that family; the old port forwards nothing any more.
    void move_to(const SocketAddr& server);

    // Completes once `done` holds; checked again after every datagram the relay sees.
    Task<void> wait_until(std::function<bool()> done);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm::p2p::testing
