#pragma once
// The streamer's session: who is connected to the stream, how far each viewer has come through the greeting
// and the approval, who is blocked or penalised, which invites are valid, how viewers are arranged in the
// forwarding tree, and the encoder's target bitrate.
//
// The streamer turns everything that happens into one StreamerSessionEvent, reads its monotonic clock once
// and calls `streamer_session_handle`; it carries out the returned actions in order before it calls again.
//
// Guarantees: pure (no I/O, no clock of its own; a stamp in the future counts as no time elapsed); no event
// fails (events for unknown connections or keys are ignored); every map is bounded (1,024 removed, approved
// and noted keys, 256 strike logs, 16 connections awaiting a greeting, `max_pending` waiting and
// `viewer_cap` admitted viewers, 64 invites); counters and times saturate; a misbehaving peer ends with one
// of the close codes 2 to 9 in `close_code`; when anything the viewer list shows changed, the last action is
// one PublishViewers.

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

#include "proto/signer.hpp"
#include "session/forwarding.hpp"
#include "session/rate/rate_policy.hpp"
#include "session/streamer/actions.hpp"
#include "session/streamer/bounded_map.hpp"
#include "session/streamer/events.hpp"
#include "session/streamer/keyframe_gate.hpp"
#include "session/streamer/limiters.hpp"
#include "session/streamer/session_types.hpp"
#include "session/streamer/viewer_rates.hpp"
#include "session/streamer/viewer_registry.hpp"

namespace qm::session::streamer {

inline constexpr std::size_t kMarkedKeysCapacity = 1024;
inline constexpr std::size_t kStrikeLogsCapacity = 256;
inline constexpr std::size_t kMaxAwaitingGreeting = 16;

struct NoValue {};

class StreamerSession {
public:
    // `identity` signs the parent tokens of the forwarding tree; it must outlive the session.
    explicit StreamerSession(const proto::Signer& identity);

    const proto::Signer& identity() const noexcept { return *identity_; }

    StreamSettings settings;
    rate::RatePolicy rate_stats;
    KeyframeGate keyframe_gate;
    ForwardingTree tree;
    InviteLog invites;
    std::optional<LiveStream> live;
    BoundedKeyMap<NoValue> recently_removed{kMarkedKeysCapacity};
    BoundedKeyMap<NoValue> approved{kMarkedKeysCapacity};
    BoundedKeyMap<NoValue> admission_noted{kMarkedKeysCapacity};
    BoundedKeyMap<StrikeLog> abuse_strikes{kStrikeLogsCapacity};
    BoundedKeyMap<StrikeLog> fault_strikes{kStrikeLogsCapacity};
    std::map<ConnId, PeerRecord> peers;
    ViewerRegistry registry;
    bool paused{false};
    std::unordered_set<PeerId> blocked;
    std::map<ConnId, ViewerRateRecord> viewer_rates;

private:
    const proto::Signer* identity_;
};

ActionList streamer_session_handle(StreamerSession& session, std::uint64_t now_us, StreamerSessionEvent event);

}  // namespace qm::session::streamer
