/*
 * Folds a connection error into the four close kinds, keeping a code only where one side's
 * application chose it.
 */
#include "transport/link/close.hpp"

namespace qm::transport {

CloseReason close_reason_from(const std::optional<p2p::ConnectionError>& error, std::uint32_t local_code) noexcept {
    if (!error) return CloseReason{CloseKind::Failed, 0, 0};
    switch (error->kind) {
        case p2p::CloseKind::LocallyClosed:
            return CloseReason{CloseKind::ClosedLocally, local_code, 0};
        case p2p::CloseKind::ApplicationClosed:
            return CloseReason{CloseKind::ClosedByPeer, 0, error->code};
        case p2p::CloseKind::TimedOut:
            return CloseReason{CloseKind::TimedOut, 0, 0};
        // These kinds carry no code onward and end in the shared Failed result; naming them
        // without a default lets compiler warnings point out a kind added later.
        case p2p::CloseKind::ConnectionClosed:
        case p2p::CloseKind::TransportError:
        case p2p::CloseKind::Reset:
        case p2p::CloseKind::VersionMismatch:
        case p2p::CloseKind::CidsExhausted:
            break;
    }
    return CloseReason{CloseKind::Failed, 0, 0};
}

}  // namespace qm::transport
