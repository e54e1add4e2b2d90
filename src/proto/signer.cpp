#include "proto/signer.hpp"

#include <sodium.h>

#include <algorithm>

#include "proto/sodium_init.hpp"

namespace qm::proto {

namespace {

// Wipes a hash state that has seen the secret's prefix or the message.
struct HashState {
    crypto_hash_sha512_state state;
    HashState() noexcept { crypto_hash_sha512_init(&state); }
    ~HashState() { sodium_memzero(&state, sizeof state); }
    HashState(const HashState&) = delete;
    HashState& operator=(const HashState&) = delete;
    void add(std::span<const std::uint8_t> bytes) noexcept { crypto_hash_sha512_update(&state, bytes.data(), bytes.size()); }
    void add(std::span<const std::span<const std::uint8_t>> parts) noexcept {
        for (auto part : parts) add(part);
    }
    // The digest reduced modulo the group order.
    void reduced(std::uint8_t (&scalar)[crypto_core_ed25519_SCALARBYTES]) noexcept {
        ZeroizingArray<crypto_hash_sha512_BYTES> digest;
        crypto_hash_sha512_final(&state, digest.data());
        crypto_core_ed25519_scalar_reduce(scalar, digest.data());
    }
};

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

// Ed25519 as RFC 8032 defines it, hashing the parts where they lie: a frame's payload is never copied to be
// signed. The result is byte for byte that of libsodium's crypto_sign_detached over the parts joined.
Signature Ed25519Signer::sign_parts(std::span<const std::span<const std::uint8_t>> parts) const {
    ZeroizingArray<crypto_hash_sha512_BYTES> expanded;  // the clamped secret scalar, then the nonce prefix
    crypto_hash_sha512(expanded.data(), secret_.data(), 32);
    expanded.data()[0] &= 248;
    expanded.data()[31] &= 127;
    expanded.data()[31] |= 64;

    std::uint8_t nonce[crypto_core_ed25519_SCALARBYTES];
    {
        HashState h;
        h.add(std::span<const std::uint8_t>(expanded.data() + 32, 32));
        h.add(parts);
        h.reduced(nonce);
    }
    Signature signature;
    // The nonce is a uniformly drawn non-zero scalar but for a chance of 2^-252; the point is then never the
    // identity and the call cannot fail.
    (void)crypto_scalarmult_ed25519_base_noclamp(signature.data(), nonce);

    std::uint8_t challenge[crypto_core_ed25519_SCALARBYTES];
    {
        HashState h;
        h.add(std::span<const std::uint8_t>(signature.data(), 32));
        h.add(public_key_.bytes);
        h.add(parts);
        h.reduced(challenge);
    }
    ZeroizingArray<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide;  // the secret scalar, reduced
    std::copy_n(expanded.data(), 32, wide.data());
    std::uint8_t secret_scalar[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(secret_scalar, wide.data());
    std::uint8_t product[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_mul(product, challenge, secret_scalar);
    crypto_core_ed25519_scalar_add(signature.data() + 32, product, nonce);
    sodium_memzero(nonce, sizeof nonce);
    sodium_memzero(secret_scalar, sizeof secret_scalar);
    sodium_memzero(product, sizeof product);
    return signature;
}

}  // namespace qm::proto
