// The application's handles on ngtcp2 connections and streams.

#include "p2p/ngtcp2_handles.hpp"

#include <asio/this_coro.hpp>

namespace qm::p2p::detail {
namespace {

// Carries the connection's own recorded error inside the stream error, or a default
// ConnectionError when none is recorded, so a caller can still see why the stream ended.
StreamError lost(const QuicConn& conn) {
    return {StreamErrorKind::ConnectionLost, 0, conn.error().value_or(ConnectionError{})};
}

// Writes come in two forms: tasks that wait for room in the send window, and a try form that never
// waits. Both end in put(), and both call unwritable() before they queue anything.
class SendStreamImpl final : public SendStream {
  public:
    SendStreamImpl(std::shared_ptr<ConnectionHandle> owner, std::shared_ptr<StreamState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    // The body runs before the members are destroyed, so the connection and the stream state are
    // still valid here.
    ~SendStreamImpl() override { owner_->conn().release_send(*state_); }

    std::int64_t id() const override { return state_->id; }

    // The null second argument makes put() copy the bytes. The span must stay valid until the task
    // finishes, since a full window can suspend it with part of the data still unqueued.
    Task<StreamResult<void>> write_all(std::span<const std::uint8_t> data) override {
        co_return co_await queue(data, nullptr);
    }

    Task<StreamResult<void>> write_shared(SharedBytes data) override {
        // A null buffer counts as an empty write and succeeds without looking at the stream's
        // state.
        if (!data) co_return StreamResult<void>{};
        co_return co_await queue(*data, data);
    }

    // All or nothing: the whole buffer is queued or none of it. An empty optional means there is
    // no room now, and a buffer larger than the whole window never fits here, while write_shared()
    // would split it.
    std::optional<StreamResult<void>> try_write_shared(SharedBytes data) override {
        if (!data || data->empty()) return StreamResult<void>{};
        auto& conn = owner_->conn();
        if (auto failed = unwritable()) return std::unexpected(*failed);
        const std::uint64_t window = conn.config().send_window, used = conn.unacked_stream_bytes();
        // Testing `used >= window` first keeps the unsigned subtraction from wrapping. With a
        // window of 1000 and 900 used, 100 bytes fit and 101 do not.
        if (used >= window || data->size() > window - used) return std::nullopt;
        put(*data, data);
        return StreamResult<void>{};
    }

    StreamResult<void> finish() override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (conn.phase() == ConnPhase::Closed) return std::unexpected(lost(conn));
        if (auto ok = s.send->writable(); !ok) return ok;
        if (s.closed) return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
        if (auto ok = s.send->finish(); !ok) return ok;
        // Finishing adds no data through put(), so the stream has to be marked sendable and a
        // flush scheduled here. No window check is needed, as no bytes are counted.
        conn.mark_sendable(s.id);
        conn.schedule_flush();
        return {};
    }

    void set_priority(std::int32_t priority) override { state_->priority = priority; }

    bool reset(std::uint64_t code) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        // The send side's reset() comes last in the condition, so it is not touched once the
        // connection or stream is closed. False means nothing was sent.
        if (conn.phase() == ConnPhase::Closed || s.closed || !s.send->reset()) return false;
        ngtcp2_conn_shutdown_stream_write(conn.conn(), 0, s.id, code);
        conn.schedule_flush();
        return true;
    }

    // Yields the peer's stop code, or an empty optional if sending ended without one. The code is
    // tested first, so a stop that arrived before the connection was lost is still reported.
    Task<StreamResult<std::optional<std::uint64_t>>> stopped() override {
        using Outcome = StreamResult<std::optional<std::uint64_t>>;
        // The lambda refers to these locals and not to members, so the wait stays valid even if
        // the stream object is destroyed meanwhile.
        auto owner = owner_;  // held across the wait
        auto state = state_;
        auto& conn = owner->conn();
        auto& s = *state;
        auto ready = [&]() -> std::optional<Outcome> {
            if (auto code = s.send->stop_code()) return Outcome(code);
            if (s.send->done() || s.closed) return Outcome(std::optional<std::uint64_t>());
            if (conn.phase() == ConnPhase::Closed) return Outcome(std::unexpected(lost(conn)));
            return std::nullopt;
        };
        co_return co_await wait_on(conn.changed(), ready);
    }

  private:
    // Queues `data`, waiting while the send window is full. With `shared`, the chunks refer to the caller's
    // buffer (which `data` lies in) instead of copying it.
    Task<StreamResult<void>> queue(std::span<const std::uint8_t> data, SharedBytes shared) {
        // These references and the later unwritable() and put() calls go through the stream's own
        // members, so the SendStream must outlive this task.
        auto& conn = owner_->conn();
        auto& s = *state_;
        while (!data.empty()) {
            // Checked again on every round, because the stream or connection may have ended during
            // the wait. Parts queued in earlier rounds stay queued when this fails.
            if (auto failed = unwritable()) co_return std::unexpected(*failed);
            std::uint64_t window = conn.config().send_window;
            std::uint64_t used = conn.unacked_stream_bytes();
            if (used < window) {
                // Queues only what fits. With a window of 1000, 900 used and 250 bytes to write,
                // 100 go now and 150 stay in `data` for later rounds. The count belongs to the
                // connection, so its streams share one window.
                std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), window - used));
                put(data.first(take), shared);
                data = data.subspan(take);
                continue;
            }
            auto ready = [&]() -> std::optional<bool> {
                bool room = conn.unacked_stream_bytes() < conn.config().send_window;
                // Wakes for reasons to fail as well as for room, or a writer on a dead stream
                // would wait forever. The loop then lets unwritable() pick the error.
                if (room || conn.phase() == ConnPhase::Closed || s.closed || !s.send->writable()) return true;
                return std::nullopt;
            };
            co_await wait_on(conn.changed(), ready);
        }
        co_return StreamResult<void>{};
    }

    // Why nothing can be written now: the connection's end, the peer's STOP_SENDING, or this side's finish
    // or reset.
    std::optional<StreamError> unwritable() const {
        auto& conn = owner_->conn();
        auto& s = *state_;
        // Connection loss is tested before the stream's own state, so the caller gets the
        // connection's error when both apply.
        if (conn.phase() == ConnPhase::Closed) return lost(conn);
        if (auto ok = s.send->writable(); !ok) return ok.error();
        if (s.closed) return StreamError{StreamErrorKind::ClosedStream, 0, {}};
        return std::nullopt;
    }

    // Queues `data`, which the send window has room for.
    void put(std::span<const std::uint8_t> data, const SharedBytes& shared) {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (shared) {
            s.send->write_shared(shared, data);
        } else {
            // The caller's bytes need not outlive the call, so they are copied into a buffer from
            // the connection's pool.
            Bytes copy = conn.send_pool().take(data.size());
            copy.assign(data.begin(), data.end());
            s.send->write(std::move(copy));
        }
        // Copied and shared bytes are both counted, since the window checks in queue() and
        // try_write_shared() depend on this total.
        conn.add_unacked(data.size());
        conn.mark_sendable(s.id);
        conn.schedule_flush();
    }

    // Keeps the ConnectionHandle alive. Its destructor closes the connection, so a stream still in
    // use holds the connection open after the application drops its own handle.
    std::shared_ptr<ConnectionHandle> owner_;
    std::shared_ptr<StreamState> state_;
};

// Reads do not wait: an empty optional means nothing is available yet, and the caller can wait on
// read_watch() before trying again.
class RecvStreamImpl final : public RecvStream {
  public:
    RecvStreamImpl(std::shared_ptr<ConnectionHandle> owner, std::shared_ptr<StreamState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    ~RecvStreamImpl() override {
        // Must come before release_recv(), so that the last consumed bytes are reported while the
        // receive side is still held.
        end_landing();
        owner_->conn().release_recv(*state_);
    }

    std::int64_t id() const override { return state_->id; }

    // Each read takes what it returns in one synchronous step: a read cancelled while waiting takes nothing.
    std::optional<StreamResult<Bytes>> try_read(std::size_t max) override { return take(state_->recv.read(max)); }
    std::optional<StreamResult<std::vector<Bytes>>> try_read_chunks(std::size_t max_chunks) override {
        return take(state_->recv.read_chunks(max_chunks));
    }
    std::optional<StreamResult<std::size_t>> try_read_append(std::vector<std::uint8_t>& out,
                                                             std::size_t limit) override {
        return take(state_->recv.read_append(out, limit));
    }
    void end_landing() override { owner_->conn().consumed(*state_, state_->recv.end_landing()); }
    rt::WatchPoint read_watch() override { return state_->readable.watch(); }
    // The watched `readable` lives in the stream state, so a waiter holding this pointer keeps it
    // valid after the stream object is gone.
    std::shared_ptr<void> waits_owner() override { return state_; }

    void stop(std::uint64_t code) override {
        auto& conn = owner_->conn();
        auto& s = *state_;
        if (conn.phase() == ConnPhase::Closed) return;
        auto dropped = s.recv.stop_reading();
        if (!dropped) return;  // the stream had ended or reading had stopped already
        // Dropped bytes will not be read, so their credit goes back to the connection's flow
        // control window here. Otherwise each stopped stream would shrink what the peer may send
        // on the others.
        if (*dropped) ngtcp2_conn_extend_max_offset(conn.conn(), *dropped);
        // Asks the peer to stop sending, with the application's code. A stream that is already
        // closed only gets its connection credit returned.
        if (!s.closed) ngtcp2_conn_shutdown_stream_read(conn.conn(), 0, s.id, code);
        conn.schedule_flush();
    }

  private:
    // Turns a receive result into the try form: an error, data, or nothing yet. Taking data also
    // reports `consumed` to the connection, a count kept apart from the data itself.
    template <class T>
    std::optional<StreamResult<T>> take(StreamResult<std::optional<Taken<T>>> taken) {
        auto& conn = owner_->conn();
        if (!taken) return StreamResult<T>(std::unexpected(taken.error()));
        if (*taken) {
            conn.consumed(*state_, (*taken)->consumed);
            return StreamResult<T>(std::move((*taken)->data));
        }
        // Tested only after the buffer came up empty, so data that arrived before the connection
        // closed can still be read.
        if (conn.phase() == ConnPhase::Closed) return StreamResult<T>(std::unexpected(lost(conn)));
        return std::nullopt;
    }

    std::shared_ptr<ConnectionHandle> owner_;
    std::shared_ptr<StreamState> state_;
};

}  // namespace

// Runs once the application and all streams have let go of the handle, and closes with code 0 and
// no reason unless the connection has already ended.
ConnectionHandle::~ConnectionHandle() {
    if (conn_->phase() != ConnPhase::Closed) conn_->close_locally(0, {}, CloseKind::LocallyClosed);
}

PeerId ConnectionHandle::remote_identity() const {
    // Before a peer is verified this is a default PeerId, not an error.
    return conn_->verified_peer.value_or(PeerId{});
}

std::optional<Bytes> ConnectionHandle::alpn() const {
    return alpn_;
}

// Waits until a stream can be opened or opening fails. The handle must stay alive throughout,
// since open_bi() and open_uni() call shared_from_this() after the wait.
Task<ConnResult<std::shared_ptr<StreamState>>> ConnectionHandle::open(bool bidi) {
    using Outcome = ConnResult<std::shared_ptr<StreamState>>;
    auto conn = conn_;
    auto ready = [&]() -> std::optional<Outcome> {
        bool blocked = false;
        auto s = conn->try_open(bidi, blocked);
        // A successful result with `blocked` set carries no usable stream, so it must not be
        // passed on. An error falls through and ends the wait.
        if (s && blocked) return std::nullopt;  // no stream credit yet
        return s;
    };
    co_return co_await wait_on(conn->changed(), ready);
}

Task<ConnResult<BiStream>> ConnectionHandle::open_bi() {
    auto s = co_await open(true);
    if (!s) co_return std::unexpected(s.error());
    auto me = shared_from_this();
    // Both halves share one stream state and one handle, and each releases only its own direction
    // when destroyed.
    co_return BiStream{std::make_unique<SendStreamImpl>(me, *s), std::make_unique<RecvStreamImpl>(me, *s)};
}

Task<ConnResult<std::unique_ptr<SendStream>>> ConnectionHandle::open_uni() {
    auto s = co_await open(false);
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<SendStreamImpl>(shared_from_this(), *s);
}

std::optional<ConnResult<std::unique_ptr<SendStream>>> ConnectionHandle::try_open_uni() {
    using Outcome = ConnResult<std::unique_ptr<SendStream>>;
    bool blocked = false;
    auto s = conn_->try_open(false, blocked);
    if (!s) return Outcome(std::unexpected(s.error()));
    if (blocked) return std::nullopt;  // no stream credit yet
    return Outcome(std::make_unique<SendStreamImpl>(shared_from_this(), *s));
}

std::optional<ConnResult<std::shared_ptr<StreamState>>> ConnectionHandle::take_accepted(bool bidi) {
    using Outcome = ConnResult<std::shared_ptr<StreamState>>;
    // Streams already waiting are handed out before the close is reported. Reading the error below
    // relies on a closed connection having one recorded.
    if (auto s = conn_->take_accepted(bidi)) return Outcome(*s);
    if (conn_->phase() == ConnPhase::Closed) return Outcome(std::unexpected(*conn_->error()));
    return std::nullopt;
}

std::optional<ConnResult<BiStream>> ConnectionHandle::try_accept_bi() {
    auto s = take_accepted(true);
    // There are two layers to unwrap: an empty optional means no stream is waiting, and an error
    // inside it means the connection has ended.
    if (!s) return std::nullopt;
    if (!*s) return ConnResult<BiStream>(std::unexpected(s->error()));
    auto me = shared_from_this();
    return ConnResult<BiStream>(
        BiStream{std::make_unique<SendStreamImpl>(me, **s), std::make_unique<RecvStreamImpl>(me, **s)});
}

std::optional<ConnResult<std::unique_ptr<RecvStream>>> ConnectionHandle::try_accept_uni() {
    using Outcome = ConnResult<std::unique_ptr<RecvStream>>;
    auto s = take_accepted(false);
    if (!s) return std::nullopt;
    if (!*s) return Outcome(std::unexpected(s->error()));
    return Outcome(std::make_unique<RecvStreamImpl>(shared_from_this(), **s));
}

rt::WatchPoint ConnectionHandle::accept_bi_watch() {
    return conn_->accept_ready(true).watch();
}
rt::WatchPoint ConnectionHandle::accept_uni_watch() {
    return conn_->accept_ready(false).watch();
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

std::optional<ConnResult<Bytes>> ConnectionHandle::try_recv_datagram() {
    // Queued datagrams are delivered before the close is reported, as with accepted streams.
    if (auto d = conn_->take_datagram()) return ConnResult<Bytes>(std::move(*d));
    if (conn_->phase() == ConnPhase::Closed) return ConnResult<Bytes>(std::unexpected(*conn_->error()));
    return std::nullopt;
}
rt::WatchPoint ConnectionHandle::datagram_watch() {
    return conn_->datagram_ready().watch();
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

// Completes on the first path change after the task starts running, or when the connection closes.
// It does not say which, so the caller should look at paths() and error().
Task<void> ConnectionHandle::path_changed() {
    auto conn = conn_;
    auto version = conn->path_version();
    auto ready = [&]() -> std::optional<bool> {
        // changed() also fires for other events, so the version is compared: a wake with version 3
        // still at 3 goes back to waiting, and 4 ends it.
        if (conn->path_version() != version || conn->phase() == ConnPhase::Closed) return true;
        return std::nullopt;
    };
    co_await wait_on(conn->changed(), ready);
}

ConnectingImpl::~ConnectingImpl() {
    // Once established() has succeeded, the ConnectionHandle it returned is responsible for
    // closing.
    if (done_) return;
    // A handshake that completed while nobody waited on it leaves a connection nobody holds: it is closed
    // as its last handle would close it, or the peer, which counts itself connected, would keep it alive.
    if (conn_->phase() == ConnPhase::Established) {
        conn_->close_locally(0, {}, CloseKind::LocallyClosed);
    } else if (conn_->phase() == ConnPhase::Handshaking) {
        conn_->abandon();
    }
}

Task<ConnResult<std::shared_ptr<Connection>>> ConnectingImpl::established() {
    auto conn = conn_;
    auto ready = [&]() -> std::optional<bool> {
        // Leaving the handshake covers both success and failure, which are told apart after the
        // wait.
        if (conn->phase() != ConnPhase::Handshaking) return true;
        return std::nullopt;
    };
    co_await wait_on(conn->changed(), ready);
    if (conn_->phase() == ConnPhase::Closed) co_return std::unexpected(*conn_->error());
    // Set only after the wait has succeeded, so a cancelled or failed wait leaves the cleanup to
    // the destructor.
    done_ = true;
    std::optional<Bytes> alpn;
    gnutls_datum_t selected{};
    // GnuTLS returns 0 when a protocol was negotiated, and the datum points into the session's
    // memory, so the bytes are copied. With no protocol, `alpn` stays empty and the connection is
    // still returned.
    if (gnutls_alpn_get_selected_protocol(
            static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn_->conn())), &selected) ==
            0 &&
        selected.size > 0)
        alpn = Bytes(selected.data, selected.data + selected.size);
    co_return std::shared_ptr<Connection>(std::make_shared<ConnectionHandle>(conn_, std::move(alpn)));
}

}  // namespace qm::p2p::detail
