/*
 * Judges settings and dial targets before anything is bound or sent, reporting the first failure
 * met as a P2pError.
 */
#include "p2p/endpoint_checks.hpp"

#include "p2p/identity.hpp"
#include "p2p/relay/relay_url.hpp"

namespace qm::p2p {
namespace {

// QUIC ids keep two low bits for the stream's kind and opener, so 2^60 streams fill the 62-bit
// range.
constexpr std::uint64_t kMaxStreams = std::uint64_t{1} << 60;
constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// ALPN carries a name behind a one-byte length, hence 255 at most.
bool valid_protocol(std::span<const std::uint8_t> protocol) {
    return !protocol.empty() && protocol.size() <= 255;
}

}  // namespace

P2pResult<void> check_transport_config(const TransportConfig& config) {
    bool streams_ok = config.max_concurrent_bidi_streams <= kMaxStreams &&
                      config.max_concurrent_uni_streams <= kMaxStreams;
    bool windows_ok = config.stream_receive_window <= kMaxVarint && config.receive_window <= kMaxVarint;
    // Zero is accepted for the idle timeout alone. An unset keep-alive passes, while one that is
    // set must be above zero.
    bool times_ok = config.idle_timeout.count() >= 0 && config.handshake_timeout.count() > 0 &&
                    config.initial_rtt.count() > 0 && (!config.keep_alive || config.keep_alive->count() > 0);
    if (!streams_ok || !windows_ok || !times_ok) return std::unexpected(P2pError::InvalidConfig);
    return {};
}

P2pResult<void> check_endpoint_options(const EndpointOptions& options) {
    if (!options.secret_key) return std::unexpected(P2pError::InvalidKey);
    if (options.protocols.empty()) return std::unexpected(P2pError::InvalidConfig);
    for (const auto& protocol : options.protocols)
        if (!valid_protocol(protocol)) return std::unexpected(P2pError::InvalidConfig);
    if (options.relays)
        for (const auto& url : options.relays->urls())
            if (!relay::relay_host_port(url)) return std::unexpected(P2pError::InvalidConfig);
    if (options.relay_step_timeout.count() <= 0) return std::unexpected(P2pError::InvalidConfig);
    return check_transport_config(options.transport);
}

P2pResult<void> check_dial(const PeerAddr& peer, std::span<const std::uint8_t> alpn,
                           const TransportConfig& config) {
    // The key comes first, so a dial with both a bad key and a bad protocol reports InvalidKey.
    if (!is_valid_peer_key(peer.id)) return std::unexpected(P2pError::InvalidKey);
    if (!valid_protocol(alpn)) return std::unexpected(P2pError::InvalidConfig);
    return check_transport_config(config);
}

P2pResult<std::vector<SocketAddr>> dial_candidates(const PeerAddr& peer) {
    std::vector<SocketAddr> out;
    // Port 0 cannot be dialled. Such entries are skipped rather than failing the dial: ports 0 and
    // 4433 leave just the second address.
    for (const auto& address : peer.direct_addresses)
        if (address.port() != 0) out.push_back(address);
    if (out.empty()) return std::unexpected(P2pError::NoAddress);
    return out;
}

}  // namespace qm::p2p
