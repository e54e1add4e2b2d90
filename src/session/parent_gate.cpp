/*
 * Keeps a parent's short list of announced children and its set of confirmed ones, and decides
 * whether a connecting child gets in. gate_bind ties the state to one streamer key and stream, and
 * until it has run, expectations are dropped and children refused. A child moves from the
 * announced list to the confirmed set through gate_outcome, and gate_check_child reads both
 * without changing them.
 */
#include "session/parent_gate.hpp"

#include <algorithm>
#include <cstring>

namespace qm::session {

void gate_expect(ParentGate& gate, const proto::ExpectChild& entry,
                 std::optional<std::uint64_t> streamer_now) {
    if (!streamer_now) return;
    const std::uint64_t now = *streamer_now;
    // Close to UINT64_MAX a plain sum would wrap to a small limit and refuse valid expiries, so
    // the limit stops at the maximum.
    const std::uint64_t latest = now > UINT64_MAX - kGateMaxExpectUs ? UINT64_MAX : now + kGateMaxExpectUs;
    if (entry.expires_us < now || entry.expires_us > latest) return;
    if (!gate.identity || gate.overflowed || gate.admitted.contains(entry.child_id)) return;
    // Removing the child before the size test keeps a repeat from pushing out another one: with A,
    // B held, a new A gives B, A.
    gate_remove(gate, entry.child_id);
    if (gate.entries.size() >= kGateMaxEntries) gate_pop_oldest(gate);
    gate.entries.push_back(GateEntry{entry.name, entry.child_id, entry.expires_us});
}

std::optional<proto::PeerId> gate_outcome(ParentGate& gate, const proto::PeerId& child_key, bool confirmed) {
    gate_remove(gate, child_key);
    if (confirmed) {
        // Confirming a child already in a full set adds nothing, so it does not count as overflow.
        if (gate.admitted.size() < kGateMaxAdmitted || gate.admitted.contains(child_key)) {
            gate.admitted.insert(child_key);
        } else {
            // Children already confirmed still pass gate_check_child after this; only gate_clear
            // lifts the flag.
            gate.overflowed = true;
            gate.entries.clear();
        }
    }
    // The awaited child is returned whether it was confirmed or not, so the caller must look at
    // `confirmed` itself. An empty awaited_child equals no key.
    if (gate.awaited_child == child_key) {
        gate.awaited_child.reset();
        return child_key;
    }
    return std::nullopt;
}

void gate_remove(ParentGate& gate, const proto::PeerId& child_key) {
    std::erase_if(gate.entries, [&](const GateEntry& e) { return e.child_key == child_key; });
}

GateEntry gate_pop_oldest(ParentGate& gate) {
    GateEntry oldest = std::move(gate.entries.front());
    gate.entries.erase(gate.entries.begin());
    return oldest;
}

void gate_clear(ParentGate& gate) {
    gate.entries.clear();
    gate.admitted.clear();
    gate.identity.reset();
    gate.overflowed = false;
    gate.awaited_child.reset();
}

void gate_bind(ParentGate& gate, const proto::VerifyingKey& streamer_key,
               const proto::StreamId8& stream_tag) {
    if (gate.identity && gate.identity->streamer_key == streamer_key &&
        gate.identity->stream_tag == stream_tag) {
        return;
    }
    // The clearing has to come first, because gate_clear also resets the identity.
    gate_clear(gate);
    gate.identity = GateIdentity{streamer_key, stream_tag};
}

const char* gate_refusal_text(GateRefusal refusal) noexcept {
    switch (refusal) {
        case GateRefusal::NotBound:
            return "parent gate not bound to a stream";
        case GateRefusal::TokenInvalid:
            return "parent token invalid";
        case GateRefusal::TokenMisbound:
            return "parent token bound elsewhere";
        case GateRefusal::TokenForged:
            return "parent token signature";
        case GateRefusal::NoStreamerClock:
            return "parent token expiry unknown";
        case GateRefusal::TokenExpired:
            return "parent token expired";
        case GateRefusal::ChildNotExpected:
            return "child not expected";
    }
    return "unknown";
}

std::expected<void, GateRefusal> gate_check_child(const ParentGate& gate, const proto::ParentToken& token,
                                                  const proto::PeerId& parent_key,
                                                  const proto::PeerId& connecting_child,
                                                  std::optional<std::uint64_t> streamer_now) noexcept {
    if (!gate.identity) return std::unexpected(GateRefusal::NotBound);
    auto permission = proto::check_parent_permission(token, gate.identity->streamer_key,
                                                     gate.identity->stream_tag, parent_key, connecting_child);
    if (!permission) {
        const proto::ProtoError& error = permission.error();
        if (error.kind == proto::ErrorKind::BadSignature) return std::unexpected(GateRefusal::TokenForged);
        // A wrong binding is told from other invalid values by this text alone, so it must match
        // the field name that the token check reports.
        if (error.kind == proto::ErrorKind::InvalidValue && error.field != nullptr &&
            std::strcmp(error.field, "ParentToken binding") == 0) {
            return std::unexpected(GateRefusal::TokenMisbound);
        }
        return std::unexpected(GateRefusal::TokenInvalid);
    }
    if (!streamer_now) return std::unexpected(GateRefusal::NoStreamerClock);
    if (token.expires_us() < *streamer_now) return std::unexpected(GateRefusal::TokenExpired);
    // A confirmed child needs no live expectation, but its token must still be unexpired.
    if (gate.admitted.contains(connecting_child)) return {};
    // Expired expectations stay in the list until replaced or removed, so their expiry is tested
    // here.
    const bool expected = std::ranges::any_of(gate.entries, [&](const GateEntry& e) {
        return e.child_key == connecting_child && e.expires_us >= *streamer_now;
    });
    if (!expected) return std::unexpected(GateRefusal::ChildNotExpected);
    return {};
}

}  // namespace qm::session
