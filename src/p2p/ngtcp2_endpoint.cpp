// The endpoint over ngtcp2: sockets, routing by connection id, incoming attempts answered before any TLS
// work (Retry, refusal, silence, acceptance), dial, close, and the interface address watcher.

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "p2p/endpoint_checks.hpp"
#include "p2p/endpoint_fuzzing.hpp"
#include "p2p/ngtcp2_handles.hpp"
#include "p2p/ngtcp2_internal.hpp"
#include "p2p/relay/candidates.hpp"
#include "p2p/relay/relay_url.hpp"
#include "p2p/relay/stun.hpp"
#include "p2p/relay_timing.hpp"
#include "p2p/wait_point.hpp"
#include "proto/random.hpp"
#include "proto/signer.hpp"

namespace qm::p2p {
namespace detail {
namespace {

// One unanswered connection attempt, holding its own copy of the client's Initial. retry(),
// refuse(), ignore() and accept() compete for a single answer: whichever first passes through
// answer() sets answered_, and later calls either do nothing or return AlreadyAnswered. No
// connection state exists until accept() builds a QuicConn.
class IncomingImpl final : public Incoming {
  public:
    IncomingImpl(std::shared_ptr<EndpointCore> core, UdpSocket& socket, SocketAddr from, asio::ip::address to,
                 std::span<const std::uint8_t> packet, std::string dcid_key)
        : core_(std::move(core)),
          socket_(&socket),
          from_(from),
          to_(to),
          packet_(packet.begin(), packet.end()),
          dcid_key_(std::move(dcid_key)) {
        // hd points into the packet; decode it again over our own copy.
        ngtcp2_accept(&hd_, packet_.data(), packet_.size());
        // The first token byte picks one of two cases. A Retry token sets token_present_ and, if
        // it holds up, validated_. Another kind of token sets only token_present_, which rules out
        // retry() and makes accept() close with INVALID_TOKEN. With no token both flags stay
        // false, and the caller is free to retry or accept.
        if (hd_.tokenlen > 0 && hd_.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            token_present_ = true;
            auto now = to_wall_tstamp(core_->clock()->system_now());
            // The token is checked against the sender's address, the version and the DCID of this
            // Initial, which is the id our Retry chose. Success also writes the client's first
            // DCID into odcid_. Because first_use() sits behind the && below, a token that fails
            // the check takes no entry in the ledger.
            bool genuine =
                ngtcp2_crypto_verify_retry_token(
                    &odcid_, hd_.token, hd_.tokenlen, core_->retry_secret().data(),
                    core_->retry_secret().size(), hd_.version,
                    reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()),
                    static_cast<ngtcp2_socklen>(from_.size()), &hd_.dcid, kRetryTokenLifetime, now) == 0;
            // A genuine token proves the address once: a replayed or repeated Initial validates nothing.
            validated_ = genuine && core_->retry_tokens().first_use(dcid_key_, now);
        } else if (hd_.tokenlen > 0) {
            token_present_ = true;  // a NEW_TOKEN token; we never issue them
        }
    }
    // Dropping the object is itself an answer: the client gets CONNECTION_REFUSED. Code that wants
    // silence has to call ignore() first.
    ~IncomingImpl() override {
        if (!answered_) refuse();
    }

    RemoteAddress remote() const override {
        if (auto relayed = core_->relayed_peer(from_)) return RelayRemote{relayed->relay_url, relayed->peer};
        return from_;
    }
    bool validated() const override { return validated_; }

    // Possible only for an attempt without a token, so a client is sent through Retry at most
    // once. answer() runs before the random bytes and the token are made, so a CannotRetry from
    // those later steps still uses up the attempt, with nothing sent.
    P2pResult<void> retry() override {
        if (answered_) return std::unexpected(P2pError::AlreadyAnswered);
        if (token_present_) return std::unexpected(P2pError::CannotRetry);
        answer();
        // The client uses this id as the DCID of its next Initial, and the token is bound to it,
        // which is why the constructor passes hd_.dcid to the token check. It has to be kCidLength
        // long like our other ids, because on_datagram() decodes short headers with that fixed
        // length.
        ngtcp2_cid retry_scid{};
        retry_scid.datalen = kCidLength;
        if (!core_->random().fill({retry_scid.data, kCidLength}))
            return std::unexpected(P2pError::CannotRetry);
        std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
        auto tokenlen = ngtcp2_crypto_generate_retry_token(
            token.data(), core_->retry_secret().data(), core_->retry_secret().size(), hd_.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from_.data()), static_cast<ngtcp2_socklen>(from_.size()),
            &retry_scid, &hd_.dcid, to_wall_tstamp(core_->clock()->system_now()));
        if (tokenlen < 0) return std::unexpected(P2pError::CannotRetry);
        std::array<std::uint8_t, 256> packet{};
        auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd_.version, &hd_.scid, &retry_scid,
                                           &hd_.dcid, token.data(), static_cast<std::size_t>(tokenlen));
        if (n < 0) return std::unexpected(P2pError::CannotRetry);
        core_->send_stateless(*socket_, from_, {packet.data(), static_cast<std::size_t>(n)}, to_);
        return {};
    }

    void refuse() override {
        if (answered_) return;
        answer();
        close_statelessly(NGTCP2_CONNECTION_REFUSED);
    }

    // Nothing is sent, so the client learns nothing and runs into its own timeout. Marking the
    // attempt answered also keeps the destructor from refusing it.
    void ignore() override {
        if (answered_) return;
        answer();
    }

    // The checks are ordered by what they cost the attempt. AlreadyAnswered and a bad
    // configuration return before answer() and change nothing. After answer() each failure is
    // final: a closed endpoint returns quietly, while a bad token or a failed start also sends the
    // client a close.
    P2pResult<std::unique_ptr<Connecting>> accept(const TransportConfig& config) override {
        if (answered_) return std::unexpected(P2pError::AlreadyAnswered);
        // A configuration refused leaves the attempt unanswered: the caller may still refuse or retry it.
        if (auto checked = check_transport_config(config); !checked) return std::unexpected(checked.error());
        answer();
        if (core_->is_closed()) return std::unexpected(P2pError::EndpointClosed);
        if (token_present_ && !validated_) {
            // A forged or stale token: the client learns so instead of waiting for a handshake timeout.
            close_statelessly(NGTCP2_INVALID_TOKEN);
            return std::unexpected(P2pError::StartFailed);
        }
        auto conn = std::make_shared<QuicConn>(*core_, *socket_, from_, config);
        // Through a relay the peer must present the key it logged in to the relay with.
        if (auto relayed = core_->relayed_peer(from_)) conn->expected_peer = relayed->peer;
        // After a validated Retry the server must name two ids in its transport parameters: the
        // DCID of the client's very first Initial and the id the Retry chose. The client compares
        // both and drops the connection on a mismatch. Without a Retry both pointers are null.
        auto started =
            conn->start_server(hd_, validated_ ? &odcid_ : nullptr, validated_ ? &hd_.dcid : nullptr);
        if (!started) {
            conn->abandon();
            close_statelessly(NGTCP2_INTERNAL_ERROR);
            return std::unexpected(started.error());
        }
        // start_server() got only the header, so the stored Initial is now fed in as the first
        // datagram. The call after it lets the connection answer at once, since this datagram did
        // not come to it through a receive loop that would do so.
        conn->on_datagram(packet_, from_, *socket_, to_);
        conn->after_receive_batch();
        return std::make_unique<ConnectingImpl>(conn);
    }

  private:
    void answer() {
        answered_ = true;
        core_->answer_attempt(dcid_key_);
    }
    // Best effort: if the library cannot write the packet, n is not positive and the client hears
    // nothing.
    void close_statelessly(std::uint64_t code) {
        std::array<std::uint8_t, 256> packet{};
        // The client's SCID is the destination; the Initial keys come from the client's DCID.
        auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd_.version, &hd_.scid,
                                                      &hd_.dcid, code, nullptr, 0);
        if (n > 0) core_->send_stateless(*socket_, from_, {packet.data(), static_cast<std::size_t>(n)}, to_);
    }

    std::shared_ptr<EndpointCore> core_;
    // Not owned. core_ keeps the object alive, since close_now() closes the sockets but leaves
    // them in the core's list.
    UdpSocket* socket_;
    SocketAddr from_;
    asio::ip::address to_;  // the local address the Initial was sent to
    Bytes packet_;
    std::string dcid_key_;
    ngtcp2_pkt_hd hd_{};
    // Filled by the token check, so it means something only while validated_ is true.
    ngtcp2_cid odcid_{};
    bool token_present_{false};
    bool validated_{false};
    bool answered_{false};
};

bool less_address(const SocketAddr& a, const SocketAddr& b) {
    if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
}

}  // namespace

EndpointCore::EndpointCore(const asio::any_io_executor& executor, EndpointOptions options)
    : executor_(executor), clock_(rt::clock_for(executor)), options_(std::move(options)) {}

// Must succeed before start(), which assumes open sockets and loaded credentials. Both secrets are
// drawn anew here, so a Retry token made by another endpoint, or by this one before a restart,
// does not verify.
P2pResult<void> EndpointCore::bind() {
    if (auto checked = check_endpoint_options(options_); !checked) return std::unexpected(checked.error());
    id_ = options_.secret_key->public_key();
    auto credentials = TlsCredentials::create(*options_.secret_key);
    if (!credentials) return std::unexpected(credentials.error());
    credentials_ = *credentials;
    if (!proto::system_random().fill(retry_secret_) || !proto::system_random().fill(reset_secret_))
        return std::unexpected(P2pError::TlsSetup);
    std::vector<SocketAddr> binds = options_.bind_addresses;
    bool defaults = binds.empty();
    if (defaults)
        binds = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
    for (const auto& address : binds) {
        auto socket = std::make_unique<UdpSocket>(executor_);
        auto opened = socket->open(address);
        if (!opened) {
            // A host without IPv6 still gets an endpoint from the default pair.
            if (defaults && address.address().is_v6()) continue;
            // Binding is all or nothing for addresses the caller chose. If the second of three
            // fails, the first is closed again and the third is not tried.
            for (auto& s : sockets_) s->close();
            sockets_.clear();
            return std::unexpected(opened.error());
        }
        sockets_.push_back(std::move(socket));
    }
    if (sockets_.empty()) return std::unexpected(P2pError::Bind);
    return {};
}

// Spawns the loops that run until close. probes_ gets one entry for each socket in the same order,
// even when no STUN server matches its address family, because on_stun() and reflexive_loop() pair
// the two lists by index.
void EndpointCore::start() {
    for (auto& socket : sockets_) asio::co_spawn(executor_, receive_loop(*socket), asio::detached);
    for (auto& socket : sockets_) {
        std::vector<SocketAddr> servers;
        for (const auto& server : options_.stun_servers)
            if (server.address().is_v6() == socket->local().address().is_v6()) servers.push_back(server);
        probes_.emplace_back(std::move(servers));
    }
    if (!options_.stun_servers.empty()) asio::co_spawn(executor_, reflexive_loop(), asio::detached);
    start_relays();
    start_port_mapping();
    // Watching for interface changes is optional: if the netlink socket cannot be made or bound,
    // the endpoint works without these notices. netlink_ owns the descriptor once emplaced; before
    // that it has to be closed by hand.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            netlink_.emplace(executor_, fd);
            asio::co_spawn(executor_, netlink_loop(), asio::detached);
        } else {
            ::close(fd);
        }
    }
}

// One loop runs for each socket. keep holds the core alive while the coroutine is suspended, even
// after the last endpoint handle is gone. Closing the socket ends the wait with an error, and that
// ends the loop.
Task<void> EndpointCore::receive_loop(UdpSocket& socket) {
    auto keep = shared_from_this();
    while (!closed_ && socket.is_open()) {
        asio::error_code ec;
        co_await socket.socket().async_wait(asio::ip::udp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec || closed_) break;
        // Drain what is queued, then let every connection that received something answer once.
        for (int round = 0; round < 16; ++round) {
            std::size_t n = socket.receive_batch(UdpSocket::DatagramHandler(
                [&](std::span<const std::uint8_t> payload, const SocketAddr& from,
                    const asio::ip::address& to) { on_datagram(socket, payload, from, to); }));
            // A batch that is not full means the queue is empty. With batches of 32 and 70
            // datagrams waiting, the rounds read 32, 32 and 6, then stop. The limit of 16 rounds
            // makes a busy socket let its connections answer and return to the wait, instead of
            // reading without end.
            if (n < socket.batch()) break;
        }
        process_touched();
    }
}

// Gives each connection that received something one chance to answer for the whole batch. The set
// is moved out first, so connections touched during these calls are kept for the next pass. The
// raw pointers are only compared with registered connections and not dereferenced.
void EndpointCore::process_touched() {
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto* conn : touched) {
        // Only connections still registered: a closed one may already be gone.
        for (const auto& c : connections_)
            if (c.get() == conn) {
                c->after_receive_batch();
                break;
            }
    }
}

void EndpointCore::on_datagram(UdpSocket& socket, std::span<const std::uint8_t> payload,
                               const SocketAddr& from, const asio::ip::address& to) {
    if (closed_ || payload.empty()) return;
    // QUIC packets have the fixed bit or the long-header bit set; STUN messages start with two zero bits.
    if (stun::looks_like_stun(payload)) {
        on_stun(socket, payload, from);
        return;
    }
    ngtcp2_version_cid vc{};
    // A short header does not carry the length of its connection id, so the decoder is told
    // kCidLength. Ids of another length could not be routed.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, payload.data(), payload.size(), kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a full-size first datagram earns an answer, so that the reply never amplifies.
        if (payload.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
        std::array<std::uint8_t, 256> packet{};
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        // The bits of the first byte that the version negotiation packet leaves unused are filled
        // at random. In the call below the client's ids trade places: its SCID becomes the
        // destination of the reply.
        proto::system_random().fill({&unused, 1});
        auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) send_stateless(socket, from, {packet.data(), static_cast<std::size_t>(n)}, to);
        return;
    }
    if (rv != 0) return;
    // The table holds weak pointers, so an entry may outlive its connection. Such an entry counts
    // as a miss, and the search goes on among the closed ones.
    auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        if (auto conn = it->second.lock()) {
            conn->on_datagram(payload, from, socket, to);
            return;
        }
    }
    if (auto closing = closing_.find(cid_key(vc.dcid, vc.dcidlen)); closing != closing_.end()) {
        auto& entry = closing->second;
        if (entry.packet && from == entry.to) send_stateless(*entry.socket, entry.to, *entry.packet, to);
        // Each datagram for a closed id uses up one answer, also when it came from another address
        // and got none. With 8 answers the eighth datagram removes the entry, and a ninth goes on
        // to handle_unknown().
        if (--entry.answers_left <= 0) closing_.erase(closing);
        return;
    }
    handle_unknown(socket, payload, from, to);
}

// Only the probe paired with the receiving socket sees the message, because the address a STUN
// server reports belongs to that socket's port. The version is raised before the wake, since
// waiters compare versions to tell a real change from a stray wake.
void EndpointCore::on_stun(UdpSocket& socket, std::span<const std::uint8_t> payload, const SocketAddr& from) {
    for (std::size_t i = 0; i < sockets_.size() && i < probes_.size(); ++i) {
        if (sockets_[i].get() != &socket) continue;
        if (probes_[i].on_message(payload, from, clock_->now())) {
            ++address_version_;
            addresses_moved_.wake();
        }
    }
}

// Drives the STUN probes of all sockets from one timer: it sends the requests that are due, drops
// addresses that have expired, and sleeps until the earliest next request.
Task<void> EndpointCore::reflexive_loop() {
    auto keep = shared_from_this();
    while (!closed_) {
        auto now = clock_->now();
        std::optional<rt::Instant> next;
        bool changed = false;
        for (std::size_t i = 0; i < sockets_.size() && i < probes_.size(); ++i) {
            for (const auto& request : probes_[i].due(now, random()))
                sockets_[i]->send(request.server, request.message, request.message.size());
            // expire() stands first on purpose. Written the other way round, a change on one
            // socket would short-circuit the expiry of the sockets after it.
            changed = probes_[i].expire(now) || changed;
            if (auto due = probes_[i].next_due(); due && (!next || *due < *next)) next = due;
        }
        if (changed) {
            ++address_version_;
            addresses_moved_.wake();
        }
        // Expiry is checked at least every few seconds, answers or not.
        auto wake_at = std::min(next.value_or(now + std::chrono::seconds(5)), now + std::chrono::seconds(5));
        // A request due in 2 s gives a sleep of 2 s, and none due gives 5 s. One already overdue
        // gives 1 ms rather than a zero or negative wait, which could turn the loop into a busy
        // spin.
        if (!co_await sleep_unless(stopping_,
                                   std::max<rt::Duration>(wake_at - now, std::chrono::milliseconds(1))))
            break;
    }
}

// Turns an Initial that matches no connection into a queued attempt. Whatever falls out on the
// way, whether unusable, screened, repeated or over the limit, is dropped without a reply, so the
// client can only try again by retransmitting.
void EndpointCore::handle_unknown(UdpSocket& socket, std::span<const std::uint8_t> payload,
                                  const SocketAddr& from, const asio::ip::address& to) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, payload.data(), payload.size()) != 0) return;  // not a usable Initial: silence
    // Screened before the token's check and the attempt's copy, which cost many times this.
    if (attempt_screen_ && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        const auto relayed = relayed_peer(from);
        const RemoteAddress remote =
            relayed ? RemoteAddress(RelayRemote{relayed->relay_url, relayed->peer}) : RemoteAddress(from);
        if (attempt_screen_(remote)) return;
    }
    // DCID and sender address together name an attempt, so two clients that happen to pick the
    // same DCID stay apart.
    auto key = cid_key(hd.dcid) + cid_key(reinterpret_cast<const std::uint8_t*>(from.data()), from.size());
    if (pending_attempts_.contains(key)) return;  // a retransmitted Initial of an attempt not yet answered
    // This bounds the attempts still in the queue. Those already handed out by accept_next() no
    // longer count.
    if (incoming_.size() >= options_.max_pending_attempts) return;
    pending_attempts_.insert(key);
    incoming_.push_back(std::make_unique<IncomingImpl>(shared_from_this(), socket, from, to, payload, key));
    incoming_ready_.wake();
}

// The local address the client's packet was sent to becomes the source of the reply. On a host
// with several addresses a client would otherwise see an answer from one it did not contact. Relay
// addresses are taken over by relay_send() and do not reach the socket.
void EndpointCore::send_stateless(UdpSocket& socket, const SocketAddr& to,
                                  std::span<const std::uint8_t> packet, const asio::ip::address& from) {
    if (relay_send(to, packet, packet.size())) return;
    socket.send(to, packet, packet.size(), from);
}

// Maps the port of the first IPv4 socket only; further sockets get no mapping, and an endpoint
// with IPv6 sockets alone gets none at all.
void EndpointCore::start_port_mapping() {
    if (!options_.port_mapping) return;
    for (auto& socket : sockets_) {
        if (!socket->local().address().is_v4()) continue;
        auto mapper =
            portmap::PortMapper::start(*options_.port_mapping, {.local_port = socket->local().port()});
        if (!mapper) return;  // the runtime is shutting down: no mapping, as with no router
        port_mapper_ = std::move(*mapper);
        asio::co_spawn(executor_, port_mapping_loop(port_mapper_->address()), asio::detached);
        return;
    }
}

// Only announces that the mapping changed; current_addresses() reads the value itself. The fixed
// order lets stopping_ win when both are ready.
Task<void> EndpointCore::port_mapping_loop(rt::WatchReceiver<std::optional<SocketAddr>> mapped) {
    auto keep = shared_from_this();
    while (!closed_) {
        auto picked =
            co_await rt::select(rt::SelectOrder::fixed(), rt::branch(stopping_), rt::branch(mapped));
        if (picked.index() == 0 || closed_) break;
        if (auto* changed = std::get_if<1>(&picked); changed && !*changed) break;  // the mapper is gone
        ++address_version_;
        addresses_moved_.wake();
    }
}

void EndpointCore::start_relays() {
    if (!options_.relays || options_.relays->urls().empty()) return;
    RelayClientOptions relays;
    for (const auto& url : options_.relays->urls()) {
        auto target = relay::relay_host_port(url);  // checked when the endpoint was bound
        if (target) relays.relays.push_back(RelayTarget{url, target->host, target->port});
    }
    relays.resolver = options_.resolver;
    relays.ca_file = options_.relay_ca_file;
    relays.step_timeout = options_.relay_step_timeout;
    // The relay login is signed with the endpoint's own key, so the identity the relay knows is
    // the same one that peers check in the TLS handshake.
    auto signer = std::make_shared<proto::Ed25519Signer>(options_.secret_key->seed());
    relay_client_ = RelayClient::start(executor_, std::move(relays), std::move(signer));
    asio::co_spawn(executor_, relay_loop(), asio::detached);
}

// The outer loop follows the home relay and announces a change once, by comparing with
// announced_home_. While there is no session it waits for a status change; with one, the inner
// loop reads packets until the session ends or the home relay moves, and then the outer loop looks
// again.
Task<void> EndpointCore::relay_loop() {
    auto keep = shared_from_this();
    auto status = relay_client_->status();
    while (!closed_) {
        auto home = relay_client_->home_relay();
        if (home != announced_home_) {
            announced_home_ = home;
            ++address_version_;
            addresses_moved_.wake();
        }
        auto* session = relay_client_->session();
        if (!session || !home) {
            auto picked =
                co_await rt::select(rt::SelectOrder::fixed(), rt::branch(stopping_), rt::branch(status));
            if (picked.index() == 0) break;
            if (auto* changed = std::get_if<1>(&picked); changed && !*changed) break;  // the client is gone
            continue;
        }
        // Packets of this session until it ends; receive() holds the session's state, not the handle.
        for (;;) {
            auto packet = co_await session->receive();
            if (!packet || closed_) break;
            // The packet is credited to home, so the inner loop must end as soon as the home relay
            // differs. Otherwise packets from the new relay would be filed under the old URL.
            deliver_relayed(*home, *packet);
            // Whatever else arrived meanwhile is read before the connections answer, as on a socket.
            session = relay_client_->session();
            if (!session || relay_client_->home_relay() != home) break;
        }
    }
}

void EndpointCore::deliver_relayed(const std::string& relay_url, const RelayedPacket& packet) {
    if (closed_ || packet.packet.empty()) return;
    auto from = relay_addresses_.address_for(relay_url, packet.source);
    if (relay::looks_like_candidates(packet.packet)) {
        auto candidates = relay::decode_candidates(packet.packet);
        if (!candidates) return;
        std::vector<std::shared_ptr<QuicConn>> relayed;  // the calls below may change connections_
        for (const auto& conn : connections_)
            if (conn->relay_path() == from) relayed.push_back(conn);
        for (const auto& conn : relayed) conn->on_peer_candidates(*candidates);
        return;
    }
    on_datagram(relay_path_socket(), packet.packet, from, {});
    process_touched();
}

void EndpointCore::send_candidates(const SocketAddr& relay_path) {
    auto direct = current_addresses().direct;
    // Entries without a port or with a wildcard address cannot be dialled, so the peer is not told
    // about them.
    std::erase_if(direct, [](const SocketAddr& a) { return a.port() == 0 || a.address().is_unspecified(); });
    auto message = relay::encode_candidates(direct);
    (void)relay_send(relay_path, message, message.size());
}

// What matters is that a packet leaves at all: it makes a NAT on our side open a mapping towards
// the peer. The single zero byte carries no message, and without a socket of the right address
// family nothing is sent.
void EndpointCore::punch(const SocketAddr& to) {
    static constexpr std::array<std::uint8_t, 1> kPunch = {0x00};
    if (auto* socket = socket_for(to)) socket->send(to, kPunch, kPunch.size());
}

// The result says whether the address belongs to a relay, not whether the data went out. On false
// the caller must use a socket. On true it must not, even when the data was dropped for lack of a
// session or because the peer's relay is not our current home.
bool EndpointCore::relay_send(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment) {
    if (!relay::RelayAddressBook::is_relay_address(to)) return false;
    auto relayed = relay_addresses_.lookup(to);
    if (!relayed || !relay_client_ || segment == 0)
        return true;  // nowhere to send: dropped, as a lost packet
    auto* session = relay_client_->session();
    if (!session || relay_client_->home_relay() != relayed->relay_url) return true;
    // Cuts a joined buffer back into datagrams: 3000 bytes with a segment of 1200 go out as 1200,
    // 1200 and 600. A segment of zero is turned away above, as it would keep this loop from
    // advancing.
    for (std::size_t at = 0; at < data.size(); at += segment)
        (void)session->send(relayed->peer, data.subspan(at, std::min(segment, data.size() - at)));
    return true;
}

// Relays are compared by host and port, so a different spelling of the same URL still matches. The
// address is then made from our own spelling, because relay_send() compares that string with the
// home relay's URL.
std::optional<SocketAddr> EndpointCore::relay_path_to(const std::string& relay_url,
                                                      const proto::PeerId& peer) {
    if (!options_.relays) return std::nullopt;
    auto wanted = relay::relay_host_port(relay_url);
    if (!wanted) return std::nullopt;
    for (const auto& url : options_.relays->urls())
        if (relay::relay_host_port(url) == wanted) return relay_addresses_.address_for(url, peer);
    return std::nullopt;
}

// A connection needs a socket even when its path is a relay, so one is picked, IPv6 first. Taking
// front() relies on bind() having opened at least one.
UdpSocket& EndpointCore::relay_path_socket() {
    for (auto& s : sockets_)
        if (s->local().address().is_v6()) return *s;
    return *sockets_.front();
}

// Null when no socket has the remote's address family, for instance an IPv6 peer on an endpoint
// with IPv4 only. Callers have to check.
UdpSocket* EndpointCore::socket_for(const SocketAddr& remote) {
    for (auto& s : sockets_)
        if (s->local().address().is_v6() == remote.address().is_v6()) return s.get();
    return nullptr;
}

bool EndpointCore::cid_taken(const std::string& key) const {
    auto it = by_cid_.find(key);
    return it != by_cid_.end() && !it->second.expired();
}

// Succeeds if the id is free, already belongs to this connection, or was left behind by one that
// is gone. Only another live connection blocks it, and then the entry stays as it was.
bool EndpointCore::register_cid(const std::string& key, const std::shared_ptr<QuicConn>& conn) {
    auto [it, inserted] = by_cid_.try_emplace(key, conn);
    if (inserted) return true;
    auto current = it->second.lock();
    if (current && current != conn) return false;
    it->second = conn;
    return true;
}

// Removes the entry only if it is the owner's or already expired. A connection that cleans up late
// therefore cannot take away an id that has since passed to another one.
void EndpointCore::unregister_cid(const std::string& key, const QuicConn* owner) {
    auto it = by_cid_.find(key);
    if (it == by_cid_.end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == owner) by_cid_.erase(it);
}

// Keeps the ids of a finished connection for a while, so that late packets are not mistaken for
// new attempts. All its ids share one copy of the close packet; an empty packet means they are met
// with silence.
void EndpointCore::remember_close(const std::vector<std::string>& cids, Bytes packet, UdpSocket& socket,
                                  const SocketAddr& to) {
    constexpr std::size_t kMaxClosing = 1024;
    constexpr int kAnswers = 8;
    if (closed_) return;
    auto shared = packet.empty() ? nullptr : std::make_shared<const Bytes>(std::move(packet));
    for (const auto& key : cids) {
        // order grows with each entry, so the smallest is the oldest. Finding it takes a scan over
        // the whole table, but only once the table is full, and each new id then pushes out one
        // old entry.
        if (closing_.size() >= kMaxClosing) {
            // The table stays bounded: the oldest entry goes first.
            auto oldest = std::min_element(
                closing_.begin(), closing_.end(),
                [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
            closing_.erase(oldest);
        }
        // Silence costs nothing to keep up; answers are few, so that a flood cannot aim them elsewhere.
        closing_[key] = Closing{shared, &socket, to, shared ? kAnswers : std::numeric_limits<int>::max(),
                                closing_order_++};
    }
}

void EndpointCore::remove_connection(QuicConn* conn) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (it->get() == conn) {
            // touched_ holds raw pointers, so the entry must go before the connection, which may
            // be destroyed by the erase on the next line.
            touched_.erase(conn);
            connections_.erase(it);
            return;
        }
}

// Waits for the next attempt and hands over its ownership. The queue is looked at before closed_,
// and a null result tells the caller that the endpoint has closed and its accept loop should end.
Task<std::unique_ptr<Incoming>> EndpointCore::accept_next() {
    auto keep = shared_from_this();
    auto ready = [this]() -> std::optional<std::unique_ptr<Incoming>> {
        if (!incoming_.empty()) {
            auto next = std::move(incoming_.front());
            incoming_.pop_front();
            return next;
        }
        if (closed_) return std::unique_ptr<Incoming>();
        return std::nullopt;
    };
    co_return co_await wait_on(incoming_ready_, ready);
}

// Runs once; later calls return at the top. closed_ is set before anything else, so that code
// woken or called during the teardown already sees a closed endpoint.
void EndpointCore::close_now() {
    if (closed_) return;
    closed_ = true;
    stopping_.set();
    ending_.wake();
    incoming_ready_.wake();
    addresses_moved_.wake();
    // Unanswered attempts are refused while the sockets still exist.
    incoming_.clear();
    // detach() is called on a copy, which keeps each connection alive and the iteration valid even
    // if the call changes connections_.
    auto connections = connections_;
    for (const auto& conn : connections) conn->detach();
    connections_.clear();
    by_cid_.clear();
    closing_.clear();
    for (auto& s : sockets_) s->close();
    if (relay_client_) relay_client_->close();
    // Without close(): the mapping is removed from the router before this returns (portmap/port_mapper.hpp).
    port_mapper_.reset();
    if (netlink_) {
        asio::error_code ec;
        netlink_->close(ec);
    }
}

// Forgets every peer while the endpoint itself stays open and bound, unlike close_now(). The
// tables are cleared after the connections have closed, because closing fills some of them again.
// With a new ledger, a Retry token used earlier counts as unused.
void EndpointCore::forget_peers() {
    if (closed_) return;
    incoming_.clear();  // refused as usual; what that remembers goes below
    // Each connection closes as it would with the endpoint closing, then everything it left is dropped.
    auto connections = connections_;
    for (const auto& conn : connections) conn->close_locally(0, {}, CloseKind::LocallyClosed);
    connections_.clear();
    touched_.clear();
    by_cid_.clear();
    closing_.clear();
    pending_attempts_.clear();
    retry_tokens_ = RetryTokenLedger{kRetryTokenLifetime, kMaxRememberedRetryTokens};
}

// The mapper is taken out before close_now(), which would destroy it and block until the router
// had answered. Here the removal is awaited instead, after all else is down.
Task<void> EndpointCore::close() {
    auto keep = shared_from_this();
    // The router is told to remove the mapping without holding up this thread.
    auto mapper = std::move(port_mapper_);
    close_now();
    if (mapper) co_await mapper->close();
}

// Returns at once if the endpoint is already closed, since the condition is tested as well as the
// wake.
Task<void> EndpointCore::closed_signal() {
    auto keep = shared_from_this();
    auto ready = [this]() -> std::optional<bool> {
        if (closed_) return true;
        return std::nullopt;
    };
    co_await wait_on(ending_, ready);
}

std::vector<SocketAddr> EndpointCore::local_addresses() const {
    std::vector<SocketAddr> out;
    for (const auto& s : sockets_) out.push_back(s->local());
    return out;
}

// Collects what a peer might dial: bound addresses, addresses seen by STUN servers, the router
// mapping and the home relay. A socket bound to the wildcard address is replaced by the addresses
// of all interfaces that are up: port 4000 on a host with two such IPv4 addresses gives two
// entries, both with port 4000.
EndpointAddresses EndpointCore::current_addresses() const {
    EndpointAddresses out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) list = nullptr;  // the bound and reflexive addresses still count
    for (const auto& s : sockets_) {
        auto local = s->local();
        if (!local.address().is_unspecified()) {
            out.direct.push_back(local);
            continue;
        }
        for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
            if (local.address().is_v4() && ifa->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin->sin_addr, 4);
                out.direct.emplace_back(asio::ip::address_v4(b), local.port());
            } else if (local.address().is_v6() && ifa->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                // The scope is kept because a link-local IPv6 address is ambiguous without its
                // interface.
                out.direct.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), local.port());
            }
        }
    }
    if (list) ::freeifaddrs(list);
    for (const auto& probe : probes_)
        for (const auto& reflexive : probe.addresses()) out.direct.push_back(reflexive);
    if (port_mapper_)
        if (auto mapped = port_mapper_->address().borrow()) out.direct.push_back(*mapped);
    std::sort(out.direct.begin(), out.direct.end(), less_address);
    // unique() removes only neighbours that are equal, so this depends on the sort before it.
    // Duplicates are normal: on a host without NAT, the STUN address can equal the interface
    // address.
    out.direct.erase(std::unique(out.direct.begin(), out.direct.end()), out.direct.end());
    if (relay_client_) out.relay_url = relay_client_->home_relay();
    return out;
}

// Watches the kernel's address messages and announces changes. close_now() closes the descriptor,
// which ends the wait with an error and so the loop.
Task<void> EndpointCore::netlink_loop() {
    auto keep = shared_from_this();
    std::vector<std::uint8_t> buffer(8192);
    while (!closed_ && netlink_ && netlink_->is_open()) {
        asio::error_code ec;
        co_await netlink_->async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec || closed_) break;
        bool changed = false;
        // Reads until nothing is queued, so that a burst of messages leads to one wake. One read
        // may hold several messages; NLMSG_NEXT steps to the next and lowers n by what was passed,
        // until NLMSG_OK finds too little left.
        for (;;) {
            ssize_t n = ::recv(netlink_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n))
                if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
        }
        if (changed) {
            ++address_version_;
            addresses_moved_.wake();
        }
    }
}

// Completes when the version differs from the one seen as the coroutine started, so a wake without
// a change does not end the wait. The result is false once the endpoint is closed, which tells a
// watching loop to stop.
Task<bool> EndpointCore::addresses_changed() {
    auto keep = shared_from_this();
    auto version = address_version_;
    auto ready = [this, version]() -> std::optional<bool> {
        if (version != address_version_ || closed_) return true;
        return std::nullopt;
    };
    co_await wait_on(addresses_moved_, ready);
    co_return !closed_;
}

// The handle that users own, passing its calls to the core. The running loops also hold the core,
// so dropping the handle would not end them by itself; the destructor closes the core, and it is
// freed when the last holder lets go.
class Ngtcp2Endpoint final : public Endpoint {
  public:
    explicit Ngtcp2Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
    ~Ngtcp2Endpoint() override { core_->close_now(); }

    PeerId id() const override { return core_->id(); }
    std::vector<SocketAddr> local_addresses() const override { return core_->local_addresses(); }
    EndpointAddresses current_addresses() const override { return core_->current_addresses(); }
    Task<bool> addresses_changed() override { return core_->addresses_changed(); }

    P2pResult<std::unique_ptr<Connecting>> connect(const PeerAddr& peer, std::span<const std::uint8_t> alpn,
                                                   const TransportConfig& config) override {
        if (core_->is_closed()) return std::unexpected(P2pError::EndpointClosed);
        if (auto checked = check_dial(peer, alpn, config); !checked) return std::unexpected(checked.error());
        auto candidates = dial_candidates(peer);
        // The relay is used only when the peer has no direct address at all; other errors from
        // dial_candidates() are reported further down. A relay that is not configured here gives
        // the same NoAddress as a peer without one.
        if (!candidates && candidates.error() == P2pError::NoAddress && peer.relay_url) {
            // No direct address: the relay path, when the peer's relay is one of ours.
            auto through = core_->relay_path_to(*peer.relay_url, peer.id);
            if (!through) return std::unexpected(P2pError::NoAddress);
            auto conn = std::make_shared<QuicConn>(*core_, core_->relay_path_socket(), *through, config);
            auto started = conn->start_client(peer.id, alpn);
            if (!started) {
                conn->abandon();
                return std::unexpected(started.error());
            }
            return std::make_unique<ConnectingImpl>(conn);
        }
        if (!candidates) return std::unexpected(candidates.error());
        // Dials the first candidate for which a socket of its family exists, and only that one.
        // With an IPv6 and then an IPv4 candidate on an IPv4-only endpoint, the first is skipped
        // and the second dialled. If starting it fails, the error is returned and later candidates
        // are not tried.
        for (const auto& address : *candidates) {
            UdpSocket* socket = core_->socket_for(address);
            if (!socket) continue;
            auto conn = std::make_shared<QuicConn>(*core_, *socket, address, config);
            auto started = conn->start_client(peer.id, alpn);
            if (!started) {
                conn->abandon();
                return std::unexpected(started.error());
            }
            return std::make_unique<ConnectingImpl>(conn);
        }
        return std::unexpected(P2pError::NoAddress);
    }

    Task<std::unique_ptr<Incoming>> accept_next() override { return core_->accept_next(); }
    void set_attempt_screen(AttemptScreen screen) override { core_->set_attempt_screen(std::move(screen)); }
    Task<void> close() override { return core_->close(); }
    bool is_closed() const override { return core_->is_closed(); }
    Task<void> closed_signal() override { return core_->closed_signal(); }

    EndpointCore& core() { return *core_; }
    const EndpointCore& core() const { return *core_; }

  private:
    std::shared_ptr<EndpointCore> core_;
};

}  // namespace detail

P2pResult<void> EndpointBuilder::add_bind_address(const SocketAddr& address) {
    if (address.address().is_v6()) {
        auto v6 = address.address().to_v6();
        // The socket layer keeps flow information out of asio's view; only the scope can be checked here.
        if (v6.scope_id() != 0) return std::unexpected(P2pError::SocketAddress);
    }
    options_.bind_addresses.push_back(address);
    return {};
}

// The core gets a copy of the options, so the builder can be changed or used again. start() comes
// only after a successful bind(), so a failed one leaves no coroutine behind holding the core.
P2pResult<std::shared_ptr<Endpoint>> EndpointBuilder::bind(const asio::any_io_executor& executor) {
    auto core = std::make_shared<detail::EndpointCore>(executor, options_);
    if (auto bound = core->bind(); !bound) return std::unexpected(bound.error());
    core->start();
    return std::shared_ptr<Endpoint>(std::make_shared<detail::Ngtcp2Endpoint>(core));
}

bool detail::set_library_allocator(Endpoint& endpoint, const ngtcp2_mem* mem) {
    auto* real = dynamic_cast<detail::Ngtcp2Endpoint*>(&endpoint);
    if (!real) return false;
    real->core().set_library_allocator(mem);
    return true;
}

std::optional<rt::WatchReceiver<std::vector<RelayStatus>>> relay_status_of(const Endpoint& endpoint) {
    auto* real = dynamic_cast<const detail::Ngtcp2Endpoint*>(&endpoint);
    if (!real) return std::nullopt;
    return real->core().relay_status();
}

// Takes the same path as a datagram read from a socket, including process_touched(), without which
// the connection would take the data in but not answer. Nothing happens if no socket has the
// sender's address family.
void inject_datagram(Endpoint& endpoint, std::span<const std::uint8_t> payload, const SocketAddr& from) {
    auto* real = dynamic_cast<detail::Ngtcp2Endpoint*>(&endpoint);
    if (!real) return;
    auto& core = real->core();
    auto* socket = core.socket_for(from);
    if (!socket) return;
    core.on_datagram(*socket, payload, from);
    core.process_touched();
}

namespace fuzzing {

bool forget_peers(Endpoint& endpoint) {
    auto* real = dynamic_cast<detail::Ngtcp2Endpoint*>(&endpoint);
    if (!real) return false;
    real->core().forget_peers();
    return true;
}

}  // namespace fuzzing

// Holds only the close watch while waiting. The strong reference ends with the if statement, so
// waiting here does not keep the connection alive. If the connection is already gone, the result
// is empty at once.
Task<std::optional<ConnectionError>> wait_closed(std::weak_ptr<Connection> connection) {
    std::shared_ptr<CloseWatch> watch;
    if (auto strong = connection.lock()) watch = strong->close_watch();
    if (!watch) co_return std::nullopt;
    co_return co_await watch->wait();
}

}  // namespace qm::p2p
