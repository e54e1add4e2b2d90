/*
 * Turns relay frames into bytes and back. Decoding checks the type and length from the header
 * before it looks at the body, then gives a per-type decoder a reader confined to that body; bytes
 * left over in either are errors. Encoding settles the body size first, writes the header from it
 * and then the fields. One table of fixed sizes serves both directions, so it must change together
 * with the code that reads and writes the fields.
 */
#include "p2p/relay/frame.hpp"

#include "proto/reader.hpp"
#include "proto/writer.hpp"

namespace qm::p2p::relay {
namespace {

using proto::ByteReader;
using proto::ProtoError;

// Copies the raw key bytes without checking that they form a usable public key; for a login,
// verify_relay_login does that.
ProtoResult<PeerId> read_key(ByteReader& reader) {
    auto bytes = reader.read_array<proto::kPublicKeySize>();
    if (!bytes) return std::unexpected(bytes.error());
    return PeerId{*bytes};
}

// Takes all that remains in the reader, so the packet must be the last field and the reader must
// cover a single body. The result is a view of the input, whose buffer must outlive it.
ProtoResult<std::span<const std::uint8_t>> read_packet(ByteReader& reader) {
    auto packet = reader.rest();
    if (packet.empty() || packet.size() > kMaxRelayedPacket)
        return std::unexpected(ProtoError::length_out_of_range(packet.size(), "relay packet"));
    (void)reader.read_bytes(packet.size());
    return packet;
}

ProtoError wrong_body_size(std::size_t size) { return ProtoError::length_out_of_range(size, "relay frame body"); }

// The body's size for the types whose size is fixed; 0 means "variable".
std::size_t fixed_body_size(FrameType type) {
    switch (type) {
        case FrameType::ServerHello: return 1 + kChallengeSize;
        case FrameType::ClientAuth: return proto::kPublicKeySize + proto::kSignatureSize;
        case FrameType::AuthAccepted: return 0;
        case FrameType::AuthRefused: return 1;
        case FrameType::PeerUnknown: return proto::kPublicKeySize;
        case FrameType::Ping:
        case FrameType::Pong: return 8;
        case FrameType::SendPacket:
        case FrameType::RecvPacket: break;
    }
    return 0;
}

// Needed because fixed_body_size gives 0 both for AuthAccepted, whose body really is empty, and
// for the packet types. Without it decode_frame would demand an empty body for packets.
bool has_variable_body(FrameType type) { return type == FrameType::SendPacket || type == FrameType::RecvPacket; }

// The cast is defined for any byte, since FrameType has a fixed underlying type; values without an
// enumerator fall out of the switch and give false.
bool known_type(std::uint8_t byte) {
    switch (static_cast<FrameType>(byte)) {
        case FrameType::ServerHello:
        case FrameType::ClientAuth:
        case FrameType::AuthAccepted:
        case FrameType::AuthRefused:
        case FrameType::SendPacket:
        case FrameType::RecvPacket:
        case FrameType::PeerUnknown:
        case FrameType::Ping:
        case FrameType::Pong: return true;
    }
    return false;
}

// Expects a type that known_type accepted and leaves the check for leftover bytes to decode_frame.
ProtoResult<Frame> decode_body(FrameType type, ByteReader& body) {
    switch (type) {
        case FrameType::ServerHello: {
            auto version = body.read_u8();
            if (!version) return std::unexpected(version.error());
            // A hello whose body is not 33 bytes was already refused for its size, so another
            // version is reported as such only when its body has the same length.
            if (*version != kProtocolVersion) return std::unexpected(ProtoError::unsupported_version(*version));
            auto challenge = body.read_array<kChallengeSize>();
            if (!challenge) return std::unexpected(challenge.error());
            return ServerHello{*challenge};
        }
        case FrameType::ClientAuth: {
            auto key = read_key(body);
            if (!key) return std::unexpected(key.error());
            auto signature = body.read_array<proto::kSignatureSize>();
            if (!signature) return std::unexpected(signature.error());
            return ClientAuth{*key, *signature};
        }
        case FrameType::AuthAccepted: return AuthAccepted{};
        case FrameType::AuthRefused: {
            auto reason = body.read_u8();
            if (!reason) return std::unexpected(reason.error());
            // Checked before the cast so that only named reasons enter the enum; adding a reason
            // means raising this bound.
            if (*reason < 1 || *reason > 4)
                return std::unexpected(ProtoError::invalid_value("relay refuse reason", *reason));
            return AuthRefused{static_cast<RefuseReason>(*reason)};
        }
        case FrameType::SendPacket:
        case FrameType::RecvPacket: {
            auto key = read_key(body);
            if (!key) return std::unexpected(key.error());
            auto packet = read_packet(body);
            if (!packet) return std::unexpected(packet.error());
            if (type == FrameType::SendPacket) return SendPacket{*key, *packet};
            return RecvPacket{*key, *packet};
        }
        case FrameType::PeerUnknown: {
            auto key = read_key(body);
            if (!key) return std::unexpected(key.error());
            return PeerUnknown{*key};
        }
        case FrameType::Ping:
        case FrameType::Pong: {
            auto nonce = body.read_u64();
            if (!nonce) return std::unexpected(nonce.error());
            if (type == FrameType::Ping) return Ping{*nonce};
            return Pong{*nonce};
        }
    }
    // decode_frame refuses unknown types earlier, so this just gives the function a result on
    // every path.
    return std::unexpected(ProtoError::unknown_kind(static_cast<std::uint8_t>(type)));
}

// Maps the variant's index to its wire type, so kTypes must list the types in the order of Frame's
// alternatives: SendPacket is at index 4 and gives 0x10.
FrameType type_of(const Frame& frame) {
    static constexpr FrameType kTypes[] = {FrameType::ServerHello, FrameType::ClientAuth,  FrameType::AuthAccepted,
                                           FrameType::AuthRefused, FrameType::SendPacket,  FrameType::RecvPacket,
                                           FrameType::PeerUnknown, FrameType::Ping,        FrameType::Pong};
    return kTypes[frame.index()];
}

}  // namespace

// Bytes 10 04 D0 (hex) give 0x04D0, a body of 1232. The type is not looked at and the size is not
// compared with kMaxFrameBody, so the result can be as large as 65535 and a caller must bound it
// before buffering.
ProtoResult<std::size_t> frame_body_size(std::span<const std::uint8_t> header) noexcept {
    if (header.size() < kFrameHeaderSize) return std::unexpected(ProtoError::truncated(kFrameHeaderSize));
    return (std::size_t{header[1]} << 8) | header[2];
}

ProtoResult<Frame> decode_frame(std::span<const std::uint8_t> bytes) noexcept {
    ByteReader reader(bytes);
    auto type_byte = reader.read_u8();
    if (!type_byte) return std::unexpected(type_byte.error());
    auto length = reader.read_u16();
    if (!length) return std::unexpected(length.error());
    if (!known_type(*type_byte)) return std::unexpected(ProtoError::unknown_kind(*type_byte));
    auto type = static_cast<FrameType>(*type_byte);
    if (*length > kMaxFrameBody) return std::unexpected(wrong_body_size(*length));
    // A packet frame passes with any length up to the cap; one too short for its key or without a
    // packet is caught by read_key or read_packet.
    if (!has_variable_body(type) && *length != fixed_body_size(type)) return std::unexpected(wrong_body_size(*length));
    auto body_bytes = reader.read_bytes(*length);
    if (!body_bytes) return std::unexpected(body_bytes.error());
    if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());
    ByteReader body(*body_bytes);
    auto frame = decode_body(type, body);
    if (!frame) return frame;
    // Catches a decoder that reads less than the size table promises.
    if (auto end = body.expect_end(); !end) return std::unexpected(end.error());
    return frame;
}

ProtoResult<void> encode_frame(const Frame& frame, std::vector<std::uint8_t>& out) {
    const FrameType type = type_of(frame);
    std::size_t body_size = fixed_body_size(type);
    std::span<const std::uint8_t> packet;
    const PeerId* packet_key = nullptr;
    if (auto* send = std::get_if<SendPacket>(&frame)) {
        packet = send->packet;
        packet_key = &send->destination;
    } else if (auto* recv = std::get_if<RecvPacket>(&frame)) {
        packet = recv->packet;
        packet_key = &recv->source;
    }
    if (packet_key) {
        // Checked before the writer is created, so a refused packet leaves `out` as it was. The
        // bound also keeps the u16 length below exact, at most 1532.
        if (packet.empty() || packet.size() > kMaxRelayedPacket)
            return std::unexpected(ProtoError::length_out_of_range(packet.size(), "relay packet"));
        body_size = proto::kPublicKeySize + packet.size();
    }
    proto::BasicByteWriter writer(out, kFrameHeaderSize + body_size);
    writer.put_u8(static_cast<std::uint8_t>(type));
    writer.put_u16(static_cast<std::uint16_t>(body_size));
    // AuthAccepted has nothing to write, and the two packet types match no branch because their
    // key and packet are written after the visit.
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, ServerHello>) {
                writer.put_u8(kProtocolVersion);
                writer.put_bytes(f.challenge);
            } else if constexpr (std::is_same_v<F, ClientAuth>) {
                writer.put_bytes(f.key.bytes);
                writer.put_bytes(f.signature);
            } else if constexpr (std::is_same_v<F, AuthRefused>) {
                writer.put_u8(static_cast<std::uint8_t>(f.reason));
            } else if constexpr (std::is_same_v<F, PeerUnknown>) {
                writer.put_bytes(f.destination.bytes);
            } else if constexpr (std::is_same_v<F, Ping> || std::is_same_v<F, Pong>) {
                writer.put_u64(f.nonce);
            }
        },
        frame);
    if (packet_key) {
        writer.put_bytes(packet_key->bytes);
        writer.put_bytes(packet);
    }
    return {};
}

}  // namespace qm::p2p::relay
