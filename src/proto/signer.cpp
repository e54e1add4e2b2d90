#include "proto/signer.hpp"

#include <sodium.h>

#include "proto/sodium_init.hpp"

namespace qm::proto {

namespace {

// libsodium's Ed25519 takes one contiguous message; control records are a few hundred bytes.
ZeroizingBytes join_parts(std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    ZeroizingBytes joined;
    joined.reserve(total);
    for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

}  // namespace

Ed25519Signer::Ed25519Signer(std::span<const std::uint8_t, 32> seed) noexcept {
    ensure_sodium();
    crypto_sign_seed_keypair(public_key_.bytes.data(), secret_.data(), seed.data());
}

ProtoResult<Ed25519Signer> Ed25519Signer::generate(RandomSource& source) noexcept {
    ZeroizingArray<32> seed;
    if (!source.fill(seed.span())) return std::unexpected(ProtoError::random_unavailable());
    return Ed25519Signer(seed.span());
}

Signature Ed25519Signer::sign_parts(std::span<const std::span<const std::uint8_t>> parts) const {
    const ZeroizingBytes message = join_parts(parts);
    Signature signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

}  // namespace qm::proto
