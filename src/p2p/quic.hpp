#pragma once
// The peer-to-peer QUIC layer's interface: endpoints addressed by Ed25519 keys, connections with streams and
// datagrams. Two implementations: the real one over ngtcp2 and GnuTLS (endpoint_builder.hpp) and an in-memory
// fake for deterministic tests (fake.hpp). Everything runs on one executor; nothing here is thread-safe.
//
// Errors, for every call that can fail:
// - Stream calls fail with StreamError: Reset (the peer reset what it sends, with its code), Stopped (the
//   peer sent STOP_SENDING, with its code), ClosedStream (this side already finished, reset or stopped the
//   stream), ConnectionLost (the connection ended, with its reason).
// - Every call that waits (writes, reads, stopped, opens, accepts, datagram receives, established, path and
//   address watches) ends with asio's operation_aborted when it is cancelled, as every runtime wait does,
//   and a cancelled read, accept or receive takes nothing.
// - Connection calls that wait (open_*, accept_*, recv_datagram) fail with the connection's ConnectionError
//   once it ended. send_datagram fails with DatagramError as documented there.
// - Endpoint::connect and Incoming answer calls fail with P2pError as documented there; binding
//   (EndpointBuilder::bind, FakeNetwork::bind) with InvalidKey, InvalidConfig (endpoint_checks.hpp),
//   SocketAddress, Bind or TlsSetup. The checks on options, dials and configurations are the same for every
//   implementation (endpoint_checks.hpp).

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p/bytes.hpp"
#include "p2p/config.hpp"
#include "p2p/error.hpp"
#include "proto/ids.hpp"
#include "rt/select.hpp"

namespace qm::p2p {

template <class T>
using Task = asio::awaitable<T>;

using SocketAddr = asio::ip::udp::endpoint;
using proto::PeerId;

// Where to reach a peer: its key, optionally its relay (not used by direct paths), and direct addresses.
struct PeerAddr {
    PeerId id;
    std::optional<std::string> relay_url;
    std::vector<SocketAddr> direct_addresses;
};

struct RelayRemote {
    std::string relay_url;
    PeerId claimed_id;
};
struct OtherRemote {};
using RemoteAddress = std::variant<SocketAddr, RelayRemote, OtherRemote>;

enum class PathKind : std::uint8_t { Direct = 0, Relay = 1 };

struct PathInfo {
    std::uint64_t id{0};
    PathKind kind{PathKind::Direct};
    SocketAddr remote{};
    std::uint64_t cwnd{0};
    std::chrono::nanoseconds rtt{0};
    std::uint64_t congestion_events{0};
};

struct PathList {
    std::vector<PathInfo> paths;
    std::optional<std::uint64_t> selected;
};

struct ConnectionStats {
    std::chrono::nanoseconds rtt{0};  // smoothed
    std::chrono::nanoseconds min_rtt{0};
    std::uint64_t cwnd{0};
    std::uint64_t bytes_in_flight{0};
    std::uint64_t congestion_events{0};
    std::uint64_t udp_datagrams_sent{0};
    std::uint64_t udp_bytes_sent{0};
    std::uint64_t send_calls{0};
    std::uint64_t udp_datagrams_received{0};
    std::uint64_t udp_bytes_received{0};
    std::uint64_t recv_calls{0};
    // Packets ngtcp2 declared lost: TransportConfig::count_lost_packets says which are counted.
    std::uint64_t packets_lost{0};
    std::uint64_t bytes_lost{0};      // not known: ngtcp2 reports no sizes of lost packets
    std::uint64_t datagrams_sent{0};  // DATAGRAM frames written into packets
    std::uint64_t datagrams_received{0};
    std::uint64_t datagrams_evicted{0};          // dropped from the send queue to make room
    std::uint64_t datagrams_receive_dropped{0};  // dropped from the full receive queue
};

class SendStream {
  public:
    virtual ~SendStream() = default;  // releasing finishes the stream; queued data is still delivered
    virtual std::int64_t id() const = 0;
    // Queues all of `data`, waiting while this side's send window is full.
    virtual Task<StreamResult<void>> write_all(std::span<const std::uint8_t> data) = 0;
    // The same for a buffer the caller shares (one frame sent to several peers, say): an implementation may
    // keep a reference until the peer has acknowledged the bytes instead of copying them.
    virtual Task<StreamResult<void>> write_shared(SharedBytes data) {
        if (!data) co_return StreamResult<void>{};
        co_return co_await write_all(*data);
    }
    // Without waiting: queues all of `data` when this side's send window has room for the whole of it now;
    // nullopt, queuing nothing, when it has not (write_shared then waits for the room). Fails as write_all.
    // An implementation that cannot tell (this default) always answers nullopt.
    virtual std::optional<StreamResult<void>> try_write_shared(SharedBytes /*data*/) { return std::nullopt; }
    virtual StreamResult<void> finish() = 0;
    // Of the connection's streams with data waiting to go out, those of higher priority go first and equal
    // ones take turns; queued datagrams take turns with stream data. A stream starts at 0; a change applies
    // to what has not been sent yet.
    virtual void set_priority(std::int32_t priority) = 0;
    // True when the reset was sent; false when the stream was already finished and acknowledged or reset.
    virtual bool reset(std::uint64_t code) = 0;
    // Completes when the peer sent STOP_SENDING (its code), or with nullopt once all data is acknowledged.
    virtual Task<StreamResult<std::optional<std::uint64_t>>> stopped() = 0;
};

class RecvStream {
  public:
    virtual ~RecvStream() = default;  // releasing before the end sends STOP_SENDING with code 0
    virtual std::int64_t id() const = 0;

    // Without waiting: what read / read_chunks would give now, or nullopt while nothing has arrived.
    virtual std::optional<StreamResult<Bytes>> try_read(std::size_t max) = 0;
    virtual std::optional<StreamResult<std::vector<Bytes>>> try_read_chunks(std::size_t max_chunks) = 0;
    // Receiving into the caller's buffer: appends what has arrived to `out`, until it holds `limit` bytes,
    // and gives the count this call added: 1.., or 0 at the end of the stream (and when `out` holds `limit`
    // bytes, all of them counted); nullopt while nothing new has arrived; errors as try_read. Until the next
    // read of this stream, end_landing() or the stream's release, the layer may put bytes that arrive
    // straight into `out` (up to `limit`), with no copy through its own buffers; the next call counts them.
    // Meanwhile `out` must stay alive and nobody else may change it. Bytes past `limit` wait for the next
    // read. A stream that cannot land bytes (this default) copies what try_read gives.
    virtual std::optional<StreamResult<std::size_t>> try_read_append(std::vector<std::uint8_t>& out,
                                                                     std::size_t limit) {
        if (out.size() >= limit) return StreamResult<std::size_t>(0);
        auto chunk = try_read(limit - out.size());
        if (!chunk) return std::nullopt;
        if (!*chunk) return StreamResult<std::size_t>(std::unexpected(chunk->error()));
        out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
        return StreamResult<std::size_t>((*chunk)->size());
    }
    // Ends what try_read_append began: later bytes wait in the layer. Bytes that landed since its last call
    // stay in its buffer and count as read.
    virtual void end_landing() {}
    // Where waits for this stream's data subscribe: woken by this stream's data, end, reset or stop, and by
    // the connection's end, never by other streams.
    virtual rt::WatchPoint read_watch() = 0;
    // What owns this stream's wait points: read and read_chunks hold it while they wait, so that the points
    // outlive every wait, even one whose task is destroyed after the connection ended.
    virtual std::shared_ptr<void> waits_owner() = 0;

    // Select sources (rt::select) that are ready with what read / read_chunks would give.
    struct Readable {
        RecvStream* stream;
        std::size_t max;
        std::optional<StreamResult<Bytes>> select_poll() { return stream->try_read(max); }
        rt::WatchPoint select_watch() { return stream->read_watch(); }
    };
    struct ReadableChunks {
        RecvStream* stream;
        std::size_t max_chunks;
        std::optional<StreamResult<std::vector<Bytes>>> select_poll() {
            return stream->try_read_chunks(max_chunks);
        }
        rt::WatchPoint select_watch() { return stream->read_watch(); }
    };
    struct ReadableInto {
        RecvStream* stream;
        std::vector<std::uint8_t>* out;
        std::size_t limit;
        std::optional<StreamResult<std::size_t>> select_poll() {
            return stream->try_read_append(*out, limit);
        }
        rt::WatchPoint select_watch() { return stream->read_watch(); }
    };
    Readable readable(std::size_t max) { return {this, max}; }
    ReadableChunks readable_chunks(std::size_t max_chunks) { return {this, max_chunks}; }
    ReadableInto readable_into(std::vector<std::uint8_t>& out, std::size_t limit) {
        return {this, &out, limit};
    }

    // 1..max bytes, or an empty vector only at the end of the stream. A cancelled read consumes nothing and
    // ends with asio's operation_aborted, as every runtime wait does.
    Task<StreamResult<Bytes>> read(std::size_t max) {
        auto owner = waits_owner();
        auto source = readable(max);
        co_return co_await rt::next_from(source);
    }
    // Up to `max_chunks` non-empty chunks in order, as they arrived; an empty list only at the end.
    Task<StreamResult<std::vector<Bytes>>> read_chunks(std::size_t max_chunks) {
        auto owner = waits_owner();
        auto source = readable_chunks(max_chunks);
        co_return co_await rt::next_from(source);
    }
    // Appends to `out` as try_read_append does, waiting while nothing new has arrived.
    Task<StreamResult<std::size_t>> read_append(std::vector<std::uint8_t>& out, std::size_t limit) {
        auto owner = waits_owner();
        auto source = readable_into(out, limit);
        co_return co_await rt::next_from(source);
    }
    // Copies 1..out.size() bytes into `out`; 0 only at the end.
    Task<StreamResult<std::size_t>> read_into(std::span<std::uint8_t> out) {
        auto chunk = co_await read(out.size());
        if (!chunk) co_return std::unexpected(chunk.error());
        std::copy(chunk->begin(), chunk->end(), out.begin());
        co_return chunk->size();
    }
    virtual void stop(std::uint64_t code) = 0;
};

struct BiStream {
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
};

// Outlives its connection: completes once the connection ended, with the reason.
class CloseWatch {
  public:
    virtual ~CloseWatch() = default;
    virtual std::optional<ConnectionError> error() const = 0;
    virtual Task<ConnectionError> wait() = 0;
};

class Connection {
  public:
    virtual ~Connection() = default;  // releasing the last reference closes with code 0 if still open
    virtual PeerId remote_identity() const = 0;
    virtual std::optional<Bytes> alpn() const = 0;

    virtual Task<ConnResult<BiStream>> open_bi() = 0;  // waits for stream credit
    virtual Task<ConnResult<std::unique_ptr<SendStream>>> open_uni() = 0;
    // Without waiting: a new stream, the connection's end, or nullopt while the peer grants no stream credit.
    virtual std::optional<ConnResult<std::unique_ptr<SendStream>>> try_open_uni() = 0;

    // Without waiting: the next stream the peer opened, the connection's end, or nullopt while neither.
    virtual std::optional<ConnResult<BiStream>> try_accept_bi() = 0;
    virtual std::optional<ConnResult<std::unique_ptr<RecvStream>>> try_accept_uni() = 0;
    // Where waits for the peer's streams subscribe; one point for each kind of stream.
    virtual rt::WatchPoint accept_bi_watch() = 0;
    virtual rt::WatchPoint accept_uni_watch() = 0;
    // What owns the connection's wait points: accepts and datagram receives hold it while they wait.
    virtual std::shared_ptr<void> waits_owner() = 0;
    struct IncomingBi {
        Connection* connection;
        std::optional<ConnResult<BiStream>> select_poll() { return connection->try_accept_bi(); }
        rt::WatchPoint select_watch() { return connection->accept_bi_watch(); }
    };
    struct IncomingUni {
        Connection* connection;
        std::optional<ConnResult<std::unique_ptr<RecvStream>>> select_poll() {
            return connection->try_accept_uni();
        }
        rt::WatchPoint select_watch() { return connection->accept_uni_watch(); }
    };
    IncomingBi incoming_bi() { return {this}; }
    IncomingUni incoming_uni() { return {this}; }
    // A cancelled accept takes no stream and ends with asio's operation_aborted.
    Task<ConnResult<BiStream>> accept_bi() {
        auto owner = waits_owner();
        auto source = incoming_bi();
        co_return co_await rt::next_from(source);
    }
    Task<ConnResult<std::unique_ptr<RecvStream>>> accept_uni() {
        auto owner = waits_owner();
        auto source = incoming_uni();
        co_return co_await rt::next_from(source);
    }

    // None when the peer allows no datagrams or this side disabled them.
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
    virtual std::size_t datagram_send_buffer_size() const = 0;
    virtual std::size_t datagram_queued_bytes() const = 0;
    std::size_t datagram_send_space() const {
        auto size = datagram_send_buffer_size(), queued = datagram_queued_bytes();
        return queued >= size ? 0 : size - queued;
    }
    // Queues the datagram; drops the oldest queued ones while the queue would exceed its buffer.
    // Errors: Disabled (this side disabled datagrams), UnsupportedByPeer, TooLarge (beyond
    // max_datagram_size() or the whole send buffer), ConnectionLost.
    virtual std::expected<void, DatagramError> send_datagram(SharedBytes payload) = 0;
    // Without waiting: the oldest datagram received, the connection's end, or nullopt while neither.
    virtual std::optional<ConnResult<Bytes>> try_recv_datagram() = 0;
    virtual rt::WatchPoint datagram_watch() = 0;  // woken by datagrams and the connection's end only
    struct Datagrams {
        Connection* connection;
        std::optional<ConnResult<Bytes>> select_poll() { return connection->try_recv_datagram(); }
        rt::WatchPoint select_watch() { return connection->datagram_watch(); }
    };
    Datagrams datagrams() { return {this}; }
    // A cancelled receive takes no datagram and ends with asio's operation_aborted.
    Task<ConnResult<Bytes>> recv_datagram() {
        auto owner = waits_owner();
        auto source = datagrams();
        co_return co_await rt::next_from(source);
    }

    // Tells the peer at once; later operations fail; a second close changes nothing.
    virtual void close(std::uint64_t code, std::span<const std::uint8_t> reason = {}) = 0;
    virtual std::optional<ConnectionError> error() const = 0;
    virtual std::shared_ptr<CloseWatch> close_watch() const = 0;
    Task<ConnectionError> closed() const {
        auto watch = close_watch();  // held across the suspension
        co_return co_await watch->wait();
    }

    virtual ConnectionStats stats() const = 0;
    virtual PathList paths() const = 0;
    // Completes when the path list changes or the connection ends.
    virtual Task<void> path_changed() = 0;
};

// Waits for the end of a connection held only weakly; nullopt when it is already gone.
Task<std::optional<ConnectionError>> wait_closed(std::weak_ptr<Connection> connection);

class Connecting {
  public:
    // Releasing it abandons a handshake still under way and sends nothing further; one whose handshake has
    // completed but was never taken is closed with code 0, as its last handle would close it.
    virtual ~Connecting() = default;
    virtual Task<ConnResult<std::shared_ptr<Connection>>> established() = 0;
};

// An attempt to connect, seen before any TLS work. Releasing it unanswered refuses it.
class Incoming {
  public:
    virtual ~Incoming() = default;
    virtual RemoteAddress remote() const = 0;
    virtual bool validated() const = 0;  // the Initial carried a valid Retry token
    // Errors: AlreadyAnswered; CannotRetry (the attempt already carried a token, or no Retry could be made).
    virtual P2pResult<void> retry() = 0;
    virtual void refuse() = 0;  // CONNECTION_CLOSE with CONNECTION_REFUSED (0x2)
    virtual void ignore() = 0;  // sends nothing
    // Errors: AlreadyAnswered; InvalidConfig (the attempt stays unanswered); EndpointClosed; StartFailed (no
    // connection could be made, or the attempt's token was forged or stale: the peer is told so).
    virtual P2pResult<std::unique_ptr<Connecting>> accept(const TransportConfig& config) = 0;
};

// Asked about an attempt whose Initial carries a Retry token, before the layer checks the token or keeps the
// attempt: true drops that Initial unseen (no answer, nothing kept; the client may send it again).
using AttemptScreen = std::function<bool(const RemoteAddress&)>;

// The endpoint's interface addresses and ports, sorted (IPv4 first, then address, then port).
struct EndpointAddresses {
    std::vector<SocketAddr> direct;
    std::optional<std::string> relay_url;
    friend bool operator==(const EndpointAddresses&, const EndpointAddresses&) = default;
};

class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual PeerId id() const = 0;
    virtual std::vector<SocketAddr> local_addresses() const = 0;  // the bound sockets
    virtual EndpointAddresses current_addresses() const = 0;
    // Completes when the address set changed (true) or the endpoint closed (false).
    virtual Task<bool> addresses_changed() = 0;

    // Errors: EndpointClosed; InvalidKey (the peer's key is not a usable Ed25519 key); InvalidConfig (the
    // protocol is empty or longer than 255 bytes, or the configuration is out of range); NoAddress (no direct
    // address with a port, or none of a family this endpoint has a socket for); StartFailed (no connection
    // could be made, for instance no connection id).
    virtual P2pResult<std::unique_ptr<Connecting>> connect(const PeerAddr& peer,
                                                           std::span<const std::uint8_t> alpn,
                                                           const TransportConfig& config) = 0;
    // The next incoming attempt in arrival order; nullptr once the endpoint is closed.
    virtual Task<std::unique_ptr<Incoming>> accept_next() = 0;
    // Installs the screen for attempts that claim a validated address (an empty one removes it). Attempts
    // without a token are never screened: they get their Retry first. An endpoint that cannot screen
    // ignores it, and every attempt reaches accept_next.
    virtual void set_attempt_screen(AttemptScreen screen) { (void)screen; }

    // Closes every connection with application code 0 and an empty reason, then stops the sockets.
    virtual Task<void> close() = 0;
    virtual bool is_closed() const = 0;
    virtual Task<void> closed_signal() = 0;  // completes once closing began, and stays completed
};

}  // namespace qm::p2p
