#pragma once
// Whether this PC can reach one relay at all: its name resolves, every address it resolves to is globally
// routable, and a plain TCP connection to port 443 of one of its first four addresses opens. The probe does
// not speak the relay protocol.
//
// Guarantees of `probe_relay`:
// - A failed resolution or an empty answer is Unresolvable; any non-global address in the answer is
//   NotGlobal, before any connection is tried.
// - Addresses are tried one after another in the resolver's order (IPv4 first), at most four, each for at
//   most 3 s; the first connection that opens gives Healthy with the time that attempt took, and is closed
//   at once. None opening gives Unreachable. Only Healthy has a latency.
// - Everything runs under the caller's deadline: when it passes first, the probe stops where it is (an
//   attempt in progress is abandoned) and gives no result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/clock.hpp"
#include "transport/endpoint/relay/pin_table.hpp"

namespace qm::transport {

enum class RelayCheckStatus : std::uint8_t {
    Healthy = 0,
    Unresolvable = 1,
    NotGlobal = 2,
    Unreachable = 3,
    NotChecked = 4,
};

// "healthy", "unresolvable", "notGlobal", "unreachable", "notChecked".
std::string_view relay_check_status_word(RelayCheckStatus status) noexcept;

inline constexpr std::uint16_t kRelayProbePort = 443;
inline constexpr std::size_t kRelayProbeAddresses = 4;
inline constexpr std::chrono::seconds kRelayProbeAttemptLimit{3};

struct RelayProbeResult {
    std::size_t index{0};
    std::optional<rt::Duration> latency;  // Healthy only
    RelayCheckStatus status{RelayCheckStatus::NotChecked};
    friend bool operator==(const RelayProbeResult&, const RelayProbeResult&) = default;
};

// `host` is the relay's host name in normal form.
p2p::Task<std::optional<RelayProbeResult>> probe_relay(std::string host, std::size_t index,
                                                       std::shared_ptr<RelayHostResolver> resolver,
                                                       rt::Instant deadline);

}  // namespace qm::transport
