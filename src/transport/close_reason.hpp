#pragma once
// A connection's close-reason cell: at most one 32-bit application close code; the first recorded stays.
// Shared by reference among the accept path, both guards and the streamer. Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>

namespace qm::transport {

class CloseCodeCell {
  public:
    // True when this call recorded `code`; false when a code was already there.
    bool record(std::uint32_t code) noexcept {
        std::uint64_t empty = 0;
        return value_.compare_exchange_strong(empty, (std::uint64_t{1} << 32) | code, std::memory_order_acq_rel);
    }
    std::optional<std::uint32_t> code() const noexcept {
        const auto v = value_.load(std::memory_order_acquire);
        if (v == 0) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }

  private:
    std::atomic<std::uint64_t> value_{0};  // bit 32 set once a code is there
};

// Application close codes the endpoint sends, always with an empty reason.
inline constexpr std::uint32_t kCloseReleased = 0;
inline constexpr std::uint32_t kCloseNotAuthenticated = 5;
inline constexpr std::uint32_t kClosePeerMismatch = 6;
inline constexpr std::uint32_t kCloseRefused = 7;

}  // namespace qm::transport
