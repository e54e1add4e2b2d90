#pragma once
// The forwarding permission a streamer hands a newcomer: "this parent may forward this stream to this child
// until then", signed by the streamer so that no one else can grant it.

#include <array>
#include <cstdint>
#include <span>

#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/signer.hpp"

namespace qm::proto {

inline constexpr std::size_t kParentTokenSize = 176;
inline constexpr std::size_t kParentTokenSignedSize = 112;  // every byte before the signature

// "quillmere/parent/1" with its NUL: 19 bytes.
inline constexpr std::array<std::uint8_t, 19> kParentTokenSignLabel = {
    'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', '/', 'p', 'a', 'r', 'e', 'n', 't', '/', '1', 0};

// Held exactly as on the wire: streamer_id (32), stream_id (8), parent_id (32), child_id (32), expires_us
// (u64 big-endian), signature (64).
class ParentToken {
  public:
    ParentToken() noexcept { bytes_.fill(0); }
    explicit ParentToken(std::span<const std::uint8_t, kParentTokenSize> wire) noexcept;

    const std::array<std::uint8_t, kParentTokenSize>& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t, kParentTokenSignedSize> signed_bytes() const noexcept {
        return std::span(bytes_).first<kParentTokenSignedSize>();
    }

    PeerId streamer_id() const noexcept { return key_at(0); }
    StreamId8 stream_id() const noexcept;
    PeerId parent_id() const noexcept { return key_at(40); }
    PeerId child_id() const noexcept { return key_at(72); }
    std::uint64_t expires_us() const noexcept;
    std::span<const std::uint8_t, kSignatureSize> signature() const noexcept {
        return std::span(bytes_).last<kSignatureSize>();
    }

    void set_streamer_id(const PeerId& id) noexcept { put(0, id.bytes); }
    void set_stream_id(const StreamId8& id) noexcept { put(32, id.bytes); }
    void set_parent_id(const PeerId& id) noexcept { put(40, id.bytes); }
    void set_child_id(const PeerId& id) noexcept { put(72, id.bytes); }
    void set_expires_us(std::uint64_t expires_us) noexcept;
    void set_signature(const Signature& signature) noexcept { put(112, signature); }

    friend bool operator==(const ParentToken&, const ParentToken&) = default;

  private:
    PeerId key_at(std::size_t offset) const noexcept;
    void put(std::size_t offset, std::span<const std::uint8_t> bytes) noexcept;

    std::array<std::uint8_t, kParentTokenSize> bytes_;
};

// The three keys valid Ed25519 keys (kind 17, checked in field order) and pairwise distinct (kind 3 "token
// keys not distinct"); the expiry at most 2^53 (kind 3 "token expires_us"). The signature is not looked at.
ProtoResult<void> validate_token(const ParentToken& token) noexcept;

// validate_token, then the token must name this streamer, this stream and `recipient` as its child (kind 3
// "AssignParent token binding").
ProtoResult<void> check_token_binding(const ParentToken& token, const PeerId& streamer_id,
                                      const StreamId8& stream_id, const PeerId& recipient) noexcept;

// What the signature covers: the label, then token bytes 0..111.
std::array<std::span<const std::uint8_t>, 2> parent_token_signing_parts(const ParentToken& token) noexcept;

// The streamer's side: a validated token naming the signer as streamer, signed last.
ProtoResult<ParentToken> issue_parent_token(const Signer& streamer, const StreamId8& stream_id,
                                            const PeerId& parent_id, const PeerId& child_id,
                                            std::uint64_t expires_us);

// The parent's side, when a child connects with a token: validate_token; the token must name the
// streamer being watched, its stream, this parent and the connecting child (kind 3 "ParentToken binding");
// the signature must be the streamer's (kind 16). Whether the expiry has passed is the caller's to judge
// against its own clock.
ProtoResult<void> check_parent_permission(const ParentToken& token, const VerifyingKey& streamer_key,
                                          const StreamId8& stream_id, const PeerId& parent_id,
                                          const PeerId& connecting_child) noexcept;

}  // namespace qm::proto
