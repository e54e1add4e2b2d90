#pragma once
// Saturating arithmetic for the session's counters and clocks: every sum, product and difference stops at
// the type's bounds instead of wrapping, so that a hostile or long-running peer can never turn a large
// count into a small one.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace qm::session {

template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) noexcept {
    T out{};
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T sat_mul(T a, T b) noexcept {
    T out{};
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T sat_sub(T a, T b) noexcept {
    return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T sat_inc(T a) noexcept {
    return sat_add(a, T{1});
}

// `now - then`, 0 when `then` lies in the future: a stamp ahead of the clock counts as no time elapsed.
constexpr std::uint64_t elapsed_us(std::uint64_t now, std::uint64_t then) noexcept { return sat_sub(now, then); }

// A u64 narrowed to u32 at its maximum.
constexpr std::uint32_t clamp_u32(std::uint64_t v) noexcept {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

// Rounds a finite, non-negative double to u64, saturating; NaN and negatives give 0.
inline std::uint64_t round_to_u64(double v) noexcept {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// v limited to [lo, hi], never undefined: with lo above hi the upper bound wins.
template <class T>
constexpr T clamp_to(T v, T lo, T hi) noexcept {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace qm::session
