#pragma once
// For the listening endpoint's fuzz target only, never for the application: one endpoint serves input
// after input as if freshly bound for each, without closing and reopening its sockets. Opening and
// closing UDP sockets costs far more than an input's packets (the kernel switches static keys on every
// CPU), so a fresh endpoint per input would leave the target at a few hundred inputs a second.

#include "p2p/quic.hpp"

namespace qm::p2p::fuzzing {

// Closes every connection of a real endpoint of the ngtcp2 implementation as closing the endpoint would, and
// refuses every unanswered attempt; then forgets them, the answers kept for closed connections and the Retry
// tokens used. Keeps its sockets, key, certificate and secrets. False for any other endpoint.
bool forget_peers(Endpoint& endpoint);

}  // namespace qm::p2p::fuzzing
