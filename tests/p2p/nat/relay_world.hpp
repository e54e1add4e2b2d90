#pragma once
// The relay and the two peers of a NAT lab, each on a thread of its own inside its namespace: the relay in
// PUBLIC, the dialler in LAN A and the acceptor in LAN B. Each thread runs its own io_context; the threads
// meet only through promises and futures, and every wait is bounded, so that a failure ends the test.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/nat/nat_lab.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p::nat::testing {

struct PeerPlan {
    bool expect_direct{true};              // the connection should move to a direct path
    std::chrono::milliseconds move_wait{8000};  // how long the dialler waits for the move
    bool port_mapping_b{false};            // the acceptor asks its router for a port mapping
};

// What the dialler saw of its connection.
struct DiallerReport {
    std::string failure;                   // empty: every step worked
    bool started_on_relay{false};          // the selected path right after the handshake was the relay's
    bool moved{false};                     // a direct path was selected
    std::chrono::milliseconds move_time{0};  // from the handshake to the move
    int path_changes{0};                   // path_changed() completions
    PathList final_paths;                  // after the stream ended
    std::size_t echoed_bytes{0};           // stream bytes that came back identical
    std::size_t sent_bytes{0};
    std::size_t chunks_before_move{0};     // stream chunks written before the move (all, without one)
    std::size_t chunks_after_move{0};
    bool datagram_before{false};  // a datagram went there and back over the relay path
    bool datagram_after{false};   // and once the stream ended
};

struct AcceptorReport {
    std::string failure;
    bool attempt_via_relay{false};  // the attempt named the relay and the dialler's verified key
    PathList paths_at_end;          // once the dialler's stream ended
    std::vector<SocketAddr> addresses;  // the acceptor's direct addresses when it accepted
    std::string mapping_rules;          // with a port mapping: router B's forwarding rules meanwhile
};

struct WorldReport {
    std::string failure;  // the lab or the relay
    DiallerReport dialler;
    AcceptorReport acceptor;
    std::uint64_t relay_forwarded{0};  // packets the relay forwarded
    std::uint64_t stun_answers{0};
};

// Runs the relay, the acceptor and the dialler in `lab` through one connection as `plan` says.
WorldReport run_world(NatLab& lab, const PeerPlan& plan);

}  // namespace qm::p2p::nat::testing
