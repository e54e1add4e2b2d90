/*
 * Turns the layer's error values into fixed texts and formats a connection's end together with its
 * code. The switches have no default case, so a compiler can warn about an enumerator left out,
 * and a value outside the enumeration still yields "unknown". The returned pointers are string
 * literals, which stay valid for the whole run and must not be freed.
 */
#include "p2p/error.hpp"

#include <cstdio>

namespace qm::p2p {

const char* error_text(P2pError error) noexcept {
    switch (error) {
        case P2pError::InvalidKey:
            return "invalid Ed25519 key";
        case P2pError::TlsSetup:
            return "setting up TLS";
        case P2pError::SocketAddress:
            return "configuring the socket address";
        case P2pError::Bind:
            return "binding the endpoint";
        case P2pError::EndpointClosed:
            return "endpoint closed";
        case P2pError::NoAddress:
            return "no usable direct address";
        case P2pError::StartFailed:
            return "starting the connection";
        case P2pError::AlreadyAnswered:
            return "attempt already answered";
        case P2pError::CannotRetry:
            return "attempt cannot be retried";
        case P2pError::InvalidConfig:
            return "invalid transport configuration";
    }
    return "unknown";
}

const char* kind_text(CloseKind kind) noexcept {
    switch (kind) {
        case CloseKind::LocallyClosed:
            return "closed locally";
        case CloseKind::ApplicationClosed:
            return "closed by peer";
        case CloseKind::TimedOut:
            return "timed out";
        case CloseKind::ConnectionClosed:
            return "closed by peer with a transport error";
        case CloseKind::TransportError:
            return "transport error";
        case CloseKind::Reset:
            return "reset by peer";
        case CloseKind::VersionMismatch:
            return "version mismatch";
        case CloseKind::CidsExhausted:
            return "connection ids exhausted";
    }
    return "unknown";
}

std::string describe(const ConnectionError& error) {
    char code[32];
    // The # flag writes 0x before a non-zero value: 0x12a gives "(code 0x12a)", while zero gives
    // "(code 0)". The longest result, 0x with 16 digits and the terminator, takes 19 of the 32
    // bytes. The cast matches %llx on platforms where std::uint64_t is a different type.
    std::snprintf(code, sizeof code, "%#llx", static_cast<unsigned long long>(error.code));
    return std::string(kind_text(error.kind)) + " (code " + code + ")";
}

const char* datagram_error_text(DatagramError error) noexcept {
    switch (error) {
        case DatagramError::UnsupportedByPeer:
            return "datagrams unsupported by peer";
        case DatagramError::Disabled:
            return "datagrams disabled";
        case DatagramError::TooLarge:
            return "datagram too large";
        case DatagramError::ConnectionLost:
            return "connection lost";
    }
    return "unknown";
}

}  // namespace qm::p2p
