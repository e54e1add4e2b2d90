#pragma once
// STUN binding requests and responses (RFC 8489), the part a client needs to learn its reflexive address and
// a server needs to tell it.
//
// A request carries no attributes. A response carries XOR-MAPPED-ADDRESS and FINGERPRINT; when reading one,
// MAPPED-ADDRESS is taken from servers that send only that, FINGERPRINT is checked when present, and a response
// with an unknown comprehension-required attribute is refused, as the RFC asks. Parsing never reads past the
// message and refuses any length that does not add up.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "proto/error.hpp"

namespace qm::p2p::stun {

using proto::ProtoResult;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

// A binding request with this transaction id.
std::vector<std::uint8_t> encode_binding_request(const TransactionId& id);

// A success response telling `observed` to the sender of request `id`.
std::vector<std::uint8_t> encode_binding_response(const TransactionId& id, const asio::ip::udp::endpoint& observed);

// The transaction id of a binding request. Errors (kind 3 unless said): "stun header" for bits, cookie or
// length that are not STUN's; kind 0 for a message shorter than its header or its length; "stun message type"
// for anything but a binding request; "stun attribute" for an attribute running past the message;
// "stun fingerprint" for a FINGERPRINT that does not match.
ProtoResult<TransactionId> decode_binding_request(std::span<const std::uint8_t> message) noexcept;

struct BindingResponse {
    TransactionId id{};
    asio::ip::udp::endpoint mapped;
};

// The mapped address of a binding success response, with the errors of decode_binding_request and:
// "stun message type" for anything but a binding success response, "stun address" for an address attribute
// of the wrong size or family, "stun mapped address" when neither address attribute is there,
// "stun unknown attribute" for an unknown comprehension-required attribute.
ProtoResult<BindingResponse> decode_binding_response(std::span<const std::uint8_t> message) noexcept;

// True when the bytes look like a STUN message (first two bits zero and the magic cookie), so that a socket
// shared with QUIC can tell the two apart: QUIC packets have the first bit set (long header) or the second
// (fixed bit) set.
bool looks_like_stun(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qm::p2p::stun
