#pragma once
// What a forwarding viewer (a parent) knows about the children the streamer sends it: the expectations the
// streamer announced, the children it confirmed, and the check a connecting child must pass.
//
// Guarantees:
// - Bounded: at most kGateMaxEntries expectations and kGateMaxAdmitted confirmed children; once the
//   confirmed set would grow past its bound the gate takes no further expectations until it is cleared.
// - Bound to one admission: the gate belongs to one streamer key and one stream; binding it to another
//   clears everything it held (gate_bind).
// - A child is let in only with a permission the streamer signed for exactly this stream, this parent and
//   this connecting child (the child's key as the connection authenticated it), unexpired by the streamer's
//   clock, and only when the streamer announced or confirmed that child (gate_check_child).
// - No I/O, no clock: times are the streamer's microseconds, passed in.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/control_message.hpp"
#include "proto/envelope.hpp"
#include "proto/ids.hpp"
#include "proto/parent_token.hpp"

namespace qm::session {

inline constexpr std::size_t kGateMaxEntries = 2;
inline constexpr std::size_t kGateMaxAdmitted = 64;
// How far past the streamer's current time an expectation may expire.
inline constexpr std::uint64_t kGateMaxExpectUs = 60'000'000;

struct GateEntry {
    std::optional<std::string> name;  // the child's display name, as the streamer sent it
    proto::PeerId child_key{};
    std::uint64_t expires_us{0};  // streamer clock
};

// The admission the gate belongs to.
struct GateIdentity {
    proto::VerifyingKey streamer_key;
    proto::StreamId8 stream_tag{};
};

struct ParentGate {
    std::vector<GateEntry> entries;  // arrival order, at most kGateMaxEntries
    std::set<proto::PeerId> admitted;
    std::optional<GateIdentity> identity;
    bool overflowed{false};
    // A child the viewer's relay side waits for; set by the relay side, cleared when its outcome arrives.
    std::optional<proto::PeerId> awaited_child;
};

// From an ExpectChild. `streamer_now` is the streamer's current time as this viewer estimates it; without
// it the expectation is dropped. Taken only when streamer_now <= expires_us <= streamer_now + 60 s, the gate
// is bound, has not overflowed and the child is not already confirmed. A repeated child moves to the end;
// a third child pushes out the oldest.
void gate_expect(ParentGate& gate, const proto::ExpectChild& entry,
                 std::optional<std::uint64_t> streamer_now);

// From a ChildNotice9: forgets the child's expectation and, when confirmed, adds it to the confirmed set
// (or overflows). Returns the child when it was the awaited one (which is then cleared).
std::optional<proto::PeerId> gate_outcome(ParentGate& gate, const proto::PeerId& child_key, bool confirmed);

// Removes every expectation of that child; the others keep their order.
void gate_remove(ParentGate& gate, const proto::PeerId& child_key);

// Removes and returns the first expectation; only called on a gate holding at least two.
GateEntry gate_pop_oldest(ParentGate& gate);

void gate_clear(ParentGate& gate);

// Clears the gate and stores the identity when it differs from the one held (or none is held).
void gate_bind(ParentGate& gate, const proto::VerifyingKey& streamer_key, const proto::StreamId8& stream_tag);

enum class GateRefusal : std::uint8_t {
    NotBound,          // the gate belongs to no admission
    TokenInvalid,      // a key of the token is unusable, repeated, or its expiry is out of range
    TokenMisbound,     // the token names another streamer, stream, parent or child
    TokenForged,       // the streamer's signature does not verify
    NoStreamerClock,   // no clock estimate: the expiry cannot be judged
    TokenExpired,      // the token's expiry has passed on the streamer's clock
    ChildNotExpected,  // the streamer neither announced (unexpired) nor confirmed this child
};

const char* gate_refusal_text(GateRefusal refusal) noexcept;

// The check of a child that connects to this parent with a token. `parent_key` is this viewer's own key,
// `connecting_child` the key the child's connection authenticated, `streamer_now` as for gate_expect.
std::expected<void, GateRefusal> gate_check_child(const ParentGate& gate, const proto::ParentToken& token,
                                                  const proto::PeerId& parent_key,
                                                  const proto::PeerId& connecting_child,
                                                  std::optional<std::uint64_t> streamer_now) noexcept;

}  // namespace qm::session
