/*
 * Converts between bytes and unpadded URL-safe base64 text in buffers the caller provides.
 * Encoding is done here, three bytes to four characters; decoding checks length, room and alphabet
 * first and then leaves the conversion to libsodium.
 */
#include "proto/base64url.hpp"

#include <sodium.h>

#include <algorithm>

#include "proto/sodium_init.hpp"

namespace qm::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::size_t decoded_length(std::size_t chars) noexcept {
    // 43 characters give 3 * 10 + 2 = 32 bytes. A remainder of 1 has no valid meaning; the decoder
    // refuses it before it asks for this length.
    return 3 * (chars / 4) + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

}  // namespace

bool is_base64url_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::size_t base64url_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out[n++] = kAlphabet[v >> 18 & 63];
        out[n++] = kAlphabet[v >> 12 & 63];
        out[n++] = kAlphabet[v >> 6 & 63];
        out[n++] = kAlphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // The absent bytes count as zero, which leaves the spare low bits clear as the decoder
        // demands. The single byte 0xFF gives the indexes 63 and 48, so "_w".
        const std::uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        out[n++] = kAlphabet[v >> 18 & 63];
        out[n++] = kAlphabet[v >> 12 & 63];
        if (left == 2) out[n++] = kAlphabet[v >> 6 & 63];
    }
    return n;
}

ProtoResult<std::size_t> base64url_decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
    // Our own checks first: libsodium would skip nothing here, but it must never see padding or another
    // alphabet, and the output must fit.
    if (text.size() % 4 == 1 || decoded_length(text.size()) > out.size() ||
        !std::ranges::all_of(text, is_base64url_char)) {
        return std::unexpected(ProtoError::invalid_base64());
    }
    ensure_sodium();
    std::size_t written = 0;
    // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
    // text, hence the comparison with the text's end below.
    const char* end = nullptr;
    // libsodium refuses non-zero leftover bits in the last character.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        // A failed conversion may already have written some bytes, so the whole buffer is cleared,
        // not just `written` bytes.
        sodium_memzero(out.data(), out.size());
        return std::unexpected(ProtoError::invalid_base64());
    }
    return written;
}

}  // namespace qm::proto
