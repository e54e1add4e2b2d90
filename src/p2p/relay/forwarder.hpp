#pragma once
// The relay's routing core: which client holds which key, and where each packet goes. No sockets and no
// clock: the server's connection code feeds it logins, packets and the time, and writes out what it queues.
//
// Guarantees:
// - A packet is forwarded only to the one client logged in with its destination key, and is stamped with the
//   sender's verified key; a client can never make a packet appear to come from another key.
// - A second login with a key replaces the first: the earlier client is named for closing and receives
//   nothing more.
// - Each sender is limited by a token bucket (bytes a second, with a burst); packets over the limit are
//   dropped, so a flooding client slows only itself.
// - Each receiver's queue is bounded in bytes; a slow reader loses packets, not the relay's memory.
// - A packet to a key nobody holds is dropped, and its sender is told once (PeerUnknown); the keys told are
//   remembered per sender in a small bounded set, the oldest forgotten first.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/relay/frame.hpp"
#include "p2p/relay/out_queue.hpp"
#include "p2p/relay/token_bucket.hpp"

namespace qm::p2p::relay {

using ClientId = std::uint64_t;

struct ForwarderLimits {
    std::size_t max_clients{10'000};
    std::uint64_t rate_bytes_per_second{4'000'000};  // 32 Mbit/s a client
    std::uint64_t burst_bytes{256 * 1024};
    std::size_t queue_bytes{512 * 1024};
    std::size_t unknown_told_per_client{64};
};

enum class LoginOutcome : std::uint8_t { Accepted, Replaced, Full };

struct LoginResult {
    LoginOutcome outcome{LoginOutcome::Accepted};
    std::optional<ClientId> replaced;  // the earlier client with the same key, to be closed
};

enum class ForwardOutcome : std::uint8_t {
    Forwarded,          // queued for the destination
    RateLimited,        // the sender is over its rate
    DestinationFull,    // the destination's queue is full
    UnknownTold,        // no such destination; PeerUnknown queued for the sender
    Unknown,            // no such destination, the sender was told before
    NotLoggedIn,        // the sender is not a logged-in client
};

struct ForwarderCounters {
    std::uint64_t forwarded_packets{0};
    std::uint64_t forwarded_bytes{0};
    std::uint64_t rate_limited{0};
    std::uint64_t destination_full{0};
    std::uint64_t unknown_destination{0};
};

class Forwarder {
public:
    using Time = TokenBucket::Time;

    explicit Forwarder(ForwarderLimits limits = {}) : limits_(limits) {}

    // Registers a client whose key the relay verified.
    LoginResult login(ClientId client, const PeerId& key, Time now);

    // Forgets a client (its connection closed); its queue goes with it.
    void logout(ClientId client);

    // Routes one packet from `from`.
    ForwardOutcome forward(ClientId from, const SendPacket& packet, Time now);

    // Queues a frame for a logged-in client (the server's own frames: Pong); false when it does not fit.
    bool queue_frame(ClientId client, const Frame& frame);

    // Whole frames for one write to `client`, at most `max_bytes` (at least one frame when any is queued).
    std::vector<std::uint8_t> take_output(ClientId client, std::size_t max_bytes);
    bool has_output(ClientId client) const;

    std::optional<PeerId> key_of(ClientId client) const;
    std::optional<ClientId> holder_of(const PeerId& key) const;
    std::size_t clients() const noexcept { return clients_.size(); }
    const ForwarderCounters& counters() const noexcept { return counters_; }

private:
    struct Client {
        PeerId key;
        TokenBucket bucket;
        OutQueue queue;
        std::deque<PeerId> unknown_told;
    };

    ForwarderLimits limits_;
    std::unordered_map<ClientId, Client> clients_;
    std::map<PeerId, ClientId> by_key_;
    ForwarderCounters counters_;
};

}  // namespace qm::p2p::relay
