#pragma once
// The QUIC layer's failures as values: one enumeration of layer errors with fixed texts, and the reason a
// connection ended (the kinds of RFC 9000 closes plus the local ones).

#include <cstdint>
#include <expected>
#include <string>

namespace qm::p2p {

enum class P2pError : std::uint8_t {
    InvalidKey = 0,       // not a usable Ed25519 key
    TlsSetup = 1,         // GnuTLS refused the credentials or the session set-up
    SocketAddress = 2,    // a bind address was refused
    Bind = 3,             // no socket could be bound
    EndpointClosed = 4,   // the endpoint is closed or its driver has stopped
    NoAddress = 5,        // a dial with no usable direct address (relays are not built yet)
    StartFailed = 6,      // ngtcp2 refused to create the connection, or no connection id could be made
    AlreadyAnswered = 7,  // the incoming attempt was already answered
    CannotRetry = 8,      // the attempt already carried a token
    InvalidConfig = 9,    // a transport configuration value out of range
};

const char* error_text(P2pError error) noexcept;

template <class T>
using P2pResult = std::expected<T, P2pError>;

// Why a connection ended.
enum class CloseKind : std::uint8_t {
    LocallyClosed = 0,      // close() on this side, the last handle released, or the endpoint closed
    ApplicationClosed = 1,  // the peer closed with an application code
    TimedOut = 2,           // idle timeout or handshake timeout
    ConnectionClosed = 3,   // the peer closed with a transport error code
    TransportError = 4,     // this side detected a transport or TLS failure (a wrong key among them)
    Reset = 5,              // stateless reset
    VersionMismatch = 6,
    CidsExhausted = 7,
};

struct ConnectionError {
    CloseKind kind{CloseKind::LocallyClosed};
    std::uint64_t code{0};  // the application code, or the transport error code (0x100 + alert for TLS)
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

const char* kind_text(CloseKind kind) noexcept;
std::string describe(const ConnectionError& error);

template <class T>
using ConnResult = std::expected<T, ConnectionError>;

// Stream errors, each with the connection error when the connection ended.
enum class StreamErrorKind : std::uint8_t {
    Reset = 0,           // the peer reset the stream it sends on (code)
    Stopped = 1,         // the peer asked us to stop sending (code)
    ClosedStream = 2,    // this side already finished, reset or stopped the stream
    ConnectionLost = 3,  // the connection ended (connection)
};

struct StreamError {
    StreamErrorKind kind{StreamErrorKind::ClosedStream};
    std::uint64_t code{0};
    ConnectionError connection{};
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

enum class DatagramError : std::uint8_t {
    UnsupportedByPeer = 0,  // the peer allows no DATAGRAM frames
    Disabled = 1,           // this side disabled datagrams
    TooLarge = 2,           // larger than max_datagram_size()
    ConnectionLost = 3,
};

const char* datagram_error_text(DatagramError error) noexcept;

}  // namespace qm::p2p
