#pragma once
// The context of one call of streamer_session_handle and the steps that several events share. Internal to
// the session: the event handlers, the forwarding tree and the measurement steps use it.

#include <cstdint>
#include <optional>

#include "session/streamer/session.hpp"

namespace qm::session::streamer {

class SessionStep {
public:
    SessionStep(StreamerSession& session, std::uint64_t now_us, ActionList& out)
        : s(session), now(now_us), out_(out) {}

    StreamerSession& s;
    const std::uint64_t now;
    bool viewers_changed{false};

    template <class Action>
    void emit(Action&& action) {
        out_.emplace_back(std::forward<Action>(action));
    }

    PeerRecord* record(ConnId conn);
    std::size_t count_in(PeerState state) const;

    Addressing addressing(const PeerRecord& record) const;
    StreamId8 stream_field(const PeerRecord& record) const;
    // The record's next control sequence number (saturating at the u32 maximum).
    static std::uint32_t take_seq(PeerRecord& record);

    // Appends SendControl when the connection has a record with an open control channel; else drops it.
    void send_control(ConnId conn, proto::ControlMessage message);
    // Detaches the connection from the tree, stops its media, sends `message`, disconnects with `code` and
    // forgets the record. Nothing without a record.
    void remove_peer(ConnId conn, std::optional<proto::ControlMessage> message, std::uint32_t code);
    // remove_peer for every connection of `peer` (in connection order) that `pick` selects.
    template <class Pick, class Make>
    void remove_peers_of(const PeerId& peer, Pick pick, Make make_message, std::uint32_t code);
    void forget_record(ConnId conn);
    void ban_key(const PeerId& key);
    void trust_key(const PeerId& key, std::uint8_t level);
    // Abuse strikes against the record's key; at 5 within 60 s the key is banned and its source penalised.
    void strike(ConnId conn, std::uint32_t weight);
    // The same for a record that is already gone.
    void strike_key(const PeerId& peer, const AdmissionSource& source, bool hello_accepted, std::uint32_t weight);
    // A fault the streamer saw on the connection: reason 4 (and 6 and above) removes it, lighter reasons
    // count strikes.
    void fault(std::uint8_t reason, ConnId conn);
    void keyframe_gate();
    // Appends SetTargetBitrate for a new target.
    void publish_target(std::optional<std::uint32_t> target);

private:
    ActionList& out_;
};

proto::ControlMessage denied(std::uint8_t reason);

template <class Pick, class Make>
void SessionStep::remove_peers_of(const PeerId& peer, Pick pick, Make make_message, std::uint32_t code) {
    std::vector<ConnId> targets;
    for (const auto& [conn, rec] : s.peers) {
        if (rec.peer == peer && pick(rec)) targets.push_back(conn);
    }
    for (ConnId conn : targets) remove_peer(conn, make_message(), code);
}

}  // namespace qm::session::streamer
