/*
 * Accepts TCP connections and takes each through TLS, the HTTP upgrade and a signed login before
 * passing its frames to one shared forwarder, and answers STUN requests on UDP beside that. Each
 * connection has a reading coroutine, a watchdog and, after login, a writer; a forwarded packet
 * waits in the forwarder until the receiver's writer is woken to take it. The server and its
 * sessions own each other, so a session has to end by removing itself from the map. Nothing is
 * locked, which holds only while everything runs on one thread.
 */
#include "p2p/relay_server.hpp"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/relay/auth.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "p2p/relay/stun.hpp"
#include "p2p/relay/upgrade.hpp"
#include "proto/random.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "p2p/relay_timing.hpp"
#include "rt/timer.hpp"

namespace qm::p2p {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using relay::ClientId;

// Size of a session's one read buffer, which serves first the upgrade request and then the frames.
constexpr std::size_t kReadChunk = 16 * 1024;
// The limit handed to take_output for each write.
constexpr std::size_t kWriteChunk = 64 * 1024;

class Server;

// One connection from accept to end. Its coroutines hold shared pointers to it, because the
// server's map drops its own when run() finishes.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server> server, ClientId id, std::unique_ptr<TlsStream> stream, tcp::endpoint remote)
        : server_(std::move(server)), id_(id), stream_(std::move(stream)), remote_(remote) {}

    awaitable<void> run();
    // Only shuts the stream; run() then leaves its loop and does the cleanup, so a session's state
    // is released in one place.
    void close() { stream_->close(); }
    void wake_writer() { writer_wake_.notify_one(); }
    ClientId id() const { return id_; }

private:
    awaitable<bool> upgrade(relay::FrameReader& reader);
    awaitable<bool> login(relay::FrameReader& reader);
    awaitable<std::optional<relay::Frame>> next_frame(relay::FrameReader& reader);
    awaitable<void> write_loop();
    awaitable<void> watchdog();
    awaitable<bool> send_frame(const relay::Frame& frame);

    std::shared_ptr<Server> server_;
    ClientId id_;
    std::unique_ptr<TlsStream> stream_;
    tcp::endpoint remote_;
    // Empty until the login is verified and admitted, so earlier events carry the address alone.
    std::optional<proto::PeerId> key_;
    // Notified when output is queued for this client, and once more at the end so that the writer
    // sees done_.
    rt::Notify writer_wake_;
    // Cuts the watchdog's sleep short when the session ends.
    rt::Event ended_;
    bool logged_in_{false};
    bool done_{false};
    bool timed_out_{false};
    // Moves on whole frames, not on bytes: a client that trickles part of a frame still counts as
    // idle.
    rt::Instant last_frame_{};
    std::vector<std::uint8_t> read_buffer_ = std::vector<std::uint8_t>(kReadChunk);
    // Goes out with the Disconnected event; stays empty when the client merely closed or timed
    // out.
    std::string detail_;
};

// The accept and STUN loops each hold a shared pointer to the server, so dropping the one start()
// returned does not stop it; close() does.
class Server final : public RelayServer, public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor executor, RelayServerOptions options, EventSink events,
           std::shared_ptr<X509Credentials> credentials)
        : executor_(executor),
          options_(std::move(options)),
          events_(std::move(events)),
          credentials_(std::move(credentials)),
          acceptor_(executor),
          stun_socket_(executor),
          forwarder_(options_.limits),
          clock_(rt::clock_for(executor)) {}

    // Each step runs only if the one before left no error. A STUN address that cannot be bound
    // fails the whole start, even with the TCP listener already open.
    std::expected<void, RelayServerError> bind() {
        asio::error_code ec;
        acceptor_.open(options_.listen.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(options_.listen, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(RelayServerError::Bind);
        if (options_.stun) {
            stun_socket_.open(options_.stun->protocol(), ec);
            if (!ec) stun_socket_.bind(*options_.stun, ec);
            if (ec) return std::unexpected(RelayServerError::Bind);
        }
        return {};
    }

    // Kept out of the constructor because shared_from_this() needs a shared pointer that already
    // owns the object.
    void start_loops() {
        asio::co_spawn(executor_, accept_loop(shared_from_this()), asio::detached);
        if (stun_socket_.is_open()) asio::co_spawn(executor_, stun_loop(shared_from_this()), asio::detached);
    }

    // After close() the query fails and this is a default endpoint rather than an exception.
    tcp::endpoint local_endpoint() const override {
        asio::error_code ec;
        return acceptor_.local_endpoint(ec);
    }
    std::optional<udp::endpoint> stun_endpoint() const override {
        if (!stun_socket_.is_open()) return std::nullopt;
        asio::error_code ec;
        return stun_socket_.local_endpoint(ec);
    }
    RelayServerStats stats() const override {
        return {sessions_.size(), forwarder_.clients(), forwarder_.counters(), stun_answers_};
    }
    void close() override {
        // Set before the sockets close, so that a loop woken by the failed operation finds it and
        // returns instead of retrying.
        closed_ = true;
        asio::error_code ec;
        acceptor_.close(ec);
        stun_socket_.close(ec);
        // Iterates over a copy: a session that ends erases itself from sessions_, and the copy
        // also keeps each one alive through the loop.
        auto sessions = sessions_;
        for (auto& [id, session] : sessions) session->close();
    }

    void report(RelayEventKind kind, const tcp::endpoint& remote, const std::optional<proto::PeerId>& key,
                std::string detail = {}) {
        // The sink runs inline in the reporting coroutine, so a slow one holds up every
        // connection.
        if (events_) events_(RelayEvent{kind, remote, key, std::move(detail)});
    }

    const RelayServerOptions& options() const { return options_; }
    relay::Forwarder& forwarder() { return forwarder_; }
    rt::Instant now() const { return clock_->now(); }
    relay::TokenBucket::Time bucket_time() const { return now().time_since_epoch(); }

    // An id whose session has gone is simply not found, here and in close_session, so callers may
    // hold on to ids.
    void wake(ClientId id) {
        if (auto it = sessions_.find(id); it != sessions_.end()) it->second->wake_writer();
    }
    void close_session(ClientId id) {
        if (auto it = sessions_.find(id); it != sessions_.end()) it->second->close();
    }
    // Last step of Session::run(). It goes by connection id and not by key, so the end of a
    // replaced session names only its own connection to the forwarder.
    void forget(ClientId id) {
        forwarder_.logout(id);
        sessions_.erase(id);
    }

private:
    static awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (!self->closed_) {
            asio::error_code ec;
            tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (self->closed_ || ec == asio::error::operation_aborted) co_return;
                // Out of descriptors and the like: wait a little rather than spin.
                co_await rt::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            tcp::endpoint remote = socket.remote_endpoint(ec);
            // Counts connections still in the handshake or login too, so unfinished logins use up
            // the same limit as clients.
            if (self->sessions_.size() >= self->options_.max_connections) {
                self->report(RelayEventKind::ConnectionLimit, remote, std::nullopt);
                continue;  // the socket closes as it goes out of scope
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto stream = TlsStream::make(std::move(socket), self->credentials_, std::nullopt);
            if (!stream) continue;
            // Ids count up from 1, so a late wake or close for an ended session does not reach a
            // newer one.
            ClientId id = ++self->next_id_;
            auto session = std::make_shared<Session>(self, id, std::move(*stream), remote);
            // Entered in the map before run() is spawned, since run() ends by erasing this entry.
            self->sessions_.emplace(id, session);
            asio::co_spawn(self->executor_, session->run(), asio::detached);
        }
    }

    static awaitable<void> stun_loop(std::shared_ptr<Server> self) {
        std::vector<std::uint8_t> buffer(1500);
        while (!self->closed_) {
            udp::endpoint from;
            asio::error_code ec;
            std::size_t n = co_await self->stun_socket_.async_receive_from(
                asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (self->closed_ || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            auto id = stun::decode_binding_request(std::span(buffer.data(), n));
            if (!id) continue;  // not a binding request: no answer, so nothing can be reflected at a third party
            auto answer = stun::encode_binding_response(*id, from);
            self->stun_socket_.send_to(asio::buffer(answer), from, 0, ec);
            // Counts only answers the socket took.
            if (!ec) ++self->stun_answers_;
        }
    }

    asio::any_io_executor executor_;
    RelayServerOptions options_;
    EventSink events_;
    std::shared_ptr<X509Credentials> credentials_;
    tcp::acceptor acceptor_;
    udp::socket stun_socket_;
    relay::Forwarder forwarder_;
    std::shared_ptr<rt::Clock> clock_;
    std::map<ClientId, std::shared_ptr<Session>> sessions_;
    ClientId next_id_{0};
    std::uint64_t stun_answers_{0};
    bool closed_{false};
};

// Drives the session: handshake, upgrade and login in order, each only if the last succeeded, then
// the frame loop. Every way out reaches the cleanup at the bottom, so a failed step must fall
// through rather than return.
awaitable<void> Session::run() {
    auto self = shared_from_this();
    // Idle time counts from here until the first frame after login; the login frame itself does
    // not move it.
    last_frame_ = server_->now();
    // Started before the handshake, so that login_timeout covers TLS, upgrade and login together.
    asio::co_spawn(co_await asio::this_coro::executor, watchdog(), asio::detached);
    relay::FrameReader reader;
    bool ok = (co_await stream_->handshake()).has_value();
    if (ok) ok = co_await upgrade(reader);
    if (ok) ok = co_await login(reader);
    if (ok) {
        // Started only after login() has sent its last frame directly, so two coroutines do not
        // write to the stream at once.
        asio::co_spawn(co_await asio::this_coro::executor, write_loop(), asio::detached);
        for (;;) {
            auto frame = co_await next_frame(reader);
            if (!frame) break;
            last_frame_ = server_->now();
            if (auto* send = std::get_if<relay::SendPacket>(&*frame)) {
                auto outcome = server_->forwarder().forward(id_, *send, server_->bucket_time());
                if (outcome == relay::ForwardOutcome::Forwarded) {
                    // The packet sits in the receiver's queue, so it is the receiver's writer that
                    // has to wake. The sender never waits for a slow receiver.
                    if (auto to = server_->forwarder().holder_of(send->destination)) server_->wake(*to);
                } else if (outcome == relay::ForwardOutcome::UnknownTold) {
                    // Here the output is a notice to the sender, so this session's own writer is
                    // woken.
                    wake_writer();
                }
            } else if (auto* ping = std::get_if<relay::Ping>(&*frame)) {
                // Queued rather than written here, because the writer may be in the middle of a
                // write.
                server_->forwarder().queue_frame(id_, relay::Pong{ping->nonce});
                wake_writer();
            } else if (std::holds_alternative<relay::Pong>(*frame)) {
                // An answer to nothing we asked; harmless.
            } else {
                detail_ = "a frame only the relay sends";
                server_->report(RelayEventKind::ProtocolError, remote_, key_, detail_);
                break;
            }
        }
    }
    // Set before the writer and watchdog are woken below, as both test it to decide whether to
    // stop.
    done_ = true;
    // A logged-in client that went silent gives two events, TimedOut and then Disconnected; one
    // that never logged in gives only TimedOut.
    if (timed_out_) server_->report(RelayEventKind::TimedOut, remote_, key_);
    if (logged_in_) server_->report(RelayEventKind::Disconnected, remote_, key_, detail_);
    stream_->close();
    ended_.set();
    writer_wake_.notify_one();
    // Drops the map's reference to this session; `self` keeps it alive until the coroutine
    // returns.
    server_->forget(id_);
}

// Hands out frames already buffered before it reads again, since one read may bring several. Empty
// means the session is over: a malformed frame is reported here, an ended stream is not.
awaitable<std::optional<relay::Frame>> Session::next_frame(relay::FrameReader& reader) {
    for (;;) {
        auto frame = reader.next();
        if (!frame) {
            detail_ = proto::describe(frame.error());
            server_->report(RelayEventKind::ProtocolError, remote_, key_, detail_);
            co_return std::nullopt;
        }
        if (*frame) co_return std::move(*frame);
        // Reads no more than the reader has room for, so the push below fits.
        auto n = co_await stream_->read_some(std::span(read_buffer_).first(std::min(read_buffer_.size(), reader.room())));
        if (!n || *n == 0) co_return std::nullopt;
        reader.push(std::span(read_buffer_).first(*n));
    }
}

// Collects the request head across as many reads as it takes. True leaves the reader holding
// whatever followed the head; a refused request is still answered before the false.
awaitable<bool> Session::upgrade(relay::FrameReader& reader) {
    std::string head;
    for (;;) {
        if (auto size = relay::http_head_size(head)) {
            auto verdict = relay::judge_upgrade_request(std::string_view(head).substr(0, *size));
            auto answer = relay::upgrade_response(verdict);
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
            if (!co_await stream_->write_all(bytes)) co_return false;
            if (verdict != relay::UpgradeVerdict::Upgrade) co_return false;
            // Bytes a client sent right after its request are its first frames.
            std::string_view rest = std::string_view(head).substr(*size);
            reader.push(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
            co_return true;
        }
        if (head.size() >= relay::kMaxHeaderBytes) {
            auto answer = relay::upgrade_response(relay::UpgradeVerdict::BadRequest);
            (void)co_await stream_->write_all(
                std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
            co_return false;
        }
        // Never more than the header limit, so a client cannot make the head grow past it.
        std::size_t room = relay::kMaxHeaderBytes - head.size();
        auto n = co_await stream_->read_some(std::span(read_buffer_).first(std::min(room, read_buffer_.size())));
        if (!n || *n == 0) co_return false;
        head.append(reinterpret_cast<const char*>(read_buffer_.data()), *n);
    }
}

// Writes straight to the stream, past the forwarder's queue. That is sound only during login,
// before write_loop() exists.
awaitable<bool> Session::send_frame(const relay::Frame& frame) {
    std::vector<std::uint8_t> bytes;
    if (!relay::encode_frame(frame, bytes)) co_return false;
    co_return (co_await stream_->write_all(bytes)).has_value();
}

// Sends a fresh challenge, checks the signed answer and only then registers the key with the
// forwarder. The order matters: registering may displace an earlier session, which an unproven key
// must not do.
awaitable<bool> Session::login(relay::FrameReader& reader) {
    relay::ServerHello hello;
    // Without random bytes the challenge would be predictable and an old signature could be
    // replayed, so the login fails instead.
    if (!proto::system_random().fill(hello.challenge)) co_return false;
    if (!co_await send_frame(hello)) co_return false;
    auto frame = co_await next_frame(reader);
    if (!frame) co_return false;
    auto refuse = [&](relay::RefuseReason reason, const char* why) -> awaitable<bool> {
        server_->report(RelayEventKind::LoginRefused, remote_, std::nullopt, why);
        (void)co_await send_frame(relay::AuthRefused{reason});
        co_return false;
    };
    auto* auth = std::get_if<relay::ClientAuth>(&*frame);
    if (!auth) co_return co_await refuse(relay::RefuseReason::ProtocolError, "a frame other than the login");
    // The signature is checked against this host name and this challenge, so one made for another
    // relay or an earlier connection does not pass.
    auto verified = relay::verify_relay_login(*auth, server_->options().host_name, hello.challenge);
    if (!verified) {
        if (verified.error().kind == proto::ErrorKind::InvalidPublicKey)
            co_return co_await refuse(relay::RefuseReason::InvalidKey, "not an Ed25519 key");
        co_return co_await refuse(relay::RefuseReason::BadSignature, "the signature does not verify");
    }
    auto result = server_->forwarder().login(id_, auth->key, server_->bucket_time());
    // Refused before key_ and logged_in_ are set, so no Disconnected event follows.
    if (result.outcome == relay::LoginOutcome::Full)
        co_return co_await refuse(relay::RefuseReason::ServerBusy, "the relay holds as many clients as it takes");
    key_ = auth->key;
    logged_in_ = true;
    if (result.replaced) {
        server_->report(RelayEventKind::Replaced, remote_, key_);
        // The earlier session only has its stream closed here; it cleans up in its own run(),
        // after the new one is registered.
        server_->close_session(*result.replaced);
    }
    server_->report(RelayEventKind::LoggedIn, remote_, key_);
    // If this write fails the session still counts as logged in, so run() reports Disconnected and
    // logs it out.
    co_return co_await send_frame(relay::AuthAccepted{});
}

// The only writer after login. One wake may stand for many queued frames, so it drains the queue
// before waiting again.
awaitable<void> Session::write_loop() {
    auto self = shared_from_this();
    while (!done_) {
        co_await writer_wake_.notified();
        while (!done_ && server_->forwarder().has_output(id_)) {
            auto chunk = server_->forwarder().take_output(id_, kWriteChunk);
            if (!co_await stream_->write_all(chunk)) {
                // Closing the stream ends the pending read too, so run() notices the failure and
                // cleans up.
                stream_->close();
                co_return;
            }
        }
    }
}

// Enforces the login deadline first, then the idle limit. It only closes the stream and sets
// timed_out_; run() reports the event.
awaitable<void> Session::watchdog() {
    auto self = shared_from_this();
    const auto& options = server_->options();
    if (!co_await sleep_unless(ended_, options.login_timeout) || done_) co_return;
    if (!logged_in_) {
        timed_out_ = true;
        stream_->close();
        co_return;
    }
    // Logged in: closed once no frame came for the idle time, checked at a quarter of it.
    for (;;) {
        // With the default 60 s the check runs every 15 s, so a silent client is closed between 60
        // and about 75 s after its last frame.
        if (!co_await sleep_unless(ended_, options.idle_timeout / 4) || done_) co_return;
        if (server_->now() - last_frame_ >= options.idle_timeout) {
            timed_out_ = true;
            stream_->close();
            co_return;
        }
    }
}

}  // namespace

const char* relay_server_error_text(RelayServerError error) noexcept {
    switch (error) {
        case RelayServerError::Credentials: return "the relay's certificate or key could not be loaded";
        case RelayServerError::Bind: return "the relay's address could not be bound";
        case RelayServerError::Options: return "a relay option is out of range";
    }
    return "unknown relay server error";
}

std::expected<std::shared_ptr<RelayServer>, RelayServerError> RelayServer::start(asio::any_io_executor executor,
                                                                                 RelayServerOptions options,
                                                                                 EventSink events) {
    // Checked before any file or socket is touched. A zero login timeout, for one, would close
    // each connection before it could log in.
    if (options.host_name.empty() || options.host_name.size() > relay::kMaxHostName ||
        options.max_connections == 0 || options.limits.queue_bytes == 0 || options.login_timeout.count() <= 0 ||
        options.idle_timeout.count() <= 0)
        return std::unexpected(RelayServerError::Options);
    auto credentials = X509Credentials::server(options.certificate_chain, options.private_key);
    if (!credentials) return std::unexpected(RelayServerError::Credentials);
    auto server = std::make_shared<Server>(executor, std::move(options), std::move(events), std::move(*credentials));
    if (auto bound = server->bind(); !bound) return std::unexpected(bound.error());
    server->start_loops();
    return server;
}

}  // namespace qm::p2p
