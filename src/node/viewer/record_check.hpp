#pragma once
// What a watch's connection lets through to its session: the checks of a streamer's control record, the
// spacing of clock pings, and what a connection's end tells the session.
//
// Guarantees: `check_streamer_record` runs its checks in a fixed order and stops at the first that fails,
// so nothing of a refused record is decoded past that check: the envelope (a streamer kind), the sequence
// number the session expects next, the kind's length bounds, the signature with the streamer's key over
// this viewer's key and the connection's hello nonce, the decoder, then the message's own rules (an Admit
// must name this viewer). All of them are total over any bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "proto/control_message.hpp"
#include "proto/envelope.hpp"
#include "rt/clock.hpp"
#include "session/viewer/viewer_types.hpp"
#include "transport/link/close.hpp"

namespace qm::node::viewer {

// Which check refused a record.
enum class RecordRefusal : std::uint8_t {
    Envelope = 0,   // not a streamer envelope, or longer than 4096 bytes
    Sequence = 1,   // not the sequence number the session expects next
    Length = 2,     // outside the kind's bounds
    Signature = 3,  // not signed by the streamer for this connection
    Decode = 4,     // the body does not decode
    Rules = 5,      // the message breaks its own rules, or an Admit names another viewer
};

struct RecordContext {
    const proto::VerifyingKey* streamer{nullptr};
    proto::PeerId own_key{};
    session::viewer::HelloNonce hello_nonce{};
    std::uint32_t expected_seq{0};
};

std::expected<session::viewer::input::Control, RecordRefusal> check_streamer_record(
    std::span<const std::uint8_t> record, const RecordContext& context);

// Clock pings are taken at most once per 100 ms of watch time: the first, then one at least 100,000 µs after
// the last one taken (never one before it).
class PingSpacing {
  public:
    bool take(std::uint64_t now_us) noexcept;
    void reset() noexcept { last_.reset(); }

  private:
    std::optional<std::uint64_t> last_;
};

inline constexpr std::uint64_t kPingSpacingUs = 100'000;

// The session's input for a connection's end: the peer's application code when it is 0 to 12, 6 for any
// other code of the peer, none for an end without one; no input at all (nullopt) when this side closed it.
std::optional<std::uint32_t> connection_end_code(const transport::CloseReason& reason) noexcept;

}  // namespace qm::node::viewer
