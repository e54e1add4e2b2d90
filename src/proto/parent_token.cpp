/*
 * Reads and writes a forwarding token's fields in place inside its wire bytes, and issues and
 * checks such tokens. Structural validation runs first in issuing and in both checks, so keys and
 * expiry are well formed before bindings are compared or a signature is made or verified. Signer
 * and verifier build the signed message through the same function, which keeps them in agreement.
 */
#include "proto/parent_token.hpp"

#include <algorithm>

#include "proto/reader.hpp"

namespace qm::proto {

// Copies the bytes unchecked; judging them is left to the check functions below.
ParentToken::ParentToken(std::span<const std::uint8_t, kParentTokenSize> wire) noexcept {
    std::copy(wire.begin(), wire.end(), bytes_.begin());
}

StreamId8 ParentToken::stream_id() const noexcept {
    StreamId8 id;
    std::copy_n(bytes_.begin() + 32, id.bytes.size(), id.bytes.begin());
    return id;
}

// The high byte comes first: 1 in byte 110 and 2 in byte 111 give 1 * 256 + 2 = 258.
std::uint64_t ParentToken::expires_us() const noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 104; i < 112; ++i) value = (value << 8) | bytes_[i];
    return value;
}

void ParentToken::set_expires_us(std::uint64_t expires_us) noexcept {
    for (std::size_t i = 0; i < 8; ++i)
        bytes_[104 + i] = static_cast<std::uint8_t>(expires_us >> (56 - 8 * i));
}

PeerId ParentToken::key_at(std::size_t offset) const noexcept {
    PeerId id;
    std::copy_n(bytes_.begin() + offset, id.bytes.size(), id.bytes.begin());
    return id;
}

// Nothing checks the bounds: offset plus the length must stay within the token, as for the
// signature, which ends at 112 + 64 = 176.
void ParentToken::put(std::size_t offset, std::span<const std::uint8_t> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + offset);
}

ProtoResult<void> validate_token(const ParentToken& token) noexcept {
    const PeerId streamer = token.streamer_id();
    const PeerId parent = token.parent_id();
    const PeerId child = token.child_id();
    for (const PeerId* key : {&streamer, &parent, &child}) {
        if (auto parsed = parse_public_key(*key); !parsed) return std::unexpected(parsed.error());
    }
    if (streamer == parent || streamer == child || parent == child) {
        return std::unexpected(ProtoError::invalid_value("token keys not distinct"));
    }
    if (token.expires_us() > kMaxWireTimeUs)
        return std::unexpected(ProtoError::invalid_value("token expires_us"));
    return {};
}

ProtoResult<void> check_token_binding(const ParentToken& token, const PeerId& streamer_id,
                                      const StreamId8& stream_id, const PeerId& recipient) noexcept {
    if (auto valid = validate_token(token); !valid) return valid;
    if (token.streamer_id() != streamer_id || token.stream_id() != stream_id ||
        token.child_id() != recipient) {
        return std::unexpected(ProtoError::invalid_value("AssignParent token binding"));
    }
    return {};
}

// The second span points into the token, which must outlive the returned array.
std::array<std::span<const std::uint8_t>, 2> parent_token_signing_parts(const ParentToken& token) noexcept {
    return {std::span<const std::uint8_t>(kParentTokenSignLabel), token.signed_bytes()};
}

ProtoResult<ParentToken> issue_parent_token(const Signer& streamer, const StreamId8& stream_id,
                                            const PeerId& parent_id, const PeerId& child_id,
                                            std::uint64_t expires_us) {
    ParentToken token;
    token.set_streamer_id(streamer.public_key());
    token.set_stream_id(stream_id);
    token.set_parent_id(parent_id);
    token.set_child_id(child_id);
    token.set_expires_us(expires_us);
    // Stands before signing, so a token with a bad or repeated key or too late an expiry never
    // gets a signature. A field set after the next step would no longer match the signature.
    if (auto valid = validate_token(token); !valid) return std::unexpected(valid.error());
    token.set_signature(streamer.sign_parts(parent_token_signing_parts(token)));
    return token;
}

ProtoResult<void> check_parent_permission(const ParentToken& token, const VerifyingKey& streamer_key,
                                          const StreamId8& stream_id, const PeerId& parent_id,
                                          const PeerId& connecting_child) noexcept {
    if (auto valid = validate_token(token); !valid) return valid;
    // Tying the named streamer to streamer_key first means the signature below is verified with
    // the very key the token names.
    if (token.streamer_id() != streamer_key.peer_id() || token.stream_id() != stream_id ||
        token.parent_id() != parent_id || token.child_id() != connecting_child) {
        return std::unexpected(ProtoError::invalid_value("ParentToken binding"));
    }
    return verify_signed_parts(streamer_key, parent_token_signing_parts(token), token.signature());
}

}  // namespace qm::proto
