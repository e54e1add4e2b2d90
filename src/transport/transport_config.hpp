#pragma once
// One role's transport configuration for the p2p layer, from QuicTuning.
//
// The streamer role serves incoming connections, the viewer role configures each dial. Everything the role
// record does not set keeps the p2p layer's defaults.

#include <memory>

#include "p2p/config.hpp"
#include "transport/error.hpp"
#include "transport/tuning.hpp"

namespace qm::transport {

struct TransportRole {
    Duration idle_timeout{};
    Duration keep_alive{};
    Duration initial_rtt{};
    RoleLimits limits{};
    std::uint64_t datagram_send_buffer{1'048'576};
    double time_threshold{1.125};  // loss after 9/8 of a round trip: ngtcp2's own threshold
    std::uint32_t value_32{32};
    bool flag{true};
};

// The record for one role of `tuning`; `flag` is set for the streamer role and, for a dial, the negation of
// the dial's option byte.
TransportRole streamer_role(const QuicTuning& tuning);
TransportRole viewer_role(const QuicTuning& tuning, bool flag);

// Errors: Context "configuring the idle timeout" when the idle timeout in milliseconds is not a QUIC
// variable-length integer (below 2^62).
TransportResult<std::shared_ptr<const p2p::TransportConfig>> build_transport_config(
    const TransportRole& role, p2p::WindowControllerFactory factory);

}  // namespace qm::transport
