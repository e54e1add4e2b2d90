#pragma once
// The message in which two peers of a relayed connection tell each other, through the relay, the UDP
// addresses at which they might be reached directly, so that each can try them.
//
// It travels as a relayed packet and must never be taken for a QUIC packet or a STUN message:
//   0x00, "QMC1", count (1 byte, at most kMaxCandidates), then per address:
//   family (4 or 6), the address (4 or 16 bytes), the port (2 bytes, big-endian, not 0).
// Decoding refuses (nullopt) anything else: another first byte or label, a count over the limit, an unknown
// family, a zero port, a short message or bytes left over.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace qm::p2p::relay {

inline constexpr std::size_t kMaxCandidates = 16;

// True when the packet starts as a candidate message does (whether or not the rest decodes).
bool looks_like_candidates(std::span<const std::uint8_t> packet) noexcept;

// The first kMaxCandidates addresses (IPv6 scopes dropped).
std::vector<std::uint8_t> encode_candidates(std::span<const asio::ip::udp::endpoint> addresses);
std::optional<std::vector<asio::ip::udp::endpoint>> decode_candidates(std::span<const std::uint8_t> packet);

}  // namespace qm::p2p::relay
