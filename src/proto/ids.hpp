#pragma once
// The value types that name peers, streams and versions, and their text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "proto/error.hpp"
#include "proto/random.hpp"

namespace qm::proto {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// A peer's Ed25519 public key as bytes; not checked to be a usable key (see parse_public_key).
struct PeerId {
    PublicKeyBytes bytes{};
    friend auto operator<=>(const PeerId&, const PeerId&) = default;
};

// A key that passed parse_public_key: on the curve, not of small order, canonically encoded.
class VerifyingKey {
public:
    const PublicKeyBytes& bytes() const noexcept { return bytes_; }
    PeerId peer_id() const noexcept { return PeerId{bytes_}; }
    friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

private:
    friend ProtoResult<VerifyingKey> parse_public_key(std::span<const std::uint8_t, kPublicKeySize>) noexcept;
    explicit VerifyingKey(const PublicKeyBytes& bytes) noexcept : bytes_(bytes) {}
    PublicKeyBytes bytes_;
};

// The first 60 bits of SHA-256("quillmere/fingerprint/1\0" || key); always below 2^60.
using KeyFingerprint = std::uint64_t;

// The 16 random bytes of one live stream.
struct StreamToken {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const StreamToken&, const StreamToken&) = default;
};

struct AppVersion {
    std::uint16_t major{0};
    std::uint16_t minor{0};
    std::uint16_t patch{0};
    friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

// A text formatter: takes one piece of text, answers false when it could not take it.
using TextSink = std::function<bool(std::string_view)>;

std::string key_to_hex(std::span<const std::uint8_t, kPublicKeySize> key);
inline std::string key_to_hex(const PeerId& id) { return key_to_hex(std::span(id.bytes)); }

// Exactly 64 lowercase hexadecimal characters; no trimming, no case folding.
ProtoResult<PeerId> parse_peer_id_hex(std::string_view text) noexcept;

ProtoResult<VerifyingKey> parse_public_key(std::span<const std::uint8_t, kPublicKeySize> bytes) noexcept;
inline ProtoResult<VerifyingKey> parse_public_key(const PeerId& id) noexcept {
    return parse_public_key(std::span(id.bytes));
}

KeyFingerprint key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> key) noexcept;
inline KeyFingerprint key_fingerprint(const PeerId& id) noexcept { return key_fingerprint(std::span(id.bytes)); }

// Writes XXXX-XXXX-XXXX in Crockford base32 (bits above 59 are not shown); stops at the first failed write.
bool fmt_short_id(std::uint64_t value, const TextSink& sink);
std::string short_id_text(std::uint64_t value);

// 16 bytes from `source`; kind 24 when it fails.
ProtoResult<StreamToken> random_id16(RandomSource& source = system_random()) noexcept;

bool fmt_three_part_version(const AppVersion& version, const TextSink& sink);
std::string version_text(const AppVersion& version);

}  // namespace qm::proto

template <>
struct std::hash<qm::proto::PeerId> {
    std::size_t operator()(const qm::proto::PeerId& id) const noexcept {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes[i];
        return h;
    }
};
