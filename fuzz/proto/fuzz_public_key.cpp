// Random 32-byte keys through the public key check: an accepted key re-encodes to itself and has a
// fingerprint below 2^60.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    if (size != kPublicKeySize) return -1;
    std::span<const std::uint8_t, kPublicKeySize> bytes(data, kPublicKeySize);
    auto key = parse_public_key(bytes);
    if (key) {
        if (!std::equal(key->bytes().begin(), key->bytes().end(), bytes.begin())) __builtin_trap();
        if (key_fingerprint(bytes) >= (1ULL << 60)) __builtin_trap();
    }
    return 0;
}
