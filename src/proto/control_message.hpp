#pragma once
// What the streamer tells a viewer on the control stream. Every record is signed by the streamer over the
// viewer's key and hello nonce, so that a viewer accepts only records made for its own connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/parent_token.hpp"
#include "proto/signer.hpp"
#include "proto/socket_addr.hpp"
#include "proto/stream_caps.hpp"

namespace qm::proto {

enum class VideoCodec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

struct Admit {
    PeerId viewer_id{};  // must be the recipient of the record
    VideoCodec codec{VideoCodec::H264};
    std::uint8_t param_a{0};  // stream parameters, carried unchecked
    std::uint8_t param_b{0};
    std::uint16_t width{0};  // even, 16..4096
    std::uint16_t height{0};
    std::uint8_t fps{0};  // 1..240
    bool audio{false};
    std::uint16_t caps{0};
    friend bool operator==(const Admit&, const Admit&) = default;
};

struct ControlNotice2 {
    friend bool operator==(const ControlNotice2&, const ControlNotice2&) = default;
};

struct Denied {
    std::uint8_t reason{1};  // the decoder keeps 2..5 and reads anything else as 1
    friend bool operator==(const Denied&, const Denied&) = default;
};

struct ControlFlag4 {
    bool flag{false};
    friend bool operator==(const ControlFlag4&, const ControlFlag4&) = default;
};

struct StreamEnded {
    std::uint8_t reason{0};  // 0..2
    friend bool operator==(const StreamEnded&, const StreamEnded&) = default;
};

struct UpdateRequired {
    std::uint8_t code{0};
    AppVersion version{};  // the application version required
    friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
};

inline constexpr std::size_t kMaxAssignParentAddrs = 2;
inline constexpr std::size_t kMaxPeerNameBytes = 64;

struct AssignParent {
    ParentToken token;
    std::optional<std::string> name;       // the parent's cleaned display name
    std::optional<std::string> relay_url;  // a relay URL that passed validate_relay_url
    std::vector<SocketAddr> addrs;         // at most 2, each passing check_socket_addr
    friend bool operator==(const AssignParent&, const AssignParent&) = default;
};

struct ExpectChild {
    PeerId child_id{};
    std::uint64_t expires_us{0};
    std::optional<std::string> name;  // the child's cleaned display name
    friend bool operator==(const ExpectChild&, const ExpectChild&) = default;
};

struct ChildNotice9 {
    PeerId key{};
    std::uint8_t value{3};  // the decoder keeps 1 and 2 and reads anything else as 3
    friend bool operator==(const ChildNotice9&, const ChildNotice9&) = default;
};

// The alternatives stand in kind order: kind = index + 1. AssignParent, the largest, is boxed.
using ControlBody = std::variant<Admit, ControlNotice2, Denied, ControlFlag4, StreamEnded, UpdateRequired,
                                 std::unique_ptr<AssignParent>, ExpectChild, ChildNotice9>;

struct ControlMessage {
    ControlBody body;

    std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(body.index() + 1); }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&body);
    }
    const AssignParent* assign_parent() const noexcept {
        auto* boxed = std::get_if<std::unique_ptr<AssignParent>>(&body);
        return boxed ? boxed->get() : nullptr;
    }
};

inline ControlMessage make_assign_parent(AssignParent message) {
    return {std::make_unique<AssignParent>(std::move(message))};
}

struct RecordBounds {
    std::size_t min;
    std::size_t max;
};

// The length of a whole signed record of `kind` (envelope, body and signature); `kind` must be 1..9.
RecordBounds control_record_bounds(std::uint8_t kind) noexcept;

// The viewer's check before the signature: kind 2 with the length and "control record" outside the bounds,
// kind 8 with the kind byte for a kind that is not 1..9.
ProtoResult<void> check_control_record_length(std::uint8_t kind, std::size_t record_len) noexcept;

// Decodes the body (after the envelope, before the signature) of a record of `kind`.
ProtoResult<ControlMessage> decode_control_message(std::uint8_t kind, std::span<const std::uint8_t> body);

// Admit's width, height and frame rate; every other kind passes.
ProtoResult<void> validate_admit(const ControlMessage& message) noexcept;

// The viewer's checks after decoding: an AssignParent's token must be bound to this streamer, stream and
// recipient; an ExpectChild's child must be a valid key that is neither the streamer nor the recipient.
ProtoResult<void> validate_control_message(const ControlMessage& message, const PeerId& streamer_key,
                                           const StreamId8& stream_id, const PeerId& recipient) noexcept;

// A finished signed record: the message, its envelope, and envelope, body and signature as one buffer
// (frame it with build_control_record to send it).
struct SignedControl {
    ControlMessage message;
    Envelope envelope;
    std::shared_ptr<const std::vector<std::uint8_t>> record;
};

// `version` is 2, or 1 for the one reply (a Denied or an UpdateRequired at seq 0) to a version-1 Hello.
// The signer is called once, after the whole body has been written and checked; on any failure the message
// is left with the caller.
ProtoResult<SignedControl> encode_signed_control_message(std::uint8_t version, std::uint32_t seq,
                                                         const StreamId8& stream_id, ControlMessage&& message,
                                                         const SignatureBinding& binding,
                                                         const Signer& signer);

}  // namespace qm::proto
