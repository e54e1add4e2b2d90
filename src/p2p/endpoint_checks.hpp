#pragma once
// The checks every implementation of the layer makes before it binds, dials or accepts, in one place, so
// that the real layer and the fake refuse the same input with the same error.

#include <span>
#include <vector>

#include "p2p/config.hpp"
#include "p2p/endpoint_options.hpp"
#include "p2p/error.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p {

// InvalidConfig: a value QUIC cannot carry (stream counts above 2^60, windows above 2^62 - 1) or a timeout
// that is not positive.
P2pResult<void> check_transport_config(const TransportConfig& config);

// InvalidKey: no secret key. InvalidConfig: no protocol, a protocol empty or longer than 255 bytes, a relay
// URL that names no https host and port, a relay step timeout that is not positive, or the transport
// configuration (as above).
P2pResult<void> check_endpoint_options(const EndpointOptions& options);

// InvalidKey: the peer's key is not a usable Ed25519 key. InvalidConfig: the protocol is empty or longer
// than 255 bytes, or the transport configuration (as above).
P2pResult<void> check_dial(const PeerAddr& peer, std::span<const std::uint8_t> alpn,
                           const TransportConfig& config);

// The direct addresses a dial may try, in the order given: those with a port. NoAddress when none is left.
P2pResult<std::vector<SocketAddr>> dial_candidates(const PeerAddr& peer);

}  // namespace qm::p2p
