/*
 * Holds the shared steps that event handlers use to change the session and queue actions. Control
 * messages leave through one path that numbers and addresses them. Removal runs in a fixed order,
 * from detaching in the tree through the last message and the disconnect to erasing the record.
 * Strikes and faults build on that removal: they add to a log for the key and, at its limit, ban
 * the key and close its connections.
 */
#include "session/streamer/session_step.hpp"

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

namespace {
constexpr std::uint32_t kAbuseLimit = 5;
constexpr std::uint32_t kFaultLimit = 3;
constexpr std::uint64_t kStrikeWindowUs = 60'000'000;
}  // namespace

proto::ControlMessage denied(std::uint8_t reason) { return {proto::Denied{reason}}; }

PeerRecord* SessionStep::record(ConnId conn) {
    auto it = s.peers.find(conn);
    return it == s.peers.end() ? nullptr : &it->second;
}

std::size_t SessionStep::count_in(PeerState state) const {
    std::size_t n = 0;
    for (const auto& [conn, rec] : s.peers) n += rec.state == state ? 1 : 0;
    return n;
}

Addressing SessionStep::addressing(const PeerRecord& record) const { return {record.peer, record.hello_nonce}; }

// Before the greeting is accepted, or without a live stream, the field is a default-constructed
// id.
StreamId8 SessionStep::stream_field(const PeerRecord& record) const {
    return record.hello_accepted && s.live ? s.live->stream_epoch : StreamId8{};
}

std::uint32_t SessionStep::take_seq(PeerRecord& record) {
    const std::uint32_t seq = record.control_seq;
    // Stops at the largest value, 4,294,967,295, instead of wrapping round to 0.
    record.control_seq = sat_inc(record.control_seq);
    return seq;
}

void SessionStep::send_control(ConnId conn, proto::ControlMessage message) {
    PeerRecord* rec = record(conn);
    // Leaving here before take_seq means that a dropped message uses up no sequence number.
    if (!rec || !rec->control_open) return;
    SendControl action{take_seq(*rec), conn, addressing(*rec), stream_field(*rec), std::move(message)};
    emit(std::move(action));
}

// Closes a connection from this side. Actions are carried out in order, so the message has to be
// queued before Disconnect, and the record must survive until both are built.
void SessionStep::remove_peer(ConnId conn, std::optional<proto::ControlMessage> message, std::uint32_t code) {
    if (!record(conn)) return;
    detach(*this, conn, 3);
    // Looked up again because detach has worked on the session in between.
    PeerRecord* rec = record(conn);
    if (!rec) return;
    if (rec->media_active) {
        rec->media_active = false;
        emit(StopMedia{conn});
        s.rate_stats.remove_child(conn);
    }
    if (message) send_control(conn, std::move(*message));
    emit(Disconnect{code, conn});
    forget_record(conn);
}

void SessionStep::forget_record(ConnId conn) {
    auto it = s.peers.find(conn);
    if (it == s.peers.end()) return;
    // State and key are copied out first, since the erase destroys the record they come from.
    const PeerState state = it->second.state;
    const PeerId peer = it->second.peer;
    s.peers.erase(it);
    if (state != PeerState::Connected) viewers_changed = true;
    if (state == PeerState::Admitted) s.registry.stop_watch(peer, now);
    s.rate_stats.remove_child(conn);
    s.keyframe_gate.forget(conn);
    s.viewer_rates.erase(conn);
    s.tree.relay_offers.erase(conn);
    s.tree.candidates.erase(conn);
    s.tree.needs_parent.erase(conn);
}

void SessionStep::ban_key(const PeerId& key) {
    s.recently_removed.touch(key, now);
    s.approved.erase(key);
    s.registry.remove_key(key);
}

// Adds trust every time but reports a key once: after level 1 was announced, a later call with
// level 2 emits nothing.
void SessionStep::trust_key(const PeerId& key, std::uint8_t level) {
    s.registry.trusted.insert(key);
    if (s.registry.trust_reported.contains(key)) return;
    s.registry.trust_reported.insert(key);
    emit(TrustChanged{key, level});
    viewers_changed = true;
}

void SessionStep::strike(ConnId conn, std::uint32_t weight) {
    const PeerRecord* rec = record(conn);
    if (!rec) return;
    strike_key(rec->peer, rec->source, rec->hello_accepted, weight);
}

// Adds weight to the key's abuse log. At the limit it bans the key, penalises the source and
// closes all connections of the key, even those that have not greeted. Peers without an accepted
// greeting or with an unknown source collect no strikes.
void SessionStep::strike_key(const PeerId& peer, const AdmissionSource& source, bool hello_accepted,
                             std::uint32_t weight) {
    if (!hello_accepted || !source.known()) return;
    StrikeLog& log = s.abuse_strikes.touch(peer, now).value;
    if (!log.add(now, weight, kAbuseLimit, kStrikeWindowUs)) return;
    ban_key(peer);
    emit(PenalizeSource{source});
    remove_peers_of(
        peer, [](const PeerRecord&) { return true; },
        [] { return std::optional<proto::ControlMessage>(proto::ControlMessage{proto::ControlFlag4{false}}); },
        close_code::kEvicted);
}

// Reason 4 closes the connection and counts in a log of its own. Reasons 0 to 3 and 5 cost one
// strike and leave the connection open unless that reaches the limit. Other reasons close it and
// weigh more.
void SessionStep::fault(std::uint8_t reason, ConnId conn) {
    PeerRecord* rec = record(conn);
    if (!rec) return;
    // Everything a strike needs is taken before the record goes.
    const PeerId peer = rec->peer;
    const AdmissionSource source = rec->source;
    const bool accepted = rec->hello_accepted;
    const auto kicked = [] { return std::optional<proto::ControlMessage>(proto::ControlMessage{proto::ControlFlag4{false}}); };
    if (reason == 4) {
        remove_peer(conn, std::nullopt, close_code::kFault);
        if (!accepted) return;
        StrikeLog& log = s.fault_strikes.touch(peer, now).value;
        if (!log.add(now, 1, kFaultLimit, kStrikeWindowUs)) return;
        ban_key(peer);
        remove_peers_of(peer, [](const PeerRecord&) { return true; }, kicked, close_code::kEvicted);
        return;
    }
    if (reason < 4 || reason == 5) {
        if (accepted) strike(conn, 1);
        return;
    }
    remove_peer(conn, std::nullopt, close_code::kFault);
    if (accepted) {
        // Weight 5 equals kAbuseLimit, so one such fault counts as much as five ordinary strikes.
        strike_key(peer, source, accepted, 5);
    } else {
        emit(PenalizeSource{source});
    }
}

void SessionStep::keyframe_gate() {
    if (s.keyframe_gate.request(now)) emit(RequestKeyframe{});
}

void SessionStep::publish_target(std::optional<std::uint32_t> target) {
    // No value means that there is nothing to set, and no action is emitted.
    if (target) emit(SetTargetBitrate{*target});
}

}  // namespace qm::session::streamer
