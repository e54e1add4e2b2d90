#pragma once
// How a relay client proves its key: it signs the relay's fresh challenge, bound to the relay's host name,
// under a versioned label, so that a signature made for one relay or one login cannot be replayed at another.
//
//   statement = "quillmere/relay-auth/1" NUL || u8 length of the host name || host name || challenge [32]
//
// A relay that verified the statement knows the key of every client it forwards for; an incoming attempt
// through it may then be keyed by that peer's key before any TLS work on the QUIC connection.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "p2p/relay/frame.hpp"
#include "proto/signer.hpp"

namespace qm::p2p::relay {

inline constexpr std::array<std::uint8_t, 23> kAuthLabel = {'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', '/', 'r', 'e',
                                                            'l', 'a', 'y', '-', 'a', 'u', 't', 'h', '/', '1', 0};
// Host names are at most 253 bytes, so the length fits its byte.
inline constexpr std::size_t kMaxHostName = 253;

// The answer to a ServerHello. The host name is the one the client connected to (its relay URL's host).
ClientAuth sign_relay_login(const proto::Signer& signer, std::string_view host,
                            std::span<const std::uint8_t, kChallengeSize> challenge);

// Checks a login against the challenge this relay sent and its own host name: kind 17 when the key is not a
// usable Ed25519 key, kind 16 when the signature does not verify (strictly), kind 2 with "relay host name"
// when the host name is too long.
ProtoResult<void> verify_relay_login(const ClientAuth& login, std::string_view host,
                                     std::span<const std::uint8_t, kChallengeSize> challenge) noexcept;

}  // namespace qm::p2p::relay
