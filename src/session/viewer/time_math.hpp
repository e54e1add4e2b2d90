#pragma once
// Saturating microsecond arithmetic of the session: a stamp in the future counts as no time elapsed.

#include <cstdint>

namespace qm::session::viewer {

constexpr std::uint64_t elapsed_us(std::uint64_t now, std::uint64_t since) noexcept {
    return now > since ? now - since : 0;
}

constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

constexpr std::uint32_t inc_sat(std::uint32_t n) noexcept {
    return n == UINT32_MAX ? n : n + 1;
}

// 1 s doubled per earlier attempt, at most 8 s.
constexpr std::uint64_t backoff_us(std::uint32_t earlier_attempts) noexcept {
    return earlier_attempts >= 3 ? 8'000'000 : std::uint64_t{1'000'000} << earlier_attempts;
}

}  // namespace qm::session::viewer
