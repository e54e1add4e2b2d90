#pragma once
// A UDP proxy that impairs what passes between a client and a server endpoint, standing in for a kernel
// link emulator: delay, jitter, random and burst loss, reordering, duplication and a rate limit, set per
// direction (impairment.hpp says what each does).
//
// Guarantees:
// - Every decision comes from the seed given (each direction has streams of its own), never from timing:
//   the same seed, impairments and sequence of datagrams lose, duplicate and reorder the same datagrams,
//   run after run. With a rate limit or jitter, the arrival instants enter the release instants too.
// - It runs on a thread of its own, with an io_context of its own: endpoints on any runtime or thread can
//   use it, and every member function may be called from any thread.
// - Release instants are read from the clock given (the real clock by default), so a virtual clock drives
//   it too; datagrams are sent once the clock has reached their release instant, never before.
// - The client is whoever last sent to `address()`; datagrams from the server travel back to it. Datagrams
//   that reach the server-facing socket from anywhere else are dropped and counted as strangers, and what
//   arrives from the server before any client has spoken is dropped too (counted as lost to no one, in
//   `send_failed`).
// - Destruction stops the thread; datagrams still held are dropped.
// The constructor throws std::system_error when a socket cannot be bound or the thread cannot start.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "rt/clock.hpp"
#include "support/impair/link_schedule.hpp"

namespace qm::testing::impair {

enum class Direction : std::uint8_t { ToServer = 0, ToClient = 1 };

struct ProxyOptions {
    std::uint64_t seed{1};
    // Where the client-facing socket binds; port 0 picks a free one. The server-facing socket binds to the
    // loopback address of the server's family, or to `server_side` when it is set to another address.
    asio::ip::udp::endpoint listen{asio::ip::address_v4::loopback(), 0};
    asio::ip::address server_side{};
    std::shared_ptr<rt::Clock> clock{};  // the real clock when empty
};

class UdpImpairProxy {
  public:
    explicit UdpImpairProxy(const asio::ip::udp::endpoint& server, ProxyOptions options = {});
    ~UdpImpairProxy();
    UdpImpairProxy(const UdpImpairProxy&) = delete;
    UdpImpairProxy& operator=(const UdpImpairProxy&) = delete;

    asio::ip::udp::endpoint address() const;        // what the client sends to
    asio::ip::udp::endpoint server_facing() const;  // where the server sees the client's datagrams come from

    // Replaces the impairment of one direction for the datagrams that arrive from now on.
    void impair(Direction direction, const Impairment& impairment);
    void impair_both(const Impairment& impairment);

    LinkCounters counters(Direction direction) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm::testing::impair
