#pragma once
// Fixtures of the message suites: real Ed25519 keys from fixed seeds, and a builder of wire bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

namespace qm::proto::testbytes {

// Big-endian fields appended in order, for hand-made messages.
struct Bytes {
    std::vector<std::uint8_t> v;
    Bytes& u8(std::uint64_t x) { return put(x, 1); }
    Bytes& u16(std::uint64_t x) { return put(x, 2); }
    Bytes& u32(std::uint64_t x) { return put(x, 4); }
    Bytes& u64(std::uint64_t x) { return put(x, 8); }
    Bytes& fill(std::size_t n, std::uint8_t b) {
        v.insert(v.end(), n, b);
        return *this;
    }
    Bytes& raw(std::span<const std::uint8_t> b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    // A length byte, then the text.
    Bytes& text(std::string_view t) {
        u8(t.size());
        v.insert(v.end(), t.begin(), t.end());
        return *this;
    }
    Bytes& put(std::uint64_t x, int width) {
        for (int i = width - 1; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
};

}  // namespace qm::proto::testbytes
