/*
 * Puts two application-facing objects in front of a shared QuicConn: one to await the outcome of
 * connecting, one to use the connection. Neither keeps protocol state of its own; streams,
 * datagrams, phase and error live in the QuicConn, which both co-own.
 */
#pragma once
// Handles the application holds on the ngtcp2 implementation's connections.

#include "p2p/ngtcp2_internal.hpp"

namespace qm::p2p::detail {

class ConnectionHandle final : public Connection, public std::enable_shared_from_this<ConnectionHandle> {
  public:
    ConnectionHandle(std::shared_ptr<QuicConn> conn, std::optional<Bytes> alpn)
        : conn_(std::move(conn)), alpn_(std::move(alpn)) {}
    ~ConnectionHandle() override;

    // Dereferences without a check, so the handle must be built with a non-null pointer.
    QuicConn& conn() { return *conn_; }

    PeerId remote_identity() const override;
    std::optional<Bytes> alpn() const override;
    Task<ConnResult<BiStream>> open_bi() override;
    Task<ConnResult<std::unique_ptr<SendStream>>> open_uni() override;
    std::optional<ConnResult<std::unique_ptr<SendStream>>> try_open_uni() override;
    std::optional<ConnResult<BiStream>> try_accept_bi() override;
    std::optional<ConnResult<std::unique_ptr<RecvStream>>> try_accept_uni() override;
    rt::WatchPoint accept_bi_watch() override;
    rt::WatchPoint accept_uni_watch() override;
    // The wait points are members of the QuicConn, so holding this pointer keeps them alive even
    // after the handle is gone.
    std::shared_ptr<void> waits_owner() override { return conn_; }
    std::optional<std::size_t> max_datagram_size() const override;
    std::size_t datagram_send_buffer_size() const override;
    std::size_t datagram_queued_bytes() const override;
    std::expected<void, DatagramError> send_datagram(SharedBytes payload) override;
    std::optional<ConnResult<Bytes>> try_recv_datagram() override;
    rt::WatchPoint datagram_watch() override;
    void close(std::uint64_t code, std::span<const std::uint8_t> reason) override;
    std::optional<ConnectionError> error() const override;
    std::shared_ptr<CloseWatch> close_watch() const override;
    ConnectionStats stats() const override;
    PathList paths() const override;
    Task<void> path_changed() override;

  private:
    Task<ConnResult<std::shared_ptr<StreamState>>> open(bool bidi);
    // QuicConn::take_accepted yields a stream or nothing; the ConnResult layer here adds room for
    // a connection error, distinct from nothing waiting.
    std::optional<ConnResult<std::shared_ptr<StreamState>>> take_accepted(bool bidi);
    std::shared_ptr<QuicConn> conn_;
    std::optional<Bytes> alpn_;
};

class ConnectingImpl final : public Connecting {
  public:
    explicit ConnectingImpl(std::shared_ptr<QuicConn> conn) : conn_(std::move(conn)) {}
    ~ConnectingImpl() override;
    Task<ConnResult<std::shared_ptr<Connection>>> established() override;

  private:
    // Shared ownership: destroying this object does not free the QuicConn while another owner,
    // such as EndpointCore's connections_, still holds it.
    std::shared_ptr<QuicConn> conn_;
    bool done_{false};
};

}  // namespace qm::p2p::detail
