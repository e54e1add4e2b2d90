#pragma once
// Internals of the ngtcp2 implementation, shared by its endpoint and connection files.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/close_watch.hpp"
#include "p2p/datagram_queue.hpp"
#include "p2p/endpoint_builder.hpp"
#include "p2p/identity.hpp"
#include "p2p/loss_ledger.hpp"
#include "p2p/pacer.hpp"
#include "p2p/portmap/port_mapper.hpp"
#include "p2p/qlog_losses.hpp"
#include "p2p/quic.hpp"
#include "p2p/relay/reflexive_probe.hpp"
#include "p2p/relay/relay_addresses.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/retry_token_ledger.hpp"
#include "p2p/send_buffer_pool.hpp"
#include "p2p/stream_recv_buffer.hpp"
#include "p2p/stream_send_buffer.hpp"
#include "p2p/udp_socket.hpp"
#include "p2p/wait_point.hpp"
#include "proto/random.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"

namespace qm::p2p::detail {

inline constexpr std::size_t kCidLength = 18;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kSendBufferSize = 64 * 1024;  // one GSO batch at most
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
inline constexpr std::size_t kMaxRememberedRetryTokens = 65536;

// ngtcp2 counts nanoseconds; the clock is the runtime's (see rt/clock.hpp), so tests can move time.
inline ngtcp2_tstamp to_tstamp(rt::Instant at) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}
inline rt::Instant to_instant(ngtcp2_tstamp ts) {
    return rt::Instant(std::chrono::duration_cast<rt::Instant::duration>(std::chrono::nanoseconds(ts)));
}
// Retry tokens carry wall-clock time so that they survive a restart of the process.
inline ngtcp2_tstamp to_wall_tstamp(rt::SystemTime at) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) {
    return cid_key(cid.data, cid.datalen);
}

class EndpointCore;

// The state of one stream, shared by the connection and the stream handles.
struct StreamState {
    std::int64_t id{0};
    // Engaged on streams this side sends on. Bytes stay there until acknowledged: ngtcp2 does not copy them.
    std::optional<StreamSendBuffer> send;
    bool blocked{false};    // flow-control blocked in the current send round
    std::int32_t priority{0};  // higher is sent first
    StreamRecvBuffer recv;  // stays empty on streams only this side sends on
    bool closed{false};     // ngtcp2 closed the stream
    bool send_handle{false};
    bool recv_handle{false};
    bool accepted{false};  // handed to the application once
    bool credit_returned{false};
    LossLedger::StreamMark loss_mark;
    WaitPoint readable;  // the reader waits here: this stream's data, end, reset, and the connection's end
};

enum class ConnPhase : std::uint8_t { Handshaking, Established, Closed };

class QuicConn : public TlsPeerCheck, public std::enable_shared_from_this<QuicConn> {
  public:
    QuicConn(EndpointCore& core, UdpSocket& socket, const SocketAddr& remote, const TransportConfig& config);
    ~QuicConn();

    P2pResult<void> start_client(const proto::PeerId& peer, std::span<const std::uint8_t> alpn);
    P2pResult<void> start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid,
                                 const ngtcp2_cid* retry_scid);

    // A datagram for this connection that arrived on `socket` (one of the endpoint's, of either family).
    // `to` is the local address the peer sent it to; replies leave from it (see UdpSocket).
    void on_datagram(std::span<const std::uint8_t> payload, const SocketAddr& from, UdpSocket& socket,
                     const asio::ip::address& to = {});
    void after_receive_batch();  // controller update and sending, once per receive batch
    void schedule_flush();
    void close_locally(std::uint64_t app_code, std::span<const std::uint8_t> reason, CloseKind kind);
    void abandon();  // forget without sending anything
    void detach();   // the endpoint is gone

    ConnPhase phase() const { return phase_; }
    const std::optional<ConnectionError>& error() const { return error_; }
    // Where the waits of this connection wait: writers, stopped() watchers, openers, the handshake and path
    // watchers on changed(); acceptors and datagram receivers on points of their own; a stream's reader on
    // its StreamState::readable.
    WaitPoint& changed() { return changed_; }
    WaitPoint& accept_ready(bool bidi) { return bidi ? accept_bidi_ready_ : accept_uni_ready_; }
    WaitPoint& datagram_ready() { return datagram_ready_; }
    ngtcp2_conn* conn() const { return conn_; }
    const SocketAddr& remote() const { return remote_; }
    const TransportConfig& config() const { return config_; }

    // Streams
    std::shared_ptr<StreamState> stream(std::int64_t id) const;
    ConnResult<std::shared_ptr<StreamState>> try_open(bool bidi, bool& blocked);
    std::optional<std::shared_ptr<StreamState>> take_accepted(bool bidi);
    void consumed(StreamState& stream, std::size_t bytes);
    void release_send(StreamState& stream);
    void release_recv(StreamState& stream);
    std::uint64_t unacked_stream_bytes() const { return unacked_bytes_; }
    void add_unacked(std::uint64_t n) { unacked_bytes_ += n; }
    // A stream that was given data or its end to send: the send loop looks only at such streams, not at
    // every stream the application still holds (finished frames wait in their queues for a deadline).
    void mark_sendable(std::int64_t id) { sendable_.insert(id); }
    // Buffers for copied stream bytes, reused once acknowledged.
    SendBufferPool& send_pool() { return send_pool_; }
    // How many streams the peer opened, how many of those ngtcp2 has closed, and how many streams this
    // layer still tracks: what shows whether finished streams are freed.
    struct StreamCounts {
        std::uint64_t peer_opened{0};
        std::uint64_t peer_closed{0};
        std::size_t tracked{0};
        std::uint64_t left_open_by_library{0};  // peer one-way streams reset before their data
    };
    StreamCounts stream_counts() const {
        return {peer_streams_opened_, peer_streams_closed_, streams_.size(), streams_left_open_by_library_};
    }

    // Datagrams
    std::optional<std::size_t> max_datagram_size() const;
    std::expected<void, DatagramError> queue_datagram(SharedBytes payload);
    std::size_t datagram_queued_bytes() const { return dgram_send_.queued_bytes(); }
    std::optional<Bytes> take_datagram();

    ConnectionStats stats() const;
    PathList paths() const;
    std::uint64_t path_version() const { return path_version_; }
    std::shared_ptr<CloseWatch> close_watch() const { return watch_; }

    // ngtcp2 callback targets
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    void on_stream_open(std::int64_t id);
    void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code);
    void on_stream_reset(std::int64_t id, std::uint64_t code);
    void on_recv_datagram(const std::uint8_t* data, std::size_t len);
    void on_handshake_completed();
    void on_handshake_confirmed();
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    void on_remove_cid(const ngtcp2_cid* cid);
    void on_stateless_reset() { reset_received_ = true; }
    void on_lost_datagram() {
        if (!config_.count_lost_packets) losses_.datagram_lost();  // else the packet trace counts it
    }
    void on_qlog(std::string_view text);
    void on_path_validated(const ngtcp2_path* path);
    void on_path_probe_done() { probing_ = false; }
    // Relay paths: the address of the relay path this connection started on, if it did; the peer's direct
    // candidates, which the dialler probes one by one while the connection is relayed (the acceptor only
    // opens its side of the way for them, since only a dialler may move a QUIC connection).
    const std::optional<SocketAddr>& relay_path() const { return relay_path_; }
    void on_peer_candidates(std::vector<SocketAddr> candidates);
    void wake() { changed_.wake(); }
    // Fills `out` from the endpoint's random source; false when the source failed.
    bool fill_random(std::span<std::uint8_t> out);
    // ngtcp2's random callback cannot report failure: it is noted here and ends the connection once ngtcp2
    // has returned.
    void on_random_failed() { random_failed_ = true; }

    static TlsPeerCheck* lookup(gnutls_session_t session);

  private:
    ngtcp2_tstamp now() const { return to_tstamp(clock_->now()); }
    void set_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
    P2pResult<void> setup_tls(bool server);
    void flush();
    void arm_timer();
    void on_timer();
    void fail(int liberr);
    void finish(ConnectionError error);  // enter Closed and release resources
    void wake_everything();
    void send_close(const ngtcp2_ccerr& ccerr);      // writes, sends and keeps the CONNECTION_CLOSE
    UdpSocket& socket_toward(const SocketAddr& to);  // the endpoint's socket of `to`'s family
    void send_to(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);
    // Moves between the relay path and direct paths: probes the next candidate while relayed, and goes back
    // to the relay at once when the direct path has gone silent with data outstanding.
    void maybe_move_path();
    P2pResult<void> set_path(ngtcp2_path_storage& storage, const SocketAddr& remote);
    bool app_data_held_back() const;
    StreamState* next_sendable();
    void update_controller();
    void note_losses(const ngtcp2_conn_info& info);
    void drop_stream_if_done(std::int64_t id);
    StreamState* find_stream(std::int64_t id) const;  // no reference taken: for the per-packet paths
    void give_back_uni_credit(StreamState& s);
    // A fresh id no connection of the endpoint routes by; fails when the random source does, or keeps
    // repeating taken ids.
    P2pResult<void> generate_cid(ngtcp2_cid& cid, std::size_t len);
    bool register_cid(const ngtcp2_cid& cid);  // false: the key routes to another connection

    EndpointCore* core_;
    UdpSocket* socket_;
    SocketAddr remote_;  // ngtcp2's current path, as paths() reports it
    // The local address the peer's latest datagram on each family's socket was sent to: ours, as the peer
    // knows it, and so the source our packets must carry on a socket bound to the unspecified address.
    asio::ip::address reply_from_v4_{};
    asio::ip::address reply_from_v6_{asio::ip::address_v6()};
    TransportConfig config_;
    bool server_{false};
    ngtcp2_conn* conn_{nullptr};
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::optional<TlsSession> tls_;
    ngtcp2_path_storage path_storage_{};  // the first path, for creating the connection
    ConnPhase phase_{ConnPhase::Handshaking};
    std::optional<ConnectionError> error_;
    WaitPoint changed_;
    WaitPoint accept_bidi_ready_;
    WaitPoint accept_uni_ready_;
    WaitPoint datagram_ready_;
    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    // One re-armable alarm: on the real clock a single steady timer, since a fresh alarm per arming costs a
    // timer object and more kernel timer updates, which at packet rates shows in the goodput.
    std::unique_ptr<rt::RearmableAlarm> timer_;
    bool flush_posted_{false};
    bool timer_armed_{false};
    ngtcp2_tstamp armed_at_{0};
    bool in_flush_{false};
    bool reset_received_{false};
    bool random_failed_{false};
    std::shared_ptr<proto::RandomSource> random_;  // null: the system's
    std::unique_ptr<WindowController> controller_;
    Pacer pacer_;
    LossLedger losses_;
    std::uint64_t path_version_{0};
    std::optional<SocketAddr> relay_path_;
    std::vector<SocketAddr> peer_candidates_;
    std::size_t next_candidate_{0};
    bool probing_{false};
    ngtcp2_tstamp last_received_{0};

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::int64_t> accept_bidi_;
    std::deque<std::int64_t> accept_uni_;
    std::int64_t rr_cursor_{-1};
    bool datagram_turn_{true};  // whether the next packet starts with a queued datagram when streams wait too
    std::set<std::int64_t> sendable_;  // every stream that may want to send, and some that no longer do
    std::uint64_t peer_streams_opened_{0};
    std::uint64_t peer_streams_closed_{0};
    std::uint64_t streams_left_open_by_library_{0};  // see give_back_uni_credit
    std::uint64_t unacked_bytes_{0};
    SendBufferPool send_pool_;

    DatagramSendQueue dgram_send_;
    std::uint64_t next_dgram_id_{0};
    DatagramReceiveQueue dgram_recv_;

    LostPacketCounter lost_packets_;
    std::vector<std::string> cids_;  // routing keys registered with the endpoint
    std::vector<std::uint8_t> send_buffer_;
    Bytes close_packet_;
    std::optional<SocketAddr> close_to_;  // where the CONNECTION_CLOSE went
    mutable ConnectionStats stats_{};
    std::shared_ptr<SharedCloseWatch> watch_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  public:
    EndpointCore(const asio::any_io_executor& executor, EndpointOptions options);
    P2pResult<void> bind();
    void start();

    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
    const TlsCredentials& credentials() const { return *credentials_; }
    const EndpointOptions& options() const { return options_; }
    proto::RandomSource& random() const {
        return options_.random ? *options_.random : proto::system_random();
    }
    const proto::PeerId& id() const { return id_; }
    std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
    UdpSocket* socket_for(const SocketAddr& remote);

    // True when `key` routes to a live connection already.
    bool cid_taken(const std::string& key) const;
    // Refuses (false) a key that routes to another live connection: replacing it would hand that
    // connection's packets to this one.
    [[nodiscard]] bool register_cid(const std::string& key, const std::shared_ptr<QuicConn>& conn);
    // Forgets `key` only while it routes to `owner` (or to a connection that is gone).
    void unregister_cid(const std::string& key, const QuicConn* owner);
    void remember_close(const std::vector<std::string>& cids, Bytes packet, UdpSocket& socket,
                        const SocketAddr& to);
    void add_connection(const std::shared_ptr<QuicConn>& conn) { connections_.insert(conn); }
    void remove_connection(QuicConn* conn);
    void mark_touched(QuicConn* conn) { touched_.insert(conn); }
    void process_touched();

    void on_datagram(UdpSocket& socket, std::span<const std::uint8_t> payload, const SocketAddr& from,
                     const asio::ip::address& to = {});
    void answer_attempt(const std::string& dcid_key) { pending_attempts_.erase(dcid_key); }
    void set_attempt_screen(AttemptScreen screen) { attempt_screen_ = std::move(screen); }
    void send_stateless(UdpSocket& socket, const SocketAddr& to, std::span<const std::uint8_t> packet,
                        const asio::ip::address& from = {});
    // Relay paths. `relay_send` takes the packets (GSO batches of `segment` bytes) for an address that stands
    // for a relay path and sends them through the relay's session, or drops them when that relay is not the
    // home relay now; false for every other address, which the caller sends on its socket.
    bool relay_send(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment);
    std::optional<relay::RelayedPeer> relayed_peer(const SocketAddr& address) {
        return relay::RelayAddressBook::is_relay_address(address) ? relay_addresses_.lookup(address)
                                                                  : std::nullopt;
    }
    // The address that stands for `peer` through the relay of the map matching `relay_url` (same host and
    // port); none when the map has no such relay.
    std::optional<SocketAddr> relay_path_to(const std::string& relay_url, const proto::PeerId& peer);
    // Tells the peer of a relayed connection, through the relay, this endpoint's direct addresses.
    void send_candidates(const SocketAddr& relay_path);
    // One small datagram to `to` from the socket of its family, which opens this side's NAT for the peer's
    // packets from there; the peer's endpoint drops it unread.
    void punch(const SocketAddr& to);
    // The socket a connection on a relay path is given: it never sends on it, but ngtcp2's path needs a local
    // address.
    UdpSocket& relay_path_socket();
    std::span<const std::uint8_t> retry_secret() const { return retry_secret_; }
    RetryTokenLedger& retry_tokens() { return retry_tokens_; }
    // The allocator ngtcp2 uses for connections created from now on; null: its default. For tests that
    // count what the library holds.
    void set_library_allocator(const ngtcp2_mem* mem) { library_allocator_ = mem; }
    const ngtcp2_mem* library_allocator() const { return library_allocator_; }

    Task<std::unique_ptr<Incoming>> accept_next();
    Task<void> close();
    void close_now();
    void forget_peers();  // for the fuzz target alone: see endpoint_fuzzing.hpp
    bool is_closed() const { return closed_; }
    Task<void> closed_signal();
    std::vector<SocketAddr> local_addresses() const;
    EndpointAddresses current_addresses() const;
    Task<bool> addresses_changed();
    std::optional<rt::WatchReceiver<std::vector<RelayStatus>>> relay_status() const {
        if (!relay_client_) return std::nullopt;
        return relay_client_->status();
    }

  private:
    Task<void> receive_loop(UdpSocket& socket);
    Task<void> netlink_loop();
    Task<void> reflexive_loop();
    void start_relays();
    void start_port_mapping();
    Task<void> port_mapping_loop(rt::WatchReceiver<std::optional<SocketAddr>> mapped);
    Task<void> relay_loop();
    void deliver_relayed(const std::string& relay_url, const RelayedPacket& packet);
    void on_stun(UdpSocket& socket, std::span<const std::uint8_t> payload, const SocketAddr& from);
    void handle_unknown(UdpSocket& socket, std::span<const std::uint8_t> payload, const SocketAddr& from,
                        const asio::ip::address& to);

    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    EndpointOptions options_;
    proto::PeerId id_{};
    std::shared_ptr<TlsCredentials> credentials_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
    std::unordered_map<std::string, std::weak_ptr<QuicConn>> by_cid_;
    // Connections this side closed: their close packet, answered to late packets a bounded number of times.
    struct Closing {
        std::shared_ptr<const Bytes> packet;
        UdpSocket* socket;
        SocketAddr to;
        int answers_left;
        std::uint64_t order;
    };
    std::unordered_map<std::string, Closing> closing_;
    std::uint64_t closing_order_{0};
    std::set<std::shared_ptr<QuicConn>> connections_;
    std::set<QuicConn*> touched_;
    std::deque<std::unique_ptr<Incoming>> incoming_;
    std::set<std::string> pending_attempts_;
    AttemptScreen attempt_screen_;
    WaitPoint incoming_ready_;
    WaitPoint ending_;
    WaitPoint addresses_moved_;
    std::uint64_t address_version_{0};
    bool closed_{false};
    std::array<std::uint8_t, 32> retry_secret_{};
    RetryTokenLedger retry_tokens_{kRetryTokenLifetime, kMaxRememberedRetryTokens};
    std::array<std::uint8_t, 32> reset_secret_{};
    std::optional<asio::posix::stream_descriptor> netlink_;
    // One probe per socket, asking the STUN servers of the socket's family; same order as sockets_.
    std::vector<relay::ReflexiveProbe> probes_;
    // The relay client keeps the home relay's session; the book gives relay paths their addresses.
    std::unique_ptr<RelayClient> relay_client_;
    relay::RelayAddressBook relay_addresses_;
    std::optional<std::string> announced_home_;
    // Asks the router to forward the IPv4 socket's port; its address is one more direct address.
    std::unique_ptr<portmap::PortMapper> port_mapper_;
    rt::Event stopping_;  // set once closing began: ends the waits of the endpoint's own timed tasks
    const ngtcp2_mem* library_allocator_{nullptr};
};

// Sets the allocator of a real endpoint (see EndpointCore::set_library_allocator); false for any other.
bool set_library_allocator(Endpoint& endpoint, const ngtcp2_mem* mem);

}  // namespace qm::p2p::detail
