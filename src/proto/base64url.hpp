#pragma once
// URL-safe base64 (RFC 4648 section 5) without padding, strict on decoding: no "=", no length that leaves
// a remainder of 1, and the leftover low bits of the last character must be zero, so that every byte string
// has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/error.hpp"

namespace qm::proto {

constexpr std::size_t base64url_encoded_length(std::size_t bytes) noexcept {
    return 4 * (bytes / 3) + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

// True for A-Z, a-z, 0-9, "-" and "_".
bool is_base64url_char(char c) noexcept;

// Writes the text of `bytes` into `out`, which must hold base64url_encoded_length(bytes.size()) characters;
// returns the number written.
std::size_t base64url_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

// Decodes `text` into `out`; returns the number of bytes. Kind 18 when the text is not canonical URL-safe
// base64 or does not fit `out`. On failure `out` is wiped.
ProtoResult<std::size_t> base64url_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace qm::proto
