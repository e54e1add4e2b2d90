#pragma once
// Small text helpers shared by the stores: lossy UTF-8, lowercase hexadecimal, Unicode lower-casing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::portable {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per offending byte).
std::string lossy_utf8(std::string_view bytes);

// Two lowercase hexadecimal digits per byte, high nibble first; empty for no bytes.
std::string encode_hex_lower(std::span<const std::uint8_t> bytes);

// Exactly 2 * N characters of 0-9 and a-f, else nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_lower(std::string_view text) noexcept {
    if (text.size() != 2 * N) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

inline std::optional<std::array<std::uint8_t, 16>> parse_hex16_lower(std::string_view text) noexcept {
    return parse_hex_lower<16>(text);
}
inline std::optional<std::array<std::uint8_t, 32>> parse_hex32_lower(std::string_view text) noexcept {
    return parse_hex_lower<32>(text);
}

// The whole text lower-cased code point by code point with each one's full Unicode mapping (ICU's root
// rules, no context such as the final sigma); ill-formed bytes become U+FFFD first.
std::string lowercase_per_code_point(std::string_view text);

// True when both texts fold to the same characters: each code point through the confusable folding of
// display names, then its full lower-case mapping (one to three characters).
bool is_confusable_with(std::string_view a, std::string_view b);

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace qm::portable
