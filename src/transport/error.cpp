/*
 * Turns a transport error into one line of text, chosen by its kind. Only the fields that belong
 * to that kind are read, so the others may keep their defaults.
 */
#include "transport/error.hpp"

#include <fmt/format.h>

namespace qm::transport {

std::string describe(const TransportError& e) {
    switch (e.kind) {
        case TransportErrorKind::ClosedByPeer: return fmt::format("closed by peer with code {}", e.code);
        case TransportErrorKind::TimedOut: return "timed out";
        case TransportErrorKind::PeerMismatch: return "peer mismatch";
        case TransportErrorKind::RelayNotAllowed: return "relay not allowed";
        case TransportErrorKind::RelayConsentMismatch: return "relay consent mismatch";
        case TransportErrorKind::RelayNotGlobal: return "relay not global";
        case TransportErrorKind::NoAddress: return "no address";
        case TransportErrorKind::InvalidConfig: {
            // Any group other than Quic and Admission reads as "endpoint".
            const char* group = e.group == ConfigGroup::Quic        ? "quic"
                                : e.group == ConfigGroup::Admission ? "admission"
                                                                    : "endpoint";
            return fmt::format("invalid {} configuration: {}", group, e.key);
        }
        case TransportErrorKind::Refused:
            // Printed in hexadecimal with its prefix, so code 2 reads 0x2, whereas the peer's
            // application code above is decimal.
            return fmt::format("refused at transport level with code {:#x}", e.code);
        case TransportErrorKind::Context:
            // Without a cause the step name stands alone, with no dangling colon.
            return e.cause.empty() ? std::string(e.what) : fmt::format("{}: {}", e.what, e.cause);
    }
    // Reached only when kind holds a value outside the enumerators.
    return "unknown transport error";
}

}  // namespace qm::transport
