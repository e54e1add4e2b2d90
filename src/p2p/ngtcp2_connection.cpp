// One QUIC connection over ngtcp2: handshake, the send loop (GSO batches, the application's window cap and
// pacing), streams, datagrams and close. Stream bytes, datagrams, batching and pacing live in data structures
// of their own, which the in-memory implementation shares.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "p2p/gso_batcher.hpp"
#include "p2p/ngtcp2_internal.hpp"
#include "proto/random.hpp"

namespace qm::p2p::detail {
namespace {

QuicConn* self(void* user_data) {
    return static_cast<QuicConn*>(static_cast<TlsPeerCheck*>(user_data));
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return self(ref->user_data)->conn();
}

// ngtcp2 asks for random bytes for BBR's probing and for greasing the fixed bit, and cannot be told of a
// failure: the bytes become zeros (neither use needs secrecy) and the connection ends as soon as ngtcp2
// returns (see QuicConn::on_random_failed).
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
    auto* conn = static_cast<QuicConn*>(ctx->native_handle);
    if (conn && conn->fill_random({dest, len})) return;
    std::memset(dest, 0, len);
    if (conn) conn->on_random_failed();
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
    return self(user)->on_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    self(user)->on_acked(id, offset, len);
    return 0;
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user) {
    self(user)->on_stream_open(id);
    return 0;
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                    void*) {
    self(user)->on_stream_close(id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET
                                        ? std::optional<std::uint64_t>(code)
                                        : std::nullopt);
    return 0;
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    self(user)->on_stream_reset(id, code);
    return 0;
}
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->wake();
    return 0;
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    self(user)->wake();
    return 0;
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    return self(user)->on_new_cid(cid, token, len);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    self(user)->on_remove_cid(cid);
    return 0;
}
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    self(user)->on_recv_datagram(data, len);
    return 0;
}
int lost_datagram_cb(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user)->on_lost_datagram();
    return 0;
}
int handshake_completed_cb(ngtcp2_conn*, void* user) {
    self(user)->on_handshake_completed();
    return 0;
}
int handshake_confirmed_cb(ngtcp2_conn*, void* user) {
    self(user)->on_handshake_confirmed();
    return 0;
}
int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    self(user)->on_stateless_reset();
    return 0;
}
int path_validation_cb(ngtcp2_conn* conn, std::uint32_t, const ngtcp2_path*, const ngtcp2_path*,
                       ngtcp2_path_validation_result, void* user) {
    // Whatever the result, the path to report is the one ngtcp2 uses. A validated probe of another path
    // does not move the connection there; after a failed one ngtcp2 falls back only once this callback has
    // returned, which the re-check at the end of each send round picks up.
    self(user)->on_path_validated(ngtcp2_conn_get_path(conn));
    self(user)->on_path_probe_done();
    return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server)
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.handshake_confirmed = handshake_confirmed_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    cb.extend_max_local_streams_uni = extend_streams_cb;
    cb.extend_max_stream_data = extend_stream_data_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.lost_datagram = lost_datagram_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stateless_reset = stateless_reset_cb;
    cb.path_validation = path_validation_cb;
    return cb;
}

bool is_bidi(std::int64_t id) {
    return (id & 0x2) == 0;
}

std::size_t varint_length(std::size_t n) {
    return n < 64 ? 1 : n < 16384 ? 2 : n < (1u << 30) ? 4 : 8;
}

// The address ngtcp2 named; false for one that does not fit (ngtcp2 names only addresses it was given).
bool to_socket_addr(const ngtcp2_addr& addr, SocketAddr& out) {
    if (addr.addrlen == 0 || addr.addrlen > out.capacity()) return false;
    std::memcpy(out.data(), addr.addr, addr.addrlen);
    out.resize(addr.addrlen);
    return true;
}

ConnectionError from_close_error(const ngtcp2_ccerr& ccerr) {
    switch (ccerr.type) {
        case NGTCP2_CCERR_TYPE_APPLICATION:
            return {CloseKind::ApplicationClosed, ccerr.error_code};
        case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
            return {CloseKind::VersionMismatch, 0};
        case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
            return {CloseKind::TimedOut, 0};
        default:
            return {CloseKind::ConnectionClosed, ccerr.error_code};
    }
}

}  // namespace

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

TlsPeerCheck* QuicConn::lookup(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref ? static_cast<TlsPeerCheck*>(ref->user_data) : nullptr;
}

QuicConn::QuicConn(EndpointCore& core, UdpSocket& socket, const SocketAddr& remote,
                   const TransportConfig& config)
    : core_(&core),
      socket_(&socket),
      remote_(remote),
      config_(config),
      executor_(core.executor()),
      clock_(core.clock()),
      random_(core.options().random),
      send_pool_(static_cast<std::size_t>(config.send_window)),
      dgram_send_(static_cast<std::size_t>(config.datagram_send_buffer)),
      dgram_recv_(static_cast<std::size_t>(config.datagram_receive_buffer.value_or(0))),
      send_buffer_(kSendBufferSize),
      watch_(std::make_shared<SharedCloseWatch>(core.executor())) {
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = static_cast<TlsPeerCheck*>(this);
    SocketAddr local = relay::RelayAddressBook::is_relay_address(remote_) ? relay::RelayAddressBook::local_address()
                                                                          : socket.local();
    ngtcp2_path_storage_init(&path_storage_, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                             static_cast<ngtcp2_socklen>(local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()),
                             static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
    if (config_.window_controller) controller_ = config_.window_controller();
    protocols = core.options().protocols;
    if (relay::RelayAddressBook::is_relay_address(remote_)) relay_path_ = remote_;
}

QuicConn::~QuicConn() {
    if (conn_) ngtcp2_conn_del(conn_);
}

bool QuicConn::fill_random(std::span<std::uint8_t> out) {
    return (random_ ? *random_ : proto::system_random()).fill(out);
}

namespace {
// Random ids of 18 bytes repeat only when the source is broken; a few draws tell a fluke from that.
constexpr int kCidAttempts = 4;
}  // namespace

P2pResult<void> QuicConn::generate_cid(ngtcp2_cid& cid, std::size_t len) {
    if (len > sizeof cid.data) return std::unexpected(P2pError::StartFailed);
    cid.datalen = len;
    for (int i = 0; i < kCidAttempts; ++i) {
        if (!fill_random({cid.data, len})) return std::unexpected(P2pError::StartFailed);
        if (!core_ || !core_->cid_taken(cid_key(cid))) return {};
    }
    return std::unexpected(P2pError::StartFailed);
}

bool QuicConn::register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid);
    if (!core_ || !core_->register_cid(key, shared_from_this())) return false;
    cids_.push_back(std::move(key));
    return true;
}

void QuicConn::set_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    settings.rand_ctx.native_handle = this;
    settings.initial_ts = now();
    settings.initial_rtt = static_cast<ngtcp2_duration>(config_.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    if (config_.count_lost_packets) {
        settings.qlog_write = [](void* user, std::uint32_t, const void* data, std::size_t len) {
            self(user)->on_qlog({static_cast<const char*>(data), len});
        };
    }
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.max_window = config_.receive_window;
    settings.max_stream_window = config_.stream_receive_window;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(config_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = config_.max_concurrent_uni_streams;
    params.initial_max_stream_data_bidi_local = config_.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
    params.initial_max_stream_data_uni = config_.stream_receive_window;
    params.initial_max_data = config_.receive_window;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(config_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = UdpSocket::kSlot;
    params.max_datagram_frame_size = config_.datagram_receive_buffer ? 65535 : 0;
    params.active_connection_id_limit = 4;
}

P2pResult<void> QuicConn::setup_tls(bool server) {
    auto session = TlsSession::create(server, core_->credentials(), &conn_ref_, &QuicConn::lookup, *this);
    if (!session) return std::unexpected(session.error());
    tls_.emplace(std::move(*session));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_->get());
    if (config_.keep_alive)
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(config_.keep_alive->count()) * NGTCP2_MILLISECONDS);
    return {};
}

P2pResult<void> QuicConn::start_client(const proto::PeerId& peer, std::span<const std::uint8_t> alpn) {
    server = false;
    server_ = false;
    expected_peer = peer;
    protocols = {Bytes(alpn.begin(), alpn.end())};
    ngtcp2_cid dcid{}, scid{};
    if (auto made = generate_cid(dcid, kCidLength); !made) return made;
    if (auto made = generate_cid(scid, kCidLength); !made) return made;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    set_common(settings, params);
    auto callbacks = make_callbacks(false);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_storage_.path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, core_->library_allocator(), static_cast<TlsPeerCheck*>(this)) != 0) {
        conn_ = nullptr;
        return std::unexpected(P2pError::StartFailed);
    }
    if (random_failed_) return std::unexpected(P2pError::StartFailed);
    if (auto tls = setup_tls(false); !tls) return tls;
    if (!register_cid(scid)) return std::unexpected(P2pError::StartFailed);
    core_->add_connection(shared_from_this());
    schedule_flush();
    return {};
}

P2pResult<void> QuicConn::start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid,
                                       const ngtcp2_cid* retry_scid) {
    server = true;
    server_ = true;
    ngtcp2_cid scid{};
    if (auto made = generate_cid(scid, kCidLength); !made) return made;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    set_common(settings, params);
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    if (retry_scid) settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    params.original_dcid = original_dcid ? *original_dcid : hd.dcid;
    params.original_dcid_present = 1;
    if (retry_scid) {
        params.retry_scid = *retry_scid;
        params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, core_->reset_secret().data(),
                                                 core_->reset_secret().size(), &scid);
    auto callbacks = make_callbacks(true);
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_storage_.path, hd.version, &callbacks,
                               &settings, &params, core_->library_allocator(), static_cast<TlsPeerCheck*>(this)) != 0) {
        conn_ = nullptr;
        return std::unexpected(P2pError::StartFailed);
    }
    if (random_failed_) return std::unexpected(P2pError::StartFailed);
    if (auto tls = setup_tls(true); !tls) return tls;
    // The client chose hd.dcid: one that routes to another connection already is refused, not taken over.
    if (!register_cid(scid) || !register_cid(hd.dcid)) return std::unexpected(P2pError::StartFailed);
    core_->add_connection(shared_from_this());
    return {};
}

void QuicConn::on_datagram(std::span<const std::uint8_t> payload, const SocketAddr& from, UdpSocket& socket,
                           const asio::ip::address& to) {
    if (phase_ == ConnPhase::Closed || !conn_) return;
    if (!to.is_unspecified()) (to.is_v6() ? reply_from_v6_ : reply_from_v4_) = to;
    ++stats_.udp_datagrams_received;
    stats_.udp_bytes_received += payload.size();
    last_received_ = now();
    // The path is the socket the datagram came in on: a peer whose packets move to the endpoint's socket of
    // the other family is answered from that socket.
    // A relay path's local side is the relay paths' own address.
    SocketAddr local =
        relay::RelayAddressBook::is_relay_address(from) ? relay::RelayAddressBook::local_address() : socket.local();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                             static_cast<ngtcp2_socklen>(local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                             static_cast<ngtcp2_socklen>(from.size()), nullptr);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, payload.data(), payload.size(), now());
    if (rv == 0 && random_failed_) rv = NGTCP2_ERR_CALLBACK_FAILURE;
    if (rv == 0) {
        // A peer whose address changed (a NAT rebinding) moves ngtcp2 to the new path at once, before
        // validating it; our packets must follow, or they keep going to the address the peer left.
        on_path_validated(ngtcp2_conn_get_path(conn_));
        if (core_) core_->mark_touched(this);
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        finish(from_close_error(*ngtcp2_conn_get_ccerr(conn_)));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
        finish({CloseKind::TransportError, 0});
    } else if (reset_received_) {
        finish({CloseKind::Reset, 0});
    } else {
        fail(rv);
    }
}

void QuicConn::after_receive_batch() {
    if (phase_ == ConnPhase::Closed) return;

    if (reset_received_) {
        finish({CloseKind::Reset, 0});
        return;
    }
    update_controller();
    flush();
}

void QuicConn::update_controller() {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    note_losses(info);
    if (!controller_) return;
    // Before the first sample ngtcp2 reports its initial guess as the smoothed RTT and 0 as the latest.
    auto rtt = info.latest_rtt > 0 ? info.smoothed_rtt : 0;
    if (rtt > 0) controller_->on_ack(std::chrono::nanoseconds(rtt));
    controller_->on_ack_batch_end();
}

void QuicConn::note_losses(const ngtcp2_conn_info& info) {
    if (!config_.count_lost_packets) {
        for (auto& [id, s] : streams_)
            if (s->send && !s->closed && s->send->sent_offset() > 0)
                losses_.stream_total(s->loss_mark, ngtcp2_conn_get_stream_loss_count(conn_, id));
    }
    losses_.congestion_event(now(), info.smoothed_rtt);
}

void QuicConn::schedule_flush() {
    if (flush_posted_ || phase_ == ConnPhase::Closed) return;
    flush_posted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto conn = weak.lock()) {
            conn->flush_posted_ = false;
            conn->flush();
        }
    });
}

bool QuicConn::app_data_held_back() const {
    if (!controller_) return false;
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    return pacer_.holds_back(now(), info.bytes_in_flight, controller_->window());
}

StreamState* QuicConn::next_sendable() {
    // The highest priority first; among equals, round robin from the stream after the last one served, so
    // that one busy stream cannot starve the others of its priority. Streams found with nothing more to send
    // leave the set; a write or finish puts them back.
    StreamState* best = nullptr;
    bool best_after_cursor = false;
    for (auto it = sendable_.begin(); it != sendable_.end();) {
        auto* s = find_stream(*it);
        if (!s || !s->send || s->closed || !s->send->wants_to_send()) {
            it = sendable_.erase(it);
            continue;
        }
        ++it;
        if (s->blocked) continue;
        bool after_cursor = s->id > rr_cursor_;
        if (!best || s->priority > best->priority ||
            (s->priority == best->priority && after_cursor && !best_after_cursor)) {
            best = s;
            best_after_cursor = after_cursor;
        }
    }
    return best;
}

void QuicConn::flush() {
    if (phase_ == ConnPhase::Closed || !conn_ || in_flush_) return;
    if (relay_path_) maybe_move_path();
    in_flush_ = true;
    auto path_version_at_start = path_version_;
    for (auto id : sendable_) {
        if (auto* s = find_stream(id)) s->blocked = false;  // only a stream the loop picked is ever blocked
    }
    ngtcp2_tstamp ts = now();
    std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    std::size_t quantum = std::min<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), send_buffer_.size());
    std::optional<std::uint64_t> pacing;
    if (controller_) pacing = controller_->pacing_rate();
    std::size_t max_packets = Pacer::round_packets(std::max<std::size_t>(1, quantum / max_payload), pacing);
    std::size_t packets = 0, app_bytes = 0;
    GsoBatcher<SocketAddr> batcher(send_buffer_, {.max_packet = max_payload});
    auto send_batch = [this](const auto& batch) { send_to(batch.to, batch.bytes, batch.segment); };
    // ngtcp2 names the path of every packet it writes, a path probe's or the one it just moved to: each
    // goes where ngtcp2 said, and a batch holds packets for one destination only.
    ngtcp2_path_storage written_path;
    ngtcp2_path_storage_zero(&written_path);
    bool failed = false;
    bool packet_has_datagram = false;
    while (packets < max_packets) {
        bool limited = app_data_held_back();
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize written = 0;
        std::uint8_t* dest = batcher.slot().data();
        // Datagrams and stream data take turns by packet while both wait, so that neither holds the other
        // back; what has room left in a packet is filled with the other.
        StreamState* s = limited ? nullptr : next_sendable();
        if (!limited && !dgram_send_.empty() && (datagram_turn_ || !s)) {
            const auto& payload = dgram_send_.front();
            ngtcp2_vec vec{const_cast<std::uint8_t*>(payload->data()), payload->size()};
            int accepted = 0;
            written =
                ngtcp2_conn_writev_datagram(conn_, &written_path.path, &pi, dest, max_payload, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_, &vec, 1, ts);
            if (accepted) {
                ++next_dgram_id_;
                ++stats_.datagrams_sent;
                app_bytes += payload->size();
                dgram_send_.pop();
                packet_has_datagram = true;
            }
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            if (written < 0 && written != NGTCP2_ERR_INVALID_ARGUMENT &&
                written != NGTCP2_ERR_INVALID_STATE) {
                fail(static_cast<int>(written));
                failed = true;
                break;
            }
            if (written < 0) {
                // The peer's limit changed under the queued datagram: drop it rather than block the queue.
                dgram_send_.pop();
                continue;
            }
        }
        if (written == 0) {
            std::array<ngtcp2_vec, 16> vecs{};
            std::size_t count = 0;
            std::int64_t sid = -1;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (s) {
                sid = s->id;
                std::array<std::span<const std::uint8_t>, vecs.size()> spans;
                auto unsent = s->send->unsent(spans);
                for (std::size_t i = 0; i < unsent.count; ++i)
                    vecs[i] = {const_cast<std::uint8_t*>(spans[i].data()), spans[i].size()};
                count = unsent.count;
                if (unsent.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize datalen = -1;
            written = ngtcp2_conn_writev_stream(conn_, &written_path.path, &pi, dest, max_payload, &datalen,
                                                flags, sid, vecs.data(), count, ts);
            if (s && datalen >= 0) {
                s->send->mark_sent(static_cast<std::uint64_t>(datalen));
                app_bytes += static_cast<std::size_t>(datalen);
                rr_cursor_ = s->id;
            }
            if (written < 0) {
                if (written == NGTCP2_ERR_WRITE_MORE) continue;
                if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    if (s) s->blocked = true;
                    continue;
                }
                if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    if (s) s->closed = true;
                    continue;
                }
                fail(static_cast<int>(written));
                failed = true;
                break;
            }
        }
        if (written == 0) break;
        datagram_turn_ = !packet_has_datagram;
        packet_has_datagram = false;
        std::size_t len = static_cast<std::size_t>(written);
        SocketAddr to;
        if (!to_socket_addr(written_path.path.remote, to)) {
            ++packets;  // nowhere to send it: lost, and QUIC's recovery treats it so
            continue;
        }
        batcher.add(len, to, send_batch);
        ++packets;
    }
    batcher.flush(send_batch);
    in_flush_ = false;
    if (failed || phase_ == ConnPhase::Closed) return;
    on_path_validated(ngtcp2_conn_get_path(conn_));  // a fall-back found while writing is reported
    // ngtcp2 learns that a path validation timed out while writing, falls back to the old path and ends
    // that write with nothing: what waits to be sent would wait for the next timer, seconds away.
    if (path_version_ != path_version_at_start) schedule_flush();
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // Our own pacer: the next round of application data waits until this one has drained at the rate.
    if (controller_) pacer_.on_round(ts, app_bytes, pacing);
    if (packets) changed_.wake();  // acknowledged data may have freed send window earlier
    arm_timer();
}

UdpSocket& QuicConn::socket_toward(const SocketAddr& to) {
    if (socket_->local().address().is_v6() == to.address().is_v6() || !core_) return *socket_;
    auto* other = core_->socket_for(to);
    return other ? *other : *socket_;
}

void QuicConn::send_to(const SocketAddr& to, std::span<const std::uint8_t> data, std::size_t segment) {
    if (data.empty()) return;
    std::size_t count = (data.size() + segment - 1) / segment;
    stats_.udp_datagrams_sent += count;
    stats_.udp_bytes_sent += data.size();
    ++stats_.send_calls;
    if (core_ && core_->relay_send(to, data, segment)) return;
    socket_toward(to).send(to, data, segment, to.address().is_v6() ? reply_from_v6_ : reply_from_v4_);
}

void QuicConn::arm_timer() {
    if (phase_ == ConnPhase::Closed) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Application data the pacer holds back wakes the loop when its round is due; walking the streams
    // comes last, as it costs the most.
    if (auto paced = controller_ ? pacer_.wake_at(now()) : std::nullopt;
        paced && (!dgram_send_.empty() || next_sendable()))
        expiry = std::min(expiry, *paced);
    if (expiry == UINT64_MAX) return;  // an armed timer that fires early only re-checks
    ngtcp2_tstamp at = now();
    if (expiry <= at) {
        // Due now: run on the next turn without touching the kernel timer.
        asio::post(executor_, [weak = weak_from_this()] {
            if (auto conn = weak.lock()) conn->on_timer();
        });
        return;
    }
    // Re-arming reprograms the reactor's timerfd, which at high packet rates costs more than everything
    // else; an armed timer due no later than needed is kept, and on_timer re-arms when it fires early.
    if (timer_armed_ && armed_at_ <= expiry) return;
    timer_armed_ = true;
    armed_at_ = expiry;
    if (!timer_) {
        timer_ = clock_->rearmable(executor_, [weak = weak_from_this()] {
            if (auto conn = weak.lock()) {
                conn->timer_armed_ = false;
                conn->on_timer();
            }
        });
    }
    timer_->arm_at(to_instant(expiry));
}

void QuicConn::on_timer() {
    if (phase_ == ConnPhase::Closed) return;
    ngtcp2_tstamp at = now();
    if (ngtcp2_conn_get_expiry(conn_) <= at) {
        int rv = ngtcp2_conn_handle_expiry(conn_, at);
        if (rv == 0 && random_failed_) rv = NGTCP2_ERR_CALLBACK_FAILURE;
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            finish({CloseKind::TimedOut, 0});
            return;
        }
        if (rv != 0) {
            fail(rv);
            return;
        }
        on_path_validated(ngtcp2_conn_get_path(conn_));  // a validation that timed out falls back
        ngtcp2_conn_info info;
        ngtcp2_conn_get_conn_info(conn_, &info);
        note_losses(info);  // a loss or probe timer may have declared packets lost
    }
    flush();
}

void QuicConn::fail(int liberr) {
    if (phase_ == ConnPhase::Closed) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    std::uint64_t code = 0;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
        code = NGTCP2_CRYPTO_ERROR | alert;
    } else {
        ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
        code = ccerr.error_code;
    }
    send_close(ccerr);
    finish({CloseKind::TransportError, code});
}

void QuicConn::send_close(const ngtcp2_ccerr& ccerr) {
    std::array<std::uint8_t, kMaxUdpPayload> packet{};
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    auto n = ngtcp2_conn_write_connection_close(conn_, &path.path, &pi, packet.data(), packet.size(), &ccerr,
                                                now());
    SocketAddr to;
    if (n <= 0 || !to_socket_addr(path.path.remote, to)) return;
    send_to(to, {packet.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    close_packet_.assign(packet.data(), packet.data() + n);
    close_to_ = to;
}

void QuicConn::close_locally(std::uint64_t app_code, std::span<const std::uint8_t> reason, CloseKind kind) {
    if (phase_ == ConnPhase::Closed || !conn_) return;
    if (!ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(&ccerr, app_code, reason.data(), reason.size());
        send_close(ccerr);
    }
    finish({kind, app_code});
}

void QuicConn::abandon() {
    if (phase_ == ConnPhase::Closed) return;
    finish({CloseKind::LocallyClosed, 0});
}

void QuicConn::detach() {
    close_locally(0, {}, CloseKind::LocallyClosed);
    core_ = nullptr;
}

void QuicConn::finish(ConnectionError error) {
    if (phase_ == ConnPhase::Closed) return;
    phase_ = ConnPhase::Closed;
    error_ = error;
    if (timer_) timer_->cancel();
    timer_armed_ = false;
    dgram_send_.clear();
    send_pool_.clear();
    watch_->set(error);
    wake_everything();  // every wait ends with the connection
    if (core_) {
        for (const auto& key : cids_) core_->unregister_cid(key, this);
        // A peer that missed our close keeps sending for a while; the endpoint answers it with the same
        // packet.
        // An abandoned dial leaves its ids silent instead, so that the peer's late Initials are not taken
        // for attempts to connect to us.
        if (!close_packet_.empty() || !server_)
            core_->remember_close(cids_, std::move(close_packet_), socket_toward(close_to_.value_or(remote_)),
                                  close_to_.value_or(remote_));
        cids_.clear();
        // The endpoint drops its reference later, never from inside this object's own call stack.
        asio::post(executor_, [core = core_->weak_from_this(), me = shared_from_this()] {
            if (auto c = core.lock()) c->remove_connection(me.get());
        });
    }
}

std::shared_ptr<StreamState> QuicConn::stream(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

StreamState* QuicConn::find_stream(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

ConnResult<std::shared_ptr<StreamState>> QuicConn::try_open(bool bidi, bool& blocked) {
    blocked = false;
    if (phase_ == ConnPhase::Closed) return std::unexpected(*error_);
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        blocked = true;
        return nullptr;
    }
    if (rv != 0) return std::unexpected(ConnectionError{CloseKind::TransportError, 0});
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->send.emplace();
    s->send_handle = true;
    s->recv_handle = bidi;
    streams_[id] = s;
    return s;
}

std::optional<std::shared_ptr<StreamState>> QuicConn::take_accepted(bool bidi) {
    auto& queue = bidi ? accept_bidi_ : accept_uni_;
    while (!queue.empty()) {
        auto id = queue.front();
        queue.pop_front();
        if (auto s = stream(id)) {
            s->recv_handle = true;
            s->accepted = true;
            s->send_handle = bidi;
            return s;
        }
    }
    return std::nullopt;
}

void QuicConn::consumed(StreamState& s, std::size_t bytes) {
    if (phase_ == ConnPhase::Closed || bytes == 0) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
    schedule_flush();
}

void QuicConn::release_send(StreamState& s) {
    s.send_handle = false;
    // Releasing finishes: what was queued is still delivered.
    if (phase_ != ConnPhase::Closed && !s.closed && s.send->finish()) {
        mark_sendable(s.id);
        schedule_flush();
    }
    drop_stream_if_done(s.id);
}

void QuicConn::release_recv(StreamState& s) {
    s.recv_handle = false;
    bool peer_uni = !is_bidi(s.id) && (((s.id & 0x1) != 0) != server_);
    if (phase_ != ConnPhase::Closed) {
        if (auto unread = s.recv.discard()) ngtcp2_conn_extend_max_offset(conn_, unread);
        // A stream still receiving is told to stop; one that ended needs nothing more.
        if (!s.closed && s.recv.stop_reading()) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, 0);
        if (peer_uni) give_back_uni_credit(s);
        schedule_flush();
    }
    drop_stream_if_done(s.id);
}

// Credit for a peer's one-way stream comes back once, when its end or reset arrived and the application is
// done with it: so the streams this side holds stay within the limit it advertised, however many of them the
// application has not read yet.
//
// ngtcp2 closes such a stream when its end arrives, or its reset after some of its data; but one whose reset
// arrived before any of its data it never closes (on that path it does not mark the absent send side
// finished) and keeps until the connection ends. Credit for those comes back from here too, up to
// `max_reset_first_peer_uni_streams` of them; past that the peer's one-way credit stays withheld, so that a
// peer resetting streams cannot grow that memory without bound.
void QuicConn::give_back_uni_credit(StreamState& s) {
    if (s.credit_returned || phase_ == ConnPhase::Closed) return;
    if (!(s.closed || s.recv.reset_code()) || !s.accepted || s.recv_handle) return;
    if (!s.closed) {
        if (streams_left_open_by_library_ >= config_.max_reset_first_peer_uni_streams) return;
        ++streams_left_open_by_library_;
    }
    s.credit_returned = true;
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    schedule_flush();
}

void QuicConn::drop_stream_if_done(std::int64_t id) {
    auto s = stream(id);
    if (!s || s->send_handle || s->recv_handle) return;
    bool peer_opened = ((id & 0x1) != 0) != server_;
    if (peer_opened && !s->accepted) return;  // still waiting in the accept queue
    if (s->closed || s->credit_returned) streams_.erase(id);
}

int QuicConn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t len) {
    auto* s = find_stream(id);
    if (!s) return 0;
    std::size_t dropped = s->recv.on_data({data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    // A stream the application accepted and let go has no reader: what arrives is credit given back at once.
    if (s->accepted && !s->recv_handle && s->closed) dropped += s->recv.discard();
    if (dropped) ngtcp2_conn_extend_max_offset(conn_, dropped);
    s->readable.wake();  // this stream's reader only
    return 0;
}

void QuicConn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto* s = find_stream(id);
    if (!s || !s->send) return;
    unacked_bytes_ -= s->send->on_acked(offset, len, send_pool_);
    changed_.wake();
}

void QuicConn::on_stream_open(std::int64_t id) {
    // Only peer-opened streams arrive here; the stream limits bound how many can queue.
    ++peer_streams_opened_;
    auto s = std::make_shared<StreamState>();
    s->id = id;
    bool bidi = is_bidi(id);
    if (bidi) s->send.emplace();
    streams_[id] = s;
    (bidi ? accept_bidi_ : accept_uni_).push_back(id);
    (bidi ? accept_bidi_ready_ : accept_uni_ready_).wake();
}

void QuicConn::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
    if (((id & 0x1) != 0) != server_) ++peer_streams_closed_;
    auto s = stream(id);
    if (!s) return;
    if (!config_.count_lost_packets && s->send)
        losses_.stream_total(s->loss_mark, ngtcp2_conn_get_stream_loss_count(conn_, id));
    s->closed = true;
    // ngtcp2 answers a peer's STOP_SENDING itself and reports it only here, as the stream's code: the send
    // buffer takes it as the stop code of a send side we neither reset nor saw fully acknowledged. On a
    // bidirectional stream whose peer also reset its side, the peer's reset code is what we learn.
    if (s->send) unacked_bytes_ -= s->send->on_closed(code);
    bool peer_opened = ((id & 0x1) != 0) != server_;
    // ngtcp2 never raises the peer's stream limit by itself.
    if (peer_opened && is_bidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    if (peer_opened && !is_bidi(id)) give_back_uni_credit(*s);
    // ngtcp2 closes a peer's stream as soon as its end or reset arrived, often before the application has
    // accepted it: what it holds waits for the application. Only a stream the application released has no
    // reader any more.
    if (s->accepted && !s->recv_handle) {
        if (auto unread = s->recv.discard()) ngtcp2_conn_extend_max_offset(conn_, unread);
    }
    s->readable.wake();
    changed_.wake();  // its writer, and openers waiting for credit
    drop_stream_if_done(id);
}

void QuicConn::on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (auto s = stream(id)) {
        if (auto unread = s->recv.on_reset(code)) ngtcp2_conn_extend_max_offset(conn_, unread);
        s->readable.wake();
    }
}

void QuicConn::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
    ++stats_.datagrams_received;
    // Bounded: the oldest unread datagrams make room for new ones.
    stats_.datagrams_receive_dropped += dgram_recv_.push({data, len});
    datagram_ready_.wake();
}

void QuicConn::wake_everything() {
    changed_.wake();
    accept_bidi_ready_.wake();
    accept_uni_ready_.wake();
    datagram_ready_.wake();
    for (auto& [id, s] : streams_) s->readable.wake();
}

std::optional<Bytes> QuicConn::take_datagram() {
    return dgram_recv_.pop();
}

void QuicConn::on_handshake_completed() {
    // The server has checked the client's key by now; the client waits for HANDSHAKE_DONE, because the
    // server may still refuse its key.
    if (server_ && phase_ == ConnPhase::Handshaking) {
        phase_ = ConnPhase::Established;
        changed_.wake();
        if (relay_path_ && core_) core_->send_candidates(*relay_path_);
    }
}

void QuicConn::on_handshake_confirmed() {
    if (!server_ && phase_ == ConnPhase::Handshaking) {
        phase_ = ConnPhase::Established;
        changed_.wake();
        if (relay_path_ && core_) core_->send_candidates(*relay_path_);
    }
}

void QuicConn::on_peer_candidates(std::vector<SocketAddr> candidates) {
    if (phase_ == ConnPhase::Closed || !core_) return;
    std::erase_if(candidates, [&](const SocketAddr& c) {
        return c.port() == 0 || c.address().is_unspecified() || relay::RelayAddressBook::is_relay_address(c) ||
               !core_->socket_for(c);
    });
    for (const auto& candidate : candidates) core_->punch(candidate);
    peer_candidates_ = std::move(candidates);
    next_candidate_ = 0;
    schedule_flush();
}

P2pResult<void> QuicConn::set_path(ngtcp2_path_storage& storage, const SocketAddr& remote) {
    UdpSocket* socket = relay::RelayAddressBook::is_relay_address(remote) && core_ ? &core_->relay_path_socket()
                        : core_                                                      ? core_->socket_for(remote)
                                                                                     : nullptr;
    if (!socket) return std::unexpected(P2pError::NoAddress);
    SocketAddr local = relay::RelayAddressBook::is_relay_address(remote) ? relay::RelayAddressBook::local_address()
                                                                         : socket->local();
    ngtcp2_path_storage_init(&storage, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                             static_cast<ngtcp2_socklen>(local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    return {};
}

void QuicConn::maybe_move_path() {
    if (server_ || !relay_path_ || phase_ != ConnPhase::Established || !core_) return;
    auto at = now();
    ngtcp2_path_storage storage;
    if (remote_ == *relay_path_) {
        while (!probing_ && next_candidate_ < peer_candidates_.size()) {
            auto candidate = peer_candidates_[next_candidate_++];
            if (!set_path(storage, candidate)) continue;
            int rv = ngtcp2_conn_initiate_migration(conn_, &storage.path, at);
            if (rv == 0) {
                probing_ = true;
            } else if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
                --next_candidate_;  // the peer has not given us a spare id yet: again on a later round
                break;
            }
        }
        return;
    }
    // On a direct path: back to the relay once the peer has been silent for a while with data outstanding.
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    auto silence = std::max<ngtcp2_duration>(NGTCP2_SECONDS, 4 * info.smoothed_rtt);
    if (info.bytes_in_flight == 0 || at < last_received_ + silence) return;
    if (!set_path(storage, *relay_path_)) return;
    if (ngtcp2_conn_initiate_immediate_migration(conn_, &storage.path, at) == 0) {
        next_candidate_ = peer_candidates_.size();  // the direct paths failed once: stay on the relay
        last_received_ = at;
        on_path_validated(ngtcp2_conn_get_path(conn_));
    }
}

int QuicConn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    if (!core_ || !generate_cid(*cid, len)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, core_->reset_secret().data(),
                                                     core_->reset_secret().size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!register_cid(*cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

void QuicConn::on_remove_cid(const ngtcp2_cid* cid) {
    auto key = cid_key(*cid);
    std::erase(cids_, key);
    if (core_) core_->unregister_cid(key, this);
}

void QuicConn::on_qlog(std::string_view text) {
    auto before = lost_packets_.count();
    lost_packets_.feed(text);
    losses_.add(lost_packets_.count() - before);
}

// Takes ngtcp2's current path as the one paths() reports; a change counts as a new selected path. Sending
// does not read it: every packet goes to the path ngtcp2 wrote it for.
void QuicConn::on_path_validated(const ngtcp2_path* path) {
    SocketAddr remote;
    if (!to_socket_addr(path->remote, remote)) return;
    if (remote != remote_) {
        remote_ = remote;
        ++path_version_;
        changed_.wake();
    }
}

std::optional<std::size_t> QuicConn::max_datagram_size() const {
    if (!config_.datagram_receive_buffer || !conn_ || phase_ != ConnPhase::Established) return std::nullopt;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
    // DATAGRAM frame: type byte and length varint; packet: short header, DCID, up to 4 packet-number bytes
    // and the AEAD tag.
    std::size_t frame_limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(remote->max_datagram_frame_size, 65535));
    std::size_t by_frame = frame_limit > 3 ? frame_limit - 3 : 0;
    std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
    std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    std::size_t overhead = 1 + dcid + 4 + 16 + 1 + varint_length(path);
    std::size_t by_path = path > overhead ? path - overhead : 0;
    return std::min(by_frame, by_path);
}

std::expected<void, DatagramError> QuicConn::queue_datagram(SharedBytes payload) {
    if (phase_ == ConnPhase::Closed) return std::unexpected(DatagramError::ConnectionLost);
    if (!config_.datagram_receive_buffer) return std::unexpected(DatagramError::Disabled);
    auto max = max_datagram_size();
    if (!max) return std::unexpected(DatagramError::UnsupportedByPeer);
    if (!payload || payload->size() > *max) return std::unexpected(DatagramError::TooLarge);
    auto evicted = dgram_send_.push(std::move(payload));
    if (!evicted) return std::unexpected(evicted.error());
    stats_.datagrams_evicted += *evicted;
    schedule_flush();
    return {};
}

ConnectionStats QuicConn::stats() const {
    ConnectionStats out = stats_;
    if (conn_) {
        ngtcp2_conn_info info;
        ngtcp2_conn_get_conn_info(conn_, &info);
        out.rtt = std::chrono::nanoseconds(info.smoothed_rtt);
        out.min_rtt = std::chrono::nanoseconds(info.min_rtt);
        out.cwnd = controller_ ? Pacer::in_flight_cap(info.cwnd, controller_->window()) : info.cwnd;
        out.bytes_in_flight = info.bytes_in_flight;
    }
    out.packets_lost = losses_.packets_lost();
    out.congestion_events = losses_.congestion_events();
    return out;
}

PathList QuicConn::paths() const {
    PathList list;
    auto s = stats();
    auto kind = relay::RelayAddressBook::is_relay_address(remote_) ? PathKind::Relay : PathKind::Direct;
    list.paths.push_back({0, kind, remote_, s.cwnd, s.rtt, s.congestion_events});
    // A connection that moved off its relay path keeps it as the way back.
    if (relay_path_ && remote_ != *relay_path_) list.paths.push_back({1, PathKind::Relay, *relay_path_, 0, {}, 0});
    if (phase_ != ConnPhase::Closed) list.selected = 0;
    return list;
}

}  // namespace qm::p2p::detail
