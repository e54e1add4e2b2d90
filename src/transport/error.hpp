#pragma once
// The one error of the endpoint's operations (bind, dial, the accept path, the relay operations).
//
// Variants and what they carry:
// - ClosedByPeer (`code`): the peer closed with an application code before the handshake completed.
// - TimedOut: a dial's deadline passed, or the handshake hit the idle timeout.
// - PeerMismatch: the remote key is not a usable Ed25519 key, the TLS handshake failed (either side), the
//   proved identity is not the dialled key, or the protocol is not the media protocol.
// - Refused (`code`, the QUIC transport error code): the handshake ended at transport level for another
//   reason, the peer's CONNECTION_REFUSED (its admission limits) among them.
// - RelayNotAllowed, RelayConsentMismatch, RelayNotGlobal, NoAddress: the dial's relay and address checks.
// - InvalidConfig (`group`, `key`): a configuration check of bind failed on that key.
// - Context (`what`, `cause`): a lower operation failed at the step named by `what`; `cause` is its text.
// The text form is for developers; users see only codes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::transport {

enum class TransportErrorKind : std::uint8_t {
    ClosedByPeer = 0,
    TimedOut = 1,
    PeerMismatch = 2,
    RelayNotAllowed = 3,
    RelayConsentMismatch = 4,
    RelayNotGlobal = 5,
    NoAddress = 6,
    InvalidConfig = 7,
    Context = 8,
    Refused = 9,
};

enum class ConfigGroup : std::uint8_t { Quic = 0, Admission = 1, Endpoint = 2 };

struct TransportError {
    TransportErrorKind kind{TransportErrorKind::Context};
    std::uint64_t code{0};  // ClosedByPeer: the application code; Refused: the transport code
    ConfigGroup group{ConfigGroup::Endpoint};  // InvalidConfig
    std::string_view key;           // InvalidConfig: a static text
    std::string_view what;          // Context: a fixed text
    std::string cause;              // Context: the lower failure's text

    static TransportError simple(TransportErrorKind kind) { return TransportError{.kind = kind}; }
    static TransportError closed_by_peer(std::uint64_t code) {
        return TransportError{.kind = TransportErrorKind::ClosedByPeer, .code = code};
    }
    static TransportError refused(std::uint64_t transport_code) {
        return TransportError{.kind = TransportErrorKind::Refused, .code = transport_code};
    }
    static TransportError invalid_config(ConfigGroup group, std::string_view key) {
        return TransportError{.kind = TransportErrorKind::InvalidConfig, .group = group, .key = key};
    }
    static TransportError context(std::string_view what, std::string cause) {
        return TransportError{.kind = TransportErrorKind::Context, .what = what, .cause = std::move(cause)};
    }
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Fixed context texts.
inline constexpr std::string_view kStartingConnection = "starting the connection";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kParsingRelayUrl = "parsing the relay URL";
inline constexpr std::string_view kResolvingRelayHost = "resolving the relay host";
inline constexpr std::string_view kConfiguringIdleTimeout = "configuring the idle timeout";
inline constexpr std::string_view kConfiguringSocketAddress = "configuring the socket address";
inline constexpr std::string_view kBindingEndpoint = "binding the endpoint";

std::string describe(const TransportError& error);

template <class T>
using TransportResult = std::expected<T, TransportError>;

}  // namespace qm::transport
