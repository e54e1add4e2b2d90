#pragma once
// The on-demand network check: for every configured relay whether this PC can reach it, which relay the
// p2p layer uses as its home, and whether this peer has public IPv4 and IPv6 addresses.
//
// Guarantees of `run_network_check`:
// - It never runs past its deadline: the time limit, but at most 30 s (a negative limit counts as zero).
//   All probes start at once and share that deadline; a probe cut short leaves its row NotChecked.
// - The home relay is read once the p2p layer reports a connected relay, or 5 s after the start (never
//   after the deadline), whichever comes first; with no relay status at all, it waits to that limit and marks
//   no row.
// - Rows follow the configured relay URLs one for one (a URL listed twice gives two rows). The home row is
//   marked home; it keeps Unresolvable and NotGlobal, becomes Healthy while the home relay is connected, and
//   otherwise Unreachable (NotChecked when its probe was not Unreachable and the deadline was under 5 s).
// - Port mapping is not tested: always Unknown. The report keeps the public addresses; the page form
//   tells only whether each exists.
//
// Errors: Context "running the network check" when the endpoint is already closed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/quic.hpp"
#include "p2p/relay_client.hpp"
#include "rt/watch.hpp"
#include "transport/endpoint/relay/pin_table.hpp"
#include "transport/error.hpp"
#include "transport/netcheck/relay_probe.hpp"

namespace qm::transport {

class TransportEndpoint;

inline constexpr std::chrono::seconds kMaxNetworkCheck{30};
inline constexpr std::chrono::seconds kHomeRelayWait{5};
inline constexpr std::string_view kRunningNetworkCheck = "running the network check";

enum class PortMappingStatus : std::uint8_t { Mapped = 0, Unavailable = 1, Unknown = 2 };

struct RelayRow {
    std::string url;  // as configured
    std::optional<rt::Duration> latency;
    bool home{false};
    RelayCheckStatus status{RelayCheckStatus::NotChecked};
    friend bool operator==(const RelayRow&, const RelayRow&) = default;
};

struct NetworkReport {
    std::vector<RelayRow> relays;
    std::optional<p2p::SocketAddr> public_ipv4;
    std::optional<p2p::SocketAddr> public_ipv6;
    PortMappingStatus port_mapping{PortMappingStatus::Unknown};
};

using RelayStatusReceiver = rt::WatchReceiver<std::vector<p2p::RelayStatus>>;

// What the check reads: the endpoint (closed or not, its current addresses), the configured relay URLs, the
// resolver for the probes, and the p2p layer's relay status list when it has one.
struct NetworkCheckSources {
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::vector<std::string> relay_urls;
    std::shared_ptr<RelayHostResolver> resolver;
    std::optional<RelayStatusReceiver> relay_status;
};

p2p::Task<TransportResult<NetworkReport>> run_network_check(NetworkCheckSources sources, rt::Duration limit);
// With the endpoint's own sources; its relay status, when set (EndpointShared::relay_status).
p2p::Task<TransportResult<NetworkReport>> run_network_check(const TransportEndpoint& endpoint, rt::Duration limit);

// Whole milliseconds, rounded down; 4294967295 when they do not fit in 32 bits.
std::uint32_t latency_millis(rt::Duration latency) noexcept;

// The page's form: {"relays": [{"host", "status", "home", "latencyMs"}...], "publicIpv4", "publicIpv6",
// "portMapping"}, keys in that order; "host" is the configured URL's host as written.
nlohmann::ordered_json network_report_json(const NetworkReport& report);

}  // namespace qm::transport
