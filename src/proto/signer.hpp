#pragma once
// This peer's Ed25519 signing key. The secret lives in wiping storage and is never copied out.

#include <array>
#include <cstdint>
#include <span>

#include "proto/ids.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

class Signer {
public:
    virtual ~Signer() = default;
    virtual const PeerId& public_key() const noexcept = 0;
    // Signs the concatenation of `parts`.
    virtual Signature sign_parts(std::span<const std::span<const std::uint8_t>> parts) const = 0;
};

class Ed25519Signer final : public Signer {
public:
    // From the 32-byte seed of RFC 8032.
    explicit Ed25519Signer(std::span<const std::uint8_t, 32> seed) noexcept;
    // A fresh key from `source`; kind 24 when the source fails.
    static ProtoResult<Ed25519Signer> generate(RandomSource& source = system_random()) noexcept;

    const PeerId& public_key() const noexcept override { return public_key_; }
    Signature sign_parts(std::span<const std::span<const std::uint8_t>> parts) const override;

private:
    ZeroizingArray<64> secret_;  // libsodium's form: seed then public key
    PeerId public_key_;
};

}  // namespace qm::proto
