/*
 * Converts keys, ids and versions to and from their text forms, admits public keys, and draws
 * random stream tokens. Peer ids parsed from hex are only bytes; parse_public_key is the step that
 * turns such bytes into a VerifyingKey, whose constructor is private. The text writers push pieces
 * into a sink and stop when it refuses one, and the string-returning versions wrap them with a
 * sink that appends. Functions that use libsodium's curve or hash calls run ensure_sodium first.
 */
#include "proto/ids.hpp"

#include <sodium.h>

#include <algorithm>

#include "proto/sodium_init.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kFingerprintLabel[] = "quillmere/fingerprint/1";  // hashed with its NUL

// Returns -1 for anything but a digit or lowercase a to f, so uppercase hex is rejected and each
// key has a single accepted spelling.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The encoded neutral point: y = 1 in little-endian form, so the first byte is 1 and the rest are
// zero.
constexpr PublicKeyBytes kIdentityPoint = {1};

}  // namespace

std::string key_to_hex(std::span<const std::uint8_t, kPublicKeySize> key) {
    std::string out;
    out.reserve(2 * kPublicKeySize);
    for (std::uint8_t b : key) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

ProtoResult<PeerId> parse_peer_id_hex(std::string_view text) noexcept {
    if (text.size() != 2 * kPublicKeySize) {
        return std::unexpected(ProtoError::length_out_of_range(text.size(), "peer id hex"));
    }
    PeerId id;
    for (std::size_t i = 0; i < kPublicKeySize; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        // The cast to an unsigned byte keeps a character above 127 from being sign-extended into a
        // huge 64-bit value in the error.
        if (hi < 0) return std::unexpected(ProtoError::invalid_value("peer id hex", static_cast<std::uint8_t>(text[2 * i])));
        if (lo < 0) return std::unexpected(ProtoError::invalid_value("peer id hex", static_cast<std::uint8_t>(text[2 * i + 1])));
        id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
}

ProtoResult<VerifyingKey> parse_public_key(std::span<const std::uint8_t, kPublicKeySize> bytes) noexcept {
    ensure_sodium();
    PublicKeyBytes input;
    std::copy(bytes.begin(), bytes.end(), input.begin());

    // Decompress: adding the identity decodes the point (failing off the curve) and re-encodes it.
    PublicKeyBytes reencoded;
    if (crypto_core_ed25519_add(reencoded.data(), input.data(), kIdentityPoint.data()) != 0) {
        return std::unexpected(ProtoError::invalid_public_key());
    }
    // Small order: eight times the point is the identity.
    PublicKeyBytes multiple = reencoded;
    // Three doublings give 2, 4 and then 8 times the point. Eight is the curve's cofactor, so
    // every point of small order ends at the identity.
    for (int doubling = 0; doubling < 3; ++doubling) {
        if (crypto_core_ed25519_add(multiple.data(), multiple.data(), multiple.data()) != 0) {
            return std::unexpected(ProtoError::invalid_public_key());
        }
    }
    if (multiple == kIdentityPoint) return std::unexpected(ProtoError::invalid_public_key());
    // Canonical: the point's own encoding must be the input.
    if (reencoded != input) return std::unexpected(ProtoError::invalid_public_key());
    // The three checks above establish what VerifyingKey promises, so none may be dropped without
    // weakening the type for its users.
    return VerifyingKey(input);
}

KeyFingerprint key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> key) noexcept {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // sizeof counts the terminating NUL, which is part of the hashed label; using strlen here
    // would change every fingerprint.
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kFingerprintLabel),
                              sizeof(kFingerprintLabel));  // with the NUL: 24 bytes
    crypto_hash_sha256_update(&state, key.data(), key.size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&state, digest.data());
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i) head = head << 8 | digest[i];
    // The first eight digest bytes were read big-endian, so dropping the low 4 bits leaves the
    // leading 60, just enough for twelve 5-bit digits.
    return head >> 4;
}

bool fmt_short_id(std::uint64_t value, const TextSink& sink) {
    for (int k = 0; k < 12; ++k) {
        if ((k == 4 || k == 8) && !sink("-")) return false;
        // The shift runs from 55 down to 0, taking the highest digit first: k = 0 reads bits 59 to
        // 55 and k = 11 reads bits 4 to 0. A value of 1 prints as 0000-0000-0001.
        const unsigned digit = static_cast<unsigned>(value >> (55 - 5 * k)) & 0x1F;
        if (!sink(std::string_view(&kCrockford[digit], 1))) return false;
    }
    return true;
}

std::string short_id_text(std::uint64_t value) {
    std::string out;
    // Twelve digits and two dashes.
    out.reserve(14);
    fmt_short_id(value, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

ProtoResult<StreamToken> random_id16(RandomSource& source) noexcept {
    ZeroizingArray<16> temporary;
    const bool ok = source.fill(temporary.span());
    StreamToken token;
    std::copy(temporary.span().begin(), temporary.span().end(), token.bytes.begin());
    // Wiped before the result is tested, so the temporary is cleared on both paths.
    temporary.wipe();
    if (!ok) {
        // A failed fill may have written some bytes, so the copy in the token is cleared too.
        sodium_memzero(token.bytes.data(), token.bytes.size());
        return std::unexpected(ProtoError::random_unavailable());
    }
    return token;
}

bool fmt_three_part_version(const AppVersion& version, const TextSink& sink) {
    // The && chain stops at the first refused piece, so a failed write can leave a partial version
    // in the sink.
    return sink(std::to_string(version.major)) && sink(".") && sink(std::to_string(version.minor)) &&
           sink(".") && sink(std::to_string(version.patch));
}

std::string version_text(const AppVersion& version) {
    std::string out;
    fmt_three_part_version(version, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

}  // namespace qm::proto
