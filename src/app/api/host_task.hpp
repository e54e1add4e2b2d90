#pragma once
// The network check as the API host holds it, and the small task that runs it on the engine's runtime.
//
// Guarantees:
// - The engine start puts the bound endpoint and the engine's runtime into the API host's
//   `bridge::NetworkCheckSlot`; the dispatcher copies them out and makes the check of the endpoint.
// - `app_host_task` runs the check with a 10 s limit and completes with its report unchanged (none when the
//   check gave none). It owns the network-check gate's hold: the running mark is cleared before the result
//   becomes visible to whoever waits, and equally when the check throws or when the task is dropped
//   unfinished (its runtime shut down), in every state. It takes no lock and never blocks its runtime.
// - The task keeps its own reference to the check, so a new engine start that refills the slot does not
//   disturb a check in progress.

#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "app/bridge/network_check_slot.hpp"
#include "portable/diagnostics/report.hpp"
#include "rt/busy_gate.hpp"
#include "rt/runtime.hpp"
#include "transport/netcheck/network_check.hpp"

namespace qm::transport {
class TransportEndpoint;
}

namespace qm::app::api {

inline constexpr std::chrono::seconds kNetworkCheckLimit{10};
inline constexpr std::size_t kReportedRelayRows = 8;

// The engine's network check, shared by reference count.
class NetworkCheck {
  public:
    virtual ~NetworkCheck() = default;
    // Runs on the engine's runtime within `limit`; none when the check produced no report.
    virtual asio::awaitable<std::optional<transport::NetworkReport>> run_network_check(
        rt::Duration limit) = 0;
};

// The check over the bound endpoint; an endpoint that is already closed gives no report. None without an
// endpoint.
std::shared_ptr<NetworkCheck> endpoint_network_check(std::shared_ptr<transport::TransportEndpoint> endpoint);

asio::awaitable<std::optional<transport::NetworkReport>> app_host_task(std::shared_ptr<NetworkCheck> check,
                                                                       rt::BusyGateHold hold);

// Starts `app_host_task` on `runtime`; a runtime that no longer takes work gives a cancelled handle (the
// hold is released at once).
rt::JoinHandle<std::optional<transport::NetworkReport>> spawn_app_host_task(
    const rt::RuntimeHandle& runtime, std::shared_ptr<NetworkCheck> check, rt::BusyGateHold hold);

// The reply form: relay rows by host, status, home and whole milliseconds (the first 8 rows only), whether a
// public IPv4 and IPv6 address was found, the port mapping unchanged.
portable::diagnostics::NetworkSummary network_report_reply(const transport::NetworkReport& report);

}  // namespace qm::app::api
