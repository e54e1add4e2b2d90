// The application's handles on ngtcp2 connections and streams.

#include "p2p/ngtcp2_handles.hpp"

#include <asio/this_coro.hpp>

namespace qm::p2p::detail {
namespace {

StreamError lost(const QuicConn& conn) {
    return {StreamErrorKind::ConnectionLost, 0, conn.error().value_or(ConnectionError{})};
}

class SendStreamImpl final : public SendStream {
  public:
    SendStreamImpl(std::shared_ptr<ConnectionHandle> owner, std::shared_ptr<StreamState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    ~SendStreamImpl() override { owner_->conn().release_send(*state_); }

    std::int64_t id() const override { return state_->id; }

    Task<StreamResult<void>> write_all(std::span<const std::uint8_t> data) override {
        co_return co_await queue(data, nullptr);
    }

    Task<StreamResult<void>> write_shared(SharedBytes data) override {
        if (!data) co_return StreamResult<void>{};
        co_return co_await queue(*data, data);
    }

    StreamResult<void> finish() override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (conn.phase() == ConnPhase::Closed) return std::unexpected(lost(conn));
        if (auto ok = s.send->writable(); !ok) return ok;
        if (s.closed) return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        if (auto ok = s.send->finish(); !ok) return ok;
        conn.schedule_flush();
        return {};
    }

    bool reset(std::uint64_t code) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (conn.phase() == ConnPhase::Closed || s.closed || !s.send->reset()) return false;
        ngtcp2_conn_shutdown_stream_write(conn.conn(), 0, s.id, code);
        conn.schedule_flush();
        return true;
    }

    Task<StreamResult<std::optional<std::uint64_t>>> stopped() override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        for (;;) {
            if (auto code = s.send->stop_code()) co_return code;
            if (s.send->done() || s.closed) co_return std::optional<std::uint64_t>();
            if (conn.phase() == ConnPhase::Closed) co_return std::unexpected(lost(conn));
            bool woken = co_await conn.changed().wait();
            if (!woken) co_return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        }
    }

  private:
    // Queues `data`, waiting while the send window is full. With `shared`, the chunks refer to the caller's
    // buffer (which `data` lies in) instead of copying it.
    Task<StreamResult<void>> queue(std::span<const std::uint8_t> data, SharedBytes shared) {
        auto& conn = owner_->conn();
        auto& s = *state_;
        while (!data.empty()) {
            if (conn.phase() == ConnPhase::Closed) co_return std::unexpected(lost(conn));
            if (auto ok = s.send->writable(); !ok) co_return std::unexpected(ok.error());
            if (s.closed) co_return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
            std::uint64_t window = conn.config().send_window;
            std::uint64_t used = conn.unacked_stream_bytes();
            if (used < window) {
                std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), window - used));
                if (shared) {
                    s.send->write_shared(shared, data.first(take));
                } else {
                    Bytes copy = conn.send_pool().take(take);
                    copy.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
                    s.send->write(std::move(copy));
                }
                conn.add_unacked(take);
                data = data.subspan(take);
                conn.schedule_flush();
                continue;
            }
            bool woken = co_await conn.changed().wait();
            if (!woken) co_return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        }
        co_return StreamResult<void>{};
    }

    std::shared_ptr<ConnectionHandle> owner_;
    std::shared_ptr<StreamState> state_;
};

class RecvStreamImpl final : public RecvStream {
  public:
    RecvStreamImpl(std::shared_ptr<ConnectionHandle> owner, std::shared_ptr<StreamState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    ~RecvStreamImpl() override { owner_->conn().release_recv(*state_); }

    std::int64_t id() const override { return state_->id; }

    Task<StreamResult<Bytes>> read(std::size_t max) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        for (;;) {
            // Taken in one synchronous step after the wait: a read cancelled while waiting takes nothing.
            auto taken = s.recv.read(max);
            if (!taken) co_return std::unexpected(taken.error());
            if (*taken) {
                conn.consumed(s, (*taken)->consumed);
                co_return std::move((*taken)->data);
            }
            if (conn.phase() == ConnPhase::Closed) co_return std::unexpected(lost(conn));
            bool woken = co_await conn.changed().wait();
            if (!woken) co_return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        }
    }

    Task<StreamResult<std::vector<Bytes>>> read_chunks(std::size_t max_chunks) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        for (;;) {
            auto taken = s.recv.read_chunks(max_chunks);
            if (!taken) co_return std::unexpected(taken.error());
            if (*taken) {
                conn.consumed(s, (*taken)->consumed);
                co_return std::move((*taken)->data);
            }
            if (conn.phase() == ConnPhase::Closed) co_return std::unexpected(lost(conn));
            bool woken = co_await conn.changed().wait();
            if (!woken) co_return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        }
    }

    void stop(std::uint64_t code) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (conn.phase() == ConnPhase::Closed) return;
        auto dropped = s.recv.stop_reading();
        if (!dropped) return;  // the stream had ended or reading had stopped already
        if (*dropped) ngtcp2_conn_extend_max_offset(conn.conn(), *dropped);
        if (!s.closed) ngtcp2_conn_shutdown_stream_read(conn.conn(), 0, s.id, code);
        conn.schedule_flush();
    }

  private:
    std::shared_ptr<ConnectionHandle> owner_;
    std::shared_ptr<StreamState> state_;
};

}  // namespace

ConnectionHandle::~ConnectionHandle() {
    if (conn_->phase() != ConnPhase::Closed) conn_->close_locally(0, {}, CloseKind::LocallyClosed);
}

PeerId ConnectionHandle::remote_identity() const {
    return conn_->verified_peer.value_or(PeerId{});
}

std::optional<Bytes> ConnectionHandle::alpn() const {
    return alpn_;
}

Task<ConnResult<std::shared_ptr<StreamState>>> ConnectionHandle::open(bool bidi) {
    for (;;) {
        bool blocked = false;
        auto s = conn_->try_open(bidi, blocked);
        if (!s) co_return std::unexpected(s.error());
        if (!blocked) co_return *s;
        bool woken = co_await conn_->changed().wait();
        if (!woken) co_return std::unexpected(ConnectionError{CloseKind::LocallyClosed, 0});
    }
}

Task<ConnResult<BiStream>> ConnectionHandle::open_bi() {
    auto s = co_await open(true);
    if (!s) co_return std::unexpected(s.error());
    auto me = shared_from_this();
    co_return BiStream{std::make_unique<SendStreamImpl>(me, *s), std::make_unique<RecvStreamImpl>(me, *s)};
}

Task<ConnResult<std::unique_ptr<SendStream>>> ConnectionHandle::open_uni() {
    auto s = co_await open(false);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<SendStreamImpl>(shared_from_this(), *s);
}

Task<ConnResult<std::shared_ptr<StreamState>>> ConnectionHandle::accept(bool bidi) {
    for (;;) {
        if (auto s = conn_->take_accepted(bidi)) co_return *s;
        if (conn_->phase() == ConnPhase::Closed) co_return std::unexpected(*conn_->error());
        bool woken = co_await conn_->changed().wait();
        if (!woken) co_return std::unexpected(ConnectionError{CloseKind::LocallyClosed, 0});
    }
}

Task<ConnResult<BiStream>> ConnectionHandle::accept_bi() {
    auto s = co_await accept(true);
    if (!s) co_return std::unexpected(s.error());
    auto me = shared_from_this();
    co_return BiStream{std::make_unique<SendStreamImpl>(me, *s), std::make_unique<RecvStreamImpl>(me, *s)};
}

Task<ConnResult<std::unique_ptr<RecvStream>>> ConnectionHandle::accept_uni() {
    auto s = co_await accept(false);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<RecvStreamImpl>(shared_from_this(), *s);
}

std::optional<std::size_t> ConnectionHandle::max_datagram_size() const {
    return conn_->max_datagram_size();
}
std::size_t ConnectionHandle::datagram_send_buffer_size() const {
    return static_cast<std::size_t>(conn_->config().datagram_send_buffer);
}
std::size_t ConnectionHandle::datagram_queued_bytes() const {
    return conn_->datagram_queued_bytes();
}
std::expected<void, DatagramError> ConnectionHandle::send_datagram(SharedBytes payload) {
    return conn_->queue_datagram(std::move(payload));
}

Task<ConnResult<Bytes>> ConnectionHandle::recv_datagram() {
    for (;;) {
        if (auto d = conn_->take_datagram()) co_return std::move(*d);
        if (conn_->phase() == ConnPhase::Closed) co_return std::unexpected(*conn_->error());
        bool woken = co_await conn_->changed().wait();
        if (!woken) co_return std::unexpected(ConnectionError{CloseKind::LocallyClosed, 0});
    }
}

void ConnectionHandle::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
    conn_->close_locally(code, reason, CloseKind::LocallyClosed);
}

std::optional<ConnectionError> ConnectionHandle::error() const {
    return conn_->error();
}
std::shared_ptr<CloseWatch> ConnectionHandle::close_watch() const {
    return conn_->close_watch();
}
ConnectionStats ConnectionHandle::stats() const {
    return conn_->stats();
}
PathList ConnectionHandle::paths() const {
    return conn_->paths();
}

Task<void> ConnectionHandle::path_changed() {
    auto version = conn_->path_version();
    while (conn_->path_version() == version && conn_->phase() != ConnPhase::Closed) {
        bool woken = co_await conn_->changed().wait();
        if (!woken) co_return;
    }
}

ConnectingImpl::~ConnectingImpl() {
    if (!done_ && conn_->phase() == ConnPhase::Handshaking) conn_->abandon();
}

Task<ConnResult<std::shared_ptr<Connection>>> ConnectingImpl::established() {
    while (conn_->phase() == ConnPhase::Handshaking) {
        bool woken = co_await conn_->changed().wait();
        if (!woken) co_return std::unexpected(ConnectionError{CloseKind::LocallyClosed, 0});
    }
    if (conn_->phase() == ConnPhase::Closed) co_return std::unexpected(*conn_->error());
    done_ = true;
    std::optional<Bytes> alpn;
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(
            static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn_->conn())), &selected) ==
            0 &&
        selected.size > 0)
        alpn = Bytes(selected.data, selected.data + selected.size);
    co_return std::shared_ptr<Connection>(std::make_shared<ConnectionHandle>(conn_, std::move(alpn)));
}

}  // namespace qm::p2p::detail
