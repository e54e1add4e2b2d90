#include <asio/this_coro.hpp>

#include <algorithm>
#include <set>

#include "p2p/identity.hpp"
#include "proto/relay_url.hpp"
#include "proto/socket_addr.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/relay/relay_url.hpp"
#include "transport/path/path_watch.hpp"

namespace qm::transport {
namespace {

// Direct addresses worth dialling: a port, and an address with no special class (loopback included).
std::vector<p2p::SocketAddr> usable_direct(const std::vector<p2p::SocketAddr>& addresses) {
    std::vector<p2p::SocketAddr> kept;
    for (const auto& a : addresses) {
        if (a.port() == 0) continue;
        proto::IpAddress ip;
        if (a.address().is_v4()) {
            const auto b = a.address().to_v4().to_bytes();
            ip = proto::IpAddress::v4(std::span<const std::uint8_t, 4>(b));
        } else {
            const auto b = a.address().to_v6().to_bytes();
            ip = proto::IpAddress::v6(std::span<const std::uint8_t, 16>(b));
        }
        if (proto::ip_address_class(ip, false).has_value()) continue;
        kept.push_back(a);
    }
    return kept;
}

// QUIC carries TLS alerts as the transport codes 0x100 to 0x1ff.
bool is_tls_failure(std::uint64_t transport_code) {
    return transport_code >= 0x100 && transport_code <= 0x1ff;
}

TransportError translate(const p2p::ConnectionError& error) {
    switch (error.kind) {
        case p2p::CloseKind::ApplicationClosed: return TransportError::closed_by_peer(error.code);
        case p2p::CloseKind::TimedOut: return TransportError::simple(TransportErrorKind::TimedOut);
        case p2p::CloseKind::ConnectionClosed:
        case p2p::CloseKind::TransportError:
            // A failed TLS handshake is the one sign that the peer is not who was dialled; anything else at
            // transport level (the peer's CONNECTION_REFUSED under its admission limits among them) is a
            // refusal that a later attempt may get past.
            if (is_tls_failure(error.code)) return TransportError::simple(TransportErrorKind::PeerMismatch);
            return TransportError::refused(error.code);
        default: return TransportError::context(kConnecting, p2p::describe(error));
    }
}

p2p::Task<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> establish(std::unique_ptr<p2p::Connecting> connecting) {
    co_return co_await connecting->established();
}

}  // namespace

p2p::Task<TransportResult<DialedConnection>> dial_peer(std::shared_ptr<EndpointShared> endpoint, DialTarget target) {
    auto executor = co_await asio::this_coro::executor;
    const EndpointConfig& config = endpoint->config();
    const QuicTuning& quic = config.quic;

    std::vector<p2p::SocketAddr> direct = usable_direct(target.direct_addresses);
    bool listed = false;
    if (target.relay_url) {
        const std::string host = relay_host_name(*target.relay_url);
        listed = std::ranges::any_of(config.relay_urls,
                                                [&](const std::string& entry) { return relay_host_name(entry) == host; });
        if (!listed) {
            if (!target.consented_relay)
                co_return std::unexpected(TransportError::simple(TransportErrorKind::RelayNotAllowed));
            // The consent names the host (as the user was asked about it); only the host takes part.
            if (relay_host_name(*target.consented_relay) != host) {
                co_return std::unexpected(TransportError::simple(TransportErrorKind::RelayConsentMismatch));
            }
        }
    }
    if (!target.relay_url && direct.empty()) co_return std::unexpected(TransportError::simple(TransportErrorKind::NoAddress));

    std::optional<std::string> relay;
    if (target.relay_url) {
        // A custom relay's host is not pinned yet, so its text must still pass the wire rules (https, port
        // 443, a public-looking name); a listed relay's host is the user's own and may come with a port or path.
        if (!listed) {
            auto valid = proto::validate_relay_url(*target.relay_url);
            if (!valid) co_return std::unexpected(TransportError::context(kParsingRelayUrl, proto::describe(valid.error())));
            // Pinned to the addresses found global now, so that the name cannot point elsewhere later.
            auto pinned = co_await pin_relay_host(endpoint->pin_table, endpoint->system_resolver, *target.relay_url);
            if (!pinned) co_return std::unexpected(std::move(pinned.error()));
        }
        auto parsed = parse_relay_url(*target.relay_url);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        relay = *target.relay_url;
    }
    if (!p2p::is_valid_peer_key(target.remote_key)) {
        co_return std::unexpected(TransportError::simple(TransportErrorKind::PeerMismatch));
    }
    // Equal addresses collapse into one.
    std::set<p2p::SocketAddr> unique(direct.begin(), direct.end());
    p2p::PeerAddr address{target.remote_key, relay, std::vector<p2p::SocketAddr>(unique.begin(), unique.end())};

    auto factory = make_window_controller_factory(quic.cc, quic.initial_rtt, std::make_shared<ConnRate>());
    auto transport = build_transport_config(viewer_role(quic, !target.option), std::move(factory));
    if (!transport) co_return std::unexpected(transport.error());

    const rt::Instant deadline = rt::saturating_add(rt::clock_for(executor)->now(), quic.handshake_timeout);
    auto connecting = endpoint->endpoint()->connect(address, media_protocol(), **transport);
    if (!connecting) {
        co_return std::unexpected(TransportError::context(kStartingConnection, p2p::error_text(connecting.error())));
    }
    std::shared_ptr<p2p::Connection> connection;
    {
        rt::AbortOnDrop<p2p::ConnResult<std::shared_ptr<p2p::Connection>>> handshake(
            rt::spawn(executor, establish(std::move(*connecting))));
        rt::Timer limit(executor);
        limit.arm_at(deadline);
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(handshake), rt::branch(limit));
        if (picked.index() == 1) co_return std::unexpected(TransportError::simple(TransportErrorKind::TimedOut));
        auto& outcome = std::get<0>(picked);
        if (!outcome) co_return std::unexpected(TransportError::context(kConnecting, outcome.error().what));
        if (!*outcome) co_return std::unexpected(translate(outcome->error()));
        connection = std::move(**outcome);
    }
    const auto alpn = connection->alpn();
    if (connection->remote_identity() != target.remote_key || !alpn || !std::ranges::equal(*alpn, kMediaProtocol)) {
        connection->close(kClosePeerMismatch);
        co_return std::unexpected(TransportError::simple(TransportErrorKind::PeerMismatch));
    }
    auto link = new_media_link(connection, target.remote_key, has_direct_path(*connection), std::nullopt,
                               rt::clock_for(executor)->now());
    link->set_frame_receive_limit(std::clamp<Duration>(quic.frame_receive_timeout, 1ms, 1s));
    link->set_runtime(endpoint->runtime());
    spawn_path_watch(executor, link);
    auto close_reason = std::make_shared<CloseCodeCell>();
    co_return DialedConnection{ConnHandle{link, close_reason}, ConnGuard(link, close_reason)};
}

}  // namespace qm::transport
