#pragma once
// Deterministic keys for the message suites: real Ed25519 keys from fixed seeds.

#include <array>
#include <cstdint>

#include "proto/signer.hpp"

namespace qm::proto::testkeys {

inline Ed25519Signer signer_from(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return Ed25519Signer(seed);
}

inline PeerId key_of(std::uint8_t n) {
    return signer_from(n).public_key();
}

// 32 zero bytes: a point of small order, refused by parse_public_key.
inline PeerId invalid_key() {
    return PeerId{};
}

}  // namespace qm::proto::testkeys
