#pragma once
// How a watch judges one dial attempt, and the per-connection random value it greets with.
//
// Guarantees: `dial_no_retry` is total over the endpoint's error kinds; `draw_hello_nonce` reports a failed
// draw instead of handing out a value that is not random.

#include <cstdint>
#include <functional>
#include <optional>

#include "rt/clock.hpp"
#include "session/viewer/viewer_types.hpp"
#include "transport/error.hpp"

namespace qm::node::viewer {

// The failure text of a dial task that failed by itself.
inline constexpr std::string_view kDialTaskContext = "dial task";

// Whether a failed dial must not be retried: a peer that closed, a time-out, no usable address, a refusal
// at transport level (the streamer's admission limits: a busy streamer, several viewers behind one address)
// and a failure with its own context (the dial task's included) are retried; a wrong peer, a refused or
// unconsented relay, a relay that is not global and a bad configuration are not.
bool dial_no_retry(const transport::TransportError& error) noexcept;

// Whether the failure asks for the dial again without the relay (when the watch holds that alternative).
bool wants_direct_only(const transport::TransportError& error) noexcept;

// Fills 16 bytes; false when the system's random source failed.
using RandomFill = std::function<bool(std::span<std::uint8_t> out)>;
RandomFill system_random_fill();
std::optional<session::viewer::HelloNonce> draw_hello_nonce(const RandomFill& fill);

// Microseconds since `origin`, saturating; 0 before it.
std::uint64_t watch_time_us(rt::Instant origin, rt::Instant now) noexcept;
// The instant of a watch time; `now` when origin + time does not fit.
rt::Instant instant_of_watch_time(rt::Instant origin, std::uint64_t time_us, rt::Instant now) noexcept;

}  // namespace qm::node::viewer
