#pragma once
// A byte cursor over a received buffer. Every read takes its field from the front or fails; views returned
// by the reader point into the caller's buffer (no copies).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/error.hpp"

namespace qm::proto {

// Every time on the wire is at most 2^53 microseconds, so that it converts to a double without loss.
inline constexpr std::uint64_t kMaxWireTimeUs = 9007199254740992ULL;

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

    std::size_t remaining() const noexcept { return rest_.size(); }
    bool empty() const noexcept { return rest_.empty(); }
    std::span<const std::uint8_t> rest() const noexcept { return rest_; }

    ProtoResult<std::uint8_t> read_u8() noexcept;
    ProtoResult<std::uint16_t> read_u16() noexcept;
    ProtoResult<std::uint32_t> read_u32() noexcept;
    ProtoResult<std::uint64_t> read_u64() noexcept;

    // Exactly n bytes, as a view; kind 0 needing n when fewer remain.
    ProtoResult<std::span<const std::uint8_t>> read_bytes(std::size_t n) noexcept;

    template <std::size_t N>
    ProtoResult<std::array<std::uint8_t, N>> read_array() noexcept {
        auto bytes = read_bytes(N);
        if (!bytes) return std::unexpected(bytes.error());
        std::array<std::uint8_t, N> out;
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return out;
    }

    // One byte, 0 or 1; any other value is kind 3 with `field` and the byte.
    ProtoResult<bool> read_bool(const char* field = "boolean") noexcept;

    // A u64 of microseconds at most 2^53; larger is kind 3 with `field`.
    ProtoResult<std::uint64_t> read_time_us(const char* field) noexcept;

    // A length byte (kind 0 needing 1), at most `limit` (kind 2 with the length and `field`), then that many
    // bytes (kind 0 needing the length) of UTF-8 (kind 11 with `field` and the bad position).
    ProtoResult<std::string_view> read_short_text(std::size_t limit, const char* field) noexcept;

    // A flag byte (0 absent, 1 present, else kind 3 "boolean"), a length byte and the text. With flag 0 the
    // length must be 0; with flag 1 it must be 1..limit; else kind 2 with the length and `field`.
    ProtoResult<std::optional<std::string_view>> read_text_with_flag(std::size_t limit,
                                                                     const char* field) noexcept;

    // Kind 1 when bytes are left.
    ProtoResult<void> expect_end() const noexcept;

private:
    template <class T>
    ProtoResult<T> read_be() noexcept;

    std::span<const std::uint8_t> rest_;
};

}  // namespace qm::proto
