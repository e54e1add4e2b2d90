#pragma once
// The relay protocol's frames, carried on the TLS stream once the HTTP/1.1 upgrade is done.
//
// Every frame is a type byte, a u16 big-endian body length and the body. Bodies are small and bounded
// (kMaxFrameBody), so a reader never holds more than one frame of a peer's bytes before it can refuse them.
//
//   server → client  ServerHello   version u8 (1), challenge [32]
//   client → server  ClientAuth    key [32], signature [64] over the auth statement (auth.hpp)
//   server → client  AuthAccepted  (empty)
//   server → client  AuthRefused   reason u8
//   client → server  SendPacket    destination key [32], QUIC packet (1..kMaxRelayedPacket bytes)
//   server → client  RecvPacket    source key [32], QUIC packet
//   server → client  PeerUnknown   destination key [32]: no client with that key is logged in
//   either way       Ping, Pong    nonce u64
//
// Decoding is strict: an unknown type, a body of the wrong size for its type, a packet out of bounds or a
// version other than 1 is an error naming the field, and the connection that sent it is closed.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "proto/error.hpp"
#include "proto/ids.hpp"

namespace qm::p2p::relay {

using proto::PeerId;
using proto::ProtoResult;

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 3;
// The largest QUIC packet a relay carries: above any UDP payload ngtcp2 sends (1452) with room to spare.
inline constexpr std::size_t kMaxRelayedPacket = 1500;
inline constexpr std::size_t kMaxFrameBody = 32 + kMaxRelayedPacket;
inline constexpr std::size_t kChallengeSize = 32;

enum class FrameType : std::uint8_t {
    ServerHello = 0x01,
    ClientAuth = 0x02,
    AuthAccepted = 0x03,
    AuthRefused = 0x04,
    SendPacket = 0x10,
    RecvPacket = 0x11,
    PeerUnknown = 0x12,
    Ping = 0x20,
    Pong = 0x21,
};

enum class RefuseReason : std::uint8_t {
    BadSignature = 1,     // the signature does not verify for the key the client claims
    InvalidKey = 2,       // the claimed key is not an Ed25519 public key
    ProtocolError = 3,    // a frame other than ClientAuth before the login
    ServerBusy = 4,       // the relay holds as many clients as it takes
};

struct ServerHello {
    std::array<std::uint8_t, kChallengeSize> challenge{};
    friend bool operator==(const ServerHello&, const ServerHello&) = default;
};
struct ClientAuth {
    PeerId key{};
    proto::Signature signature{};
    friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};
struct AuthAccepted {
    friend bool operator==(const AuthAccepted&, const AuthAccepted&) = default;
};
struct AuthRefused {
    RefuseReason reason{RefuseReason::ProtocolError};
    friend bool operator==(const AuthRefused&, const AuthRefused&) = default;
};
// The packet is a view into the buffer the frame was decoded from.
struct SendPacket {
    PeerId destination{};
    std::span<const std::uint8_t> packet;
};
struct RecvPacket {
    PeerId source{};
    std::span<const std::uint8_t> packet;
};
struct PeerUnknown {
    PeerId destination{};
    friend bool operator==(const PeerUnknown&, const PeerUnknown&) = default;
};
struct Ping {
    std::uint64_t nonce{0};
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::uint64_t nonce{0};
    friend bool operator==(const Pong&, const Pong&) = default;
};

using Frame = std::variant<ServerHello, ClientAuth, AuthAccepted, AuthRefused, SendPacket, RecvPacket, PeerUnknown,
                           Ping, Pong>;

// Decodes one whole frame, header included. Errors: kind 0 (Truncated) when the bytes end early; kind 1 when
// bytes follow the body; kind 7 (UnknownKind) for an unknown type; kind 5 for a ServerHello version other than
// 1; kind 2 (LengthOutOfRange) with "relay frame body" for a body over kMaxFrameBody or of the wrong size for
// its type, and "relay packet" for an empty or oversized packet; kind 3 with "relay refuse reason" for an
// unknown reason.
ProtoResult<Frame> decode_frame(std::span<const std::uint8_t> bytes) noexcept;

// Appends one encoded frame to `out`. A packet out of bounds (empty or over kMaxRelayedPacket) is kind 2 with
// "relay packet", and nothing is appended.
ProtoResult<void> encode_frame(const Frame& frame, std::vector<std::uint8_t>& out);

// The size of a frame's body, from its header; kind 0 when fewer than kFrameHeaderSize bytes are given.
ProtoResult<std::size_t> frame_body_size(std::span<const std::uint8_t> header) noexcept;

}  // namespace qm::p2p::relay
