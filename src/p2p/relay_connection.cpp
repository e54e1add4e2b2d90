/*
 * Opens a connection to a relay and then carries packets over it. connect() goes through dialing,
 * TLS handshake, HTTP upgrade and signed login in that order, and then starts three coroutines on
 * the shared Core: read_loop fills the incoming queue, write_loop empties the outgoing one, and
 * keepalive sends pings and detects silence. send() and receive() touch just the queues, not the
 * stream. Every ending goes through Core::end, which records the first reason and wakes whoever
 * waits. The state has no locks, so all of this relies on the executor running its handlers one at
 * a time.
 */
#include "p2p/relay_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/relay/auth.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "p2p/relay/upgrade.hpp"
#include "p2p/tls_stream.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "p2p/relay_timing.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/timer.hpp"

#include <deque>

namespace qm::p2p {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using Failed = std::unexpected<RelayFailure>;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

// Closes what it guards when its time runs out before disarm(); `fired()` tells which way it went.
class StepGuard {
public:
    StepGuard(const asio::any_io_executor& executor, std::chrono::milliseconds limit, std::function<void()> on_expiry)
        : state_(std::make_shared<State>()) {
        state_->on_expiry = std::move(on_expiry);
        // The lambda captures nothing and takes its state as parameters, because a coroutine
        // copies its parameters into its own frame, while captures would die with the lambda
        // object.
        asio::co_spawn(
            executor,
            [](std::shared_ptr<State> state, std::chrono::milliseconds limit) -> awaitable<void> {
                // `armed` is tested again after the sleep, since disarm() may run between the
                // timer's end and this coroutine's resumption. Without the test, on_expiry could
                // touch a socket or stream that is already gone.
                if (co_await sleep_unless(state->disarmed, limit) && state->armed) {
                    state->fired = true;
                    state->on_expiry();
                }
            }(state_, limit),
            asio::detached);
    }
    ~StepGuard() { disarm(); }
    void disarm() {
        state_->armed = false;
        state_->disarmed.set();
    }
    bool fired() const { return state_->fired; }

private:
    // Shared by the guard and its timer coroutine, as the coroutine may still be waiting to resume
    // when the guard is destroyed.
    struct State {
        bool armed{true};
        bool fired{false};
        rt::Event disarmed;
        std::function<void()> on_expiry;
    };
    std::shared_ptr<State> state_;
};

// Reads one frame during the login, with bytes left over kept in `reader`.
awaitable<std::expected<relay::Frame, RelayFailure>> read_frame(TlsStream& stream, relay::FrameReader& reader,
                                                                 std::vector<std::uint8_t>& buffer) {
    // Asks the reader first, because an earlier read may already have brought the whole frame;
    // waiting on the stream then could wait for bytes that do not come. Each read is capped at
    // what the reader has room for.
    for (;;) {
        auto frame = reader.next();
        if (!frame) co_return Failed(RelayFailure::Protocol);
        if (*frame) co_return std::move(**frame);
        auto n = co_await stream.read_some(std::span(buffer).first(std::min(buffer.size(), reader.room())));
        if (!n || *n == 0) co_return Failed(RelayFailure::Closed);
        reader.push(std::span(buffer).first(*n));
    }
}

awaitable<std::expected<void, RelayFailure>> write_frame(TlsStream& stream, const relay::Frame& frame) {
    std::vector<std::uint8_t> bytes;
    if (!relay::encode_frame(frame, bytes)) co_return Failed(RelayFailure::Protocol);
    if (!co_await stream.write_all(bytes)) co_return Failed(RelayFailure::Closed);
    co_return std::expected<void, RelayFailure>{};
}

awaitable<std::optional<tcp::socket>> dial(const asio::any_io_executor& executor, const RelayDialOptions& options) {
    // Each address gets the full step_timeout: with 10 s, three silent addresses take about 30 s.
    for (const auto& address : options.addresses) {
        tcp::socket socket(executor);
        // Declared after the socket, so it is destroyed and disarmed before the socket its
        // callback refers to.
        StepGuard guard(executor, options.step_timeout, [&socket] {
            asio::error_code ignored;
            socket.cancel(ignored);
            socket.close(ignored);
        });
        asio::error_code ec;
        co_await socket.async_connect(tcp::endpoint(address, options.port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        guard.disarm();
        // is_open() matters besides `ec`: the guard may close the socket just after the connect
        // succeeded but before this coroutine resumes.
        if (!ec && socket.is_open()) {
            // Turns off Nagle's delay so that small frames leave at once. A failure lands in `ec`
            // and does not cost the connection.
            socket.set_option(tcp::no_delay(true), ec);
            co_return std::move(socket);
        }
    }
    co_return std::nullopt;
}

}  // namespace

struct RelayConnection::Core : std::enable_shared_from_this<RelayConnection::Core> {
    Core(std::unique_ptr<TlsStream> stream, RelayDialOptions options)
        : stream(std::move(stream)), options(std::move(options)) {}

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> keepalive();
    void end(RelayFailure why);
    // Applies no limit itself: send() checks the queue's size beforehand, while pings and pongs go
    // in regardless.
    void queue(std::vector<std::uint8_t> frame) {
        outgoing_bytes += frame.size();
        outgoing.push_back(std::move(frame));
        writer_wake.notify_one();
    }

    std::unique_ptr<TlsStream> stream;
    relay::FrameReader reader;
    RelayDialOptions options;
    std::deque<std::vector<std::uint8_t>> outgoing;
    // Bytes still waiting in `outgoing`; a batch that write_loop has taken out no longer counts,
    // even while it is being written.
    std::size_t outgoing_bytes{0};
    std::deque<RelayedPacket> incoming;
    std::vector<proto::PeerId> unknown;
    rt::Notify writer_wake;
    rt::Notify reader_wake;
    rt::Event ended;
    // Empty while the connection is up. Once set it keeps its first value, and the loops, send()
    // and receive() take it as the sign to stop.
    std::optional<RelayFailure> failure;
    std::shared_ptr<rt::Clock> clock;
    rt::Instant last_heard{};
    rt::Instant last_sent{};
    std::uint64_t ping_nonce{0};
};

const char* relay_failure_text(RelayFailure failure) noexcept {
    switch (failure) {
        case RelayFailure::Resolve: return "the relay's host name gave no address";
        case RelayFailure::Connect: return "no connection to the relay";
        case RelayFailure::Tls: return "the relay's TLS handshake failed";
        case RelayFailure::Upgrade: return "the server did not switch to the relay protocol";
        case RelayFailure::LoginRefused: return "the relay refused the login";
        case RelayFailure::Protocol: return "the relay broke the protocol";
        case RelayFailure::TimedOut: return "the relay did not answer in time";
        case RelayFailure::Closed: return "the relay connection closed";
        case RelayFailure::Credentials: return "the CA file for relays could not be loaded";
    }
    return "unknown relay failure";
}

awaitable<std::expected<std::unique_ptr<RelayConnection>, RelayFailure>> RelayConnection::connect(
    RelayDialOptions options, std::shared_ptr<const proto::Signer> signer) {
    auto executor = co_await asio::this_coro::executor;
    if (options.addresses.empty()) co_return Failed(RelayFailure::Resolve);
    if (options.host.size() > relay::kMaxHostName) co_return Failed(RelayFailure::Resolve);
    // Loaded before dialing, so an unusable CA file fails without any network traffic.
    auto credentials = X509Credentials::client(options.ca_file);
    if (!credentials) co_return Failed(RelayFailure::Credentials);
    auto socket = co_await dial(executor, options);
    if (!socket) co_return Failed(RelayFailure::Connect);
    auto made = TlsStream::make(std::move(*socket), *credentials, options.host);
    if (!made) co_return Failed(RelayFailure::Tls);
    auto core = std::make_shared<Core>(std::move(*made), options);
    // Both `raw` and `reader` point into `core`, which this coroutine's frame holds through all
    // the steps.
    TlsStream* raw = core->stream.get();
    relay::FrameReader& reader = core->reader;
    // One limit for each step from here to the login's answer.
    auto step = [&](auto&& body) -> awaitable<std::expected<void, RelayFailure>> {
        // Closing the stream on expiry is what makes the pending read or write give up. The step
        // then fails with some other reason, such as Closed, which fired() lets us replace by
        // TimedOut. Handshake, upgrade and login each have their own limit, so with 10 s and two
        // addresses a whole attempt may take about 50 s: two dials and three steps.
        StepGuard guard(executor, options.step_timeout, [raw] { raw->close(); });
        // `body` refers to a temporary at the call, which lives until that full co_await
        // expression ends; a step must therefore be awaited where it is called.
        auto result = co_await body();
        guard.disarm();
        if (!result && guard.fired()) co_return Failed(RelayFailure::TimedOut);
        co_return result;
    };

    auto handshake = co_await step([&]() -> awaitable<std::expected<void, RelayFailure>> {
        if (!co_await raw->handshake()) co_return Failed(RelayFailure::Tls);
        co_return std::expected<void, RelayFailure>{};
    });
    if (!handshake) co_return Failed(handshake.error());

    std::vector<std::uint8_t> buffer(kReadChunk);
    auto upgraded = co_await step([&]() -> awaitable<std::expected<void, RelayFailure>> {
        auto request = relay::upgrade_request(options.host);
        if (!co_await raw->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())))
            co_return Failed(RelayFailure::Closed);
        std::string head;
        for (;;) {
            // Looked for before the size limit is applied, so a head that ends at exactly
            // kMaxHeaderBytes is still accepted.
            if (auto size = relay::http_head_size(head)) {
                if (!relay::is_upgrade_accepted(std::string_view(head).substr(0, *size)))
                    co_return Failed(RelayFailure::Upgrade);
                // One read can bring the 101 together with the relay's first frames. Those bytes
                // go to the frame reader; dropped, they would leave the login waiting for a hello
                // that had already arrived.
                std::string_view rest = std::string_view(head).substr(*size);
                reader.push(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
                co_return std::expected<void, RelayFailure>{};
            }
            if (head.size() >= relay::kMaxHeaderBytes) co_return Failed(RelayFailure::Upgrade);
            // Keeps the head within 8192 bytes in total: the first read may take 8192, and after
            // 100 bytes the next may take 8092.
            std::size_t room = relay::kMaxHeaderBytes - head.size();
            auto n = co_await raw->read_some(std::span(buffer).first(std::min(room, buffer.size())));
            // A server that hangs up instead of answering counts as refusing the upgrade, not as
            // Closed.
            if (!n || *n == 0) co_return Failed(RelayFailure::Upgrade);
            head.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    });
    if (!upgraded) co_return Failed(upgraded.error());

    auto logged_in = co_await step([&]() -> awaitable<std::expected<void, RelayFailure>> {
        auto hello = co_await read_frame(*raw, reader, buffer);
        if (!hello) co_return Failed(hello.error());
        auto* challenge = std::get_if<relay::ServerHello>(&*hello);
        if (!challenge) co_return Failed(RelayFailure::Protocol);
        // The signature covers the host name dialed as well as the relay's challenge. `challenge`
        // points into `hello`, which has to stay alive until here.
        auto login = relay::sign_relay_login(*signer, options.host, challenge->challenge);
        if (auto sent = co_await write_frame(*raw, login); !sent) co_return Failed(sent.error());
        auto answer = co_await read_frame(*raw, reader, buffer);
        if (!answer) co_return Failed(answer.error());
        if (std::holds_alternative<relay::AuthRefused>(*answer)) co_return Failed(RelayFailure::LoginRefused);
        if (!std::holds_alternative<relay::AuthAccepted>(*answer)) co_return Failed(RelayFailure::Protocol);
        co_return std::expected<void, RelayFailure>{};
    });
    if (!logged_in) co_return Failed(logged_in.error());

    // Frames the relay sent right after accepting stay in the reader, where the read loop goes on.
    core->clock = rt::clock_for(executor);
    // Must be set before the loops start: from a default Instant, keepalive could measure a huge
    // silence and end the connection on its first wake-up.
    core->last_heard = core->last_sent = core->clock->now();
    // Started after the login, which until then had the stream and the reader to itself. Each loop
    // holds the Core, so it outlives the handle until all three have returned.
    asio::co_spawn(executor, core->read_loop(), asio::detached);
    asio::co_spawn(executor, core->write_loop(), asio::detached);
    asio::co_spawn(executor, core->keepalive(), asio::detached);
    co_return std::make_unique<RelayConnection>(std::move(core));
}

RelayConnection::~RelayConnection() { core_->end(RelayFailure::Closed); }

// True means queued, not delivered: a connection that ends later drops what is still waiting.
bool RelayConnection::send(const proto::PeerId& destination, std::span<const std::uint8_t> packet) {
    if (core_->failure) return false;
    std::vector<std::uint8_t> frame;
    if (!relay::encode_frame(relay::SendPacket{destination, packet}, frame)) return false;
    // The min keeps the subtraction from wrapping, since pings and pongs can push the queue past
    // its limit. With a limit of 100 and 120 waiting, the room is 100 - 100 = 0 and the frame is
    // refused.
    if (frame.size() > kSendQueueBytes - std::min(kSendQueueBytes, core_->outgoing_bytes)) return false;
    core_->queue(std::move(frame));
    return true;
}

awaitable<std::expected<RelayedPacket, RelayFailure>> RelayConnection::receive() {
    // A copy of the pointer, so that the Core survives if the handle is destroyed during the wait.
    auto core = core_;
    for (;;) {
        // Queued packets come before the failure, so what arrived ahead of the end is still handed
        // out. Use one receive() at a time: both read_loop and end() wake a single waiter.
        if (!core->incoming.empty()) {
            auto packet = std::move(core->incoming.front());
            core->incoming.pop_front();
            co_return packet;
        }
        if (core->failure) co_return Failed(*core->failure);
        co_await core->reader_wake.notified();
    }
}

// Leaves the list empty, which also makes room again under the cap of 64 in read_loop.
std::vector<proto::PeerId> RelayConnection::take_unknown_peers() { return std::exchange(core_->unknown, {}); }

std::optional<RelayFailure> RelayConnection::failure() const noexcept { return core_->failure; }

void RelayConnection::close() { core_->end(RelayFailure::Closed); }

rt::Event& RelayConnection::end_signal() noexcept { return core_->ended; }

void RelayConnection::Core::end(RelayFailure why) {
    // The first reason wins, so the errors that closing the stream causes in the loops do not
    // replace it. It is set before the wake-ups below, because those who wake look at it to decide
    // whether to stop.
    if (!failure) failure = why;
    stream->close();
    ended.set();
    reader_wake.notify_one();
    writer_wake.notify_one();
}

awaitable<void> RelayConnection::Core::read_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        auto frame = reader.next();
        if (!frame) {
            end(RelayFailure::Protocol);
            co_return;
        }
        if (!*frame) {
            auto n = co_await stream->read_some(std::span(buffer).first(std::min(buffer.size(), reader.room())));
            if (!n || *n == 0) {
                end(failure.value_or(RelayFailure::Closed));
                co_return;
            }
            // Any bytes count as a sign of life, even part of a frame, so a large packet arriving
            // slowly does not look like silence.
            last_heard = clock->now();
            reader.push(std::span(buffer).first(*n));
            continue;
        }
        if (auto* recv = std::get_if<relay::RecvPacket>(&**frame)) {
            // When the receiver falls behind, the newest packet is dropped rather than the reading
            // stopped, so pings are still answered. The bytes are copied, as the queued packet
            // outlives the frame.
            if (incoming.size() < kReceiveQueuePackets) {
                incoming.push_back(RelayedPacket{recv->source, {recv->packet.begin(), recv->packet.end()}});
                reader_wake.notify_one();
            }
        } else if (auto* gone = std::get_if<relay::PeerUnknown>(&**frame)) {
            if (unknown.size() < 64) unknown.push_back(gone->destination);
        } else if (std::holds_alternative<relay::Pong>(**frame)) {
            // Heard: last_heard already moved.
        } else if (auto* ping = std::get_if<relay::Ping>(&**frame)) {
            std::vector<std::uint8_t> pong;
            (void)relay::encode_frame(relay::Pong{ping->nonce}, pong);
            // Echoes the ping's nonce and skips send()'s limit, so a full send queue does not hold
            // back the answer.
            queue(std::move(pong));
        } else {
            // A frame that belongs to the login, such as a second ServerHello, ends the connection
            // here.
            end(RelayFailure::Protocol);
            co_return;
        }
    }
}

awaitable<void> RelayConnection::Core::write_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> batch;
    while (!failure) {
        if (outgoing.empty()) {
            co_await writer_wake.notified();
            continue;
        }
        batch.clear();
        // The first frame is taken whatever its size, so one above kWriteChunk still goes out,
        // alone. Otherwise frames join while they fit in 65536 bytes: of 40000, 20000 and 10000,
        // the first two make a batch of 60000 and the third waits for the next write.
        while (!outgoing.empty() && (batch.empty() || batch.size() + outgoing.front().size() <= kWriteChunk)) {
            auto& frame = outgoing.front();
            batch.insert(batch.end(), frame.begin(), frame.end());
            outgoing_bytes -= frame.size();
            outgoing.pop_front();
        }
        // Marks the start of the write, not the moment a frame was queued; keepalive measures
        // idleness from here.
        last_sent = clock->now();
        if (!co_await stream->write_all(batch)) {
            end(failure.value_or(RelayFailure::Closed));
            co_return;
        }
    }
}

awaitable<void> RelayConnection::Core::keepalive() {
    auto self = shared_from_this();
    const auto interval = options.ping_interval;
    while (!failure) {
        if (!co_await sleep_unless(ended, interval) || failure) co_return;
        auto now = clock->now();
        // Checked once per interval, so the limit is met at the next wake-up. With 15 s and the
        // last bytes heard 1 s in, the check at 45 s sees 44 s and passes, and the one at 60 s
        // ends the connection.
        if (now - last_heard >= 3 * interval) {
            end(RelayFailure::TimedOut);
            co_return;
        }
        // Other traffic stands in for a ping. With 15 s and a write at 1 s, the wake-up at 15 s
        // sees 14 s and skips, and the one at 30 s sends.
        if (now - last_sent >= interval) {
            std::vector<std::uint8_t> ping;
            (void)relay::encode_frame(relay::Ping{++ping_nonce}, ping);
            queue(std::move(ping));
        }
    }
}

}  // namespace qm::p2p
