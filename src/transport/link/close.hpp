#pragma once
// How a connection ended, as the media transport tells it to its callers.
//
// - `CloseKind` folds the QUIC layer's connection errors into four: closed by this side, closed by the
//   peer's application (with its code), idle timeout, and every other failure.
// - `local_code` is meaningful only for `ClosedLocally` and is filled only by `conn_close_reason` (from the
//   link handle's close-code cell); `peer_code` only for `ClosedByPeer`.
// - A connection without an error maps to `Failed`: callers ask only once they know it has ended.

#include <cstdint>
#include <optional>

#include "p2p/error.hpp"

namespace qm::transport {

enum class CloseKind : std::uint32_t {
    ClosedLocally = 0,
    ClosedByPeer = 1,
    TimedOut = 2,
    Failed = 3,
};

struct CloseReason {
    CloseKind kind{CloseKind::Failed};
    std::uint32_t local_code{0};
    std::uint64_t peer_code{0};
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// `local_code` goes into the result only for a local close.
CloseReason close_reason_from(const std::optional<p2p::ConnectionError>& error, std::uint32_t local_code = 0) noexcept;

// Application close codes of the media transport on connections and on frame streams.
inline constexpr std::uint32_t kCloseControlRules = 6;  // control-stream rules broken, or a control write too late
inline constexpr std::uint32_t kCloseStrikeLimit = 10;  // too many strikes within the strike window
inline constexpr std::uint64_t kStreamLate = 1;         // a frame stream missed its deadline
inline constexpr std::uint64_t kStreamMalformed = 2;    // a frame stream broke the frame format

}  // namespace qm::transport
