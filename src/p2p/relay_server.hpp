#pragma once
// The relay server: TLS on TCP, entered by an HTTP/1.1 upgrade, that forwards QUIC packets between logged-in
// clients by key, and a STUN binding service on UDP that tells clients their reflexive address.
//
// Guarantees:
// - A client is forwarded for only after it signed this relay's fresh challenge with the key it claims
//   (relay/auth.hpp); every packet it receives names the verified key of its sender.
// - Each connection must finish TLS, the upgrade and the login within `login_timeout`, and is closed after
//   `idle_timeout` without a frame; at most `max_connections` are open at once, logged in or not.
// - A client that breaks the protocol (a malformed or oversized frame, a frame out of turn) is closed;
//   nothing it sends affects other clients beyond the packets it may send them within its rate.
// - Memory per connection is bounded: one frame being read (relay::kMaxFrameBody + 3), its queue
//   (ForwarderLimits::queue_bytes) and the TLS session.
// - Everything runs on the executor given (one thread); the server never blocks it.
// - Events for the operator name connections by their remote address and logged-in clients by their key;
//   nothing secret is reported.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "p2p/relay/forwarder.hpp"
#include "p2p/tls_stream.hpp"

namespace qm::p2p {

struct RelayServerOptions {
    asio::ip::tcp::endpoint listen;
    std::optional<asio::ip::udp::endpoint> stun;  // none: no binding service
    std::string host_name;                        // the name clients dial, bound into every login
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
    relay::ForwarderLimits limits{};
    std::chrono::milliseconds login_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t max_connections{20'000};
};

enum class RelayEventKind : std::uint8_t {
    LoggedIn,        // key
    Replaced,        // key: an earlier connection with the key was closed
    LoginRefused,    // address, reason
    ProtocolError,   // address (and key when logged in)
    TimedOut,        // address
    Disconnected,    // address (and key when logged in)
    ConnectionLimit, // address: refused before TLS
};

struct RelayEvent {
    RelayEventKind kind{RelayEventKind::Disconnected};
    asio::ip::tcp::endpoint remote;
    std::optional<proto::PeerId> key;
    std::string detail;
};

struct RelayServerStats {
    std::size_t connections{0};
    std::size_t clients{0};
    relay::ForwarderCounters forwarding{};
    std::uint64_t stun_answers{0};
};

enum class RelayServerError : std::uint8_t {
    Credentials = 0,  // the certificate or key could not be loaded
    Bind = 1,         // the TCP or UDP address could not be bound
    Options = 2,      // a host name over 253 bytes, or a zero limit
};

const char* relay_server_error_text(RelayServerError error) noexcept;

class RelayServer {
public:
    using EventSink = std::function<void(const RelayEvent&)>;

    // Binds and starts serving on `executor`. Errors: Credentials, Bind, Options.
    static std::expected<std::shared_ptr<RelayServer>, RelayServerError> start(asio::any_io_executor executor,
                                                                               RelayServerOptions options,
                                                                               EventSink events = {});
    virtual ~RelayServer() = default;

    virtual asio::ip::tcp::endpoint local_endpoint() const = 0;
    virtual std::optional<asio::ip::udp::endpoint> stun_endpoint() const = 0;
    // Must be called on the server's executor.
    virtual RelayServerStats stats() const = 0;
    // Stops listening and closes every connection; on the server's executor.
    virtual void close() = 0;
};

}  // namespace qm::p2p
