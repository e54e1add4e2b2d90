#pragma once
// Learns this endpoint's reflexive addresses (how its socket looks from the internet) by asking STUN servers,
// from the socket QUIC uses, so that the mapping a NAT made for those requests is the one peers can reach.
//
// Per server, a round sends a binding request and resends it after 500 ms, 1 s and 2 s while no answer came;
// a new round starts every `refresh` (which also keeps the NAT's mapping alive). An answer counts only when it
// comes from the server asked and carries the transaction id of its round. An address not confirmed for
// three refresh periods is forgotten. No sockets and no clock: the owner sends what due() returns and feeds
// in what arrives, with the time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "p2p/relay/stun.hpp"
#include "proto/random.hpp"
#include "rt/clock.hpp"

namespace qm::p2p::relay {

class ReflexiveProbe {
public:
    using SocketAddr = asio::ip::udp::endpoint;

    struct Request {
        SocketAddr server;
        std::vector<std::uint8_t> message;
    };

    explicit ReflexiveProbe(std::vector<SocketAddr> servers,
                            std::chrono::milliseconds refresh = std::chrono::seconds(25));

    // The requests to send at `now`; none when the random source fails (tried again at the next call).
    std::vector<Request> due(rt::Instant now, proto::RandomSource& random);
    // When due() next has something; none with no servers.
    std::optional<rt::Instant> next_due() const;

    // A STUN message that arrived from `from`; true when the address set changed.
    bool on_message(std::span<const std::uint8_t> message, const SocketAddr& from, rt::Instant now);
    // Forgets addresses not confirmed lately; true when the set changed.
    bool expire(rt::Instant now);

    // Sorted, without repeats.
    std::vector<SocketAddr> addresses() const;

private:
    struct Server {
        SocketAddr address;
        stun::TransactionId id{};
        int sends{0};  // in this round
        std::optional<rt::Instant> next_send;  // none: the round is done, waiting for the next
        rt::Instant round_start{};
        std::optional<SocketAddr> mapped;
        rt::Instant confirmed{};
    };

    std::vector<Server> servers_;
    std::chrono::milliseconds refresh_;
    bool started_{false};
};

}  // namespace qm::p2p::relay
