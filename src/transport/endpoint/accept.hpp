#pragma once
// The accept path: the loop that answers every incoming attempt before any TLS work, and the task that
// finishes each admitted handshake and hands the peer to the streamer.
//
// Per attempt, in order: an address of another kind is ignored; an address not yet validated gets a
// Retry (refused when none can be made); then penalty, per-source, per-/48 and global limits refuse;
// then one permit from the open pool (or, for a known source, the known-peer pool) or a refusal. A
// refusal is the p2p layer's CONNECTION_REFUSED; the loop logs nothing.

#include <memory>

#include "p2p/quic.hpp"
#include "rt/semaphore.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::transport {

inline constexpr std::string_view kAcceptLogTarget = "transport::endpoint::accept";
inline constexpr std::string_view kPreAuthFailedText = "pre-auth handshake failed or timed out";

p2p::Task<void> accept_loop(std::shared_ptr<Acceptor> acceptor);

// Whether a completed handshake may go on: the protocol is exactly the media protocol and, for a relayed
// source, the relay's claimed id is the key the peer proved.
bool accepted_peer_matches(const SourceKey& source, const p2p::PeerId& remote, const std::optional<p2p::Bytes>& alpn);

struct PendingAttempt {
    std::unique_ptr<p2p::Connecting> connecting;
    rt::Instant accepted_at;
    std::shared_ptr<ConnRate> rate;
    rt::Semaphore::Permit permit;
    bool relayed_path{false};
    SourceKey source;
};

p2p::Task<void> pre_auth_handshake(std::shared_ptr<Acceptor> acceptor, PendingAttempt attempt);

// Closes the connection with code 5 when its link is not authenticated by `deadline`.
p2p::Task<void> accept_follow_up_task(rt::Instant deadline, std::weak_ptr<MediaLink> link,
                                      std::weak_ptr<CloseCodeCell> close_reason);

}  // namespace qm::transport
