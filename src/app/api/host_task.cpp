/*
 * Adapts a transport endpoint to the `NetworkCheck` interface, runs the check in a task that owns
 * the busy gate's hold, and turns the finished report into the diagnostics summary. The adapter
 * and the hold are moved into the task's frame, which gives up both before its result goes out.
 * The conversion to the summary reads only the report it is given and shares no state with the
 * task.
 */
#include "app/api/host_task.hpp"

#include <algorithm>

#include "transport/endpoint/endpoint.hpp"

namespace qm::app::api {
namespace {

class EndpointNetworkCheck final : public NetworkCheck {
  public:
    explicit EndpointNetworkCheck(std::shared_ptr<transport::TransportEndpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}
    asio::awaitable<std::optional<transport::NetworkReport>> run_network_check(rt::Duration limit) override {
        auto endpoint = endpoint_;  // kept for the whole check
        auto report = co_await transport::run_network_check(*endpoint, limit);
        // The caller learns only that there is no report, not why.
        if (!report) co_return std::nullopt;
        co_return std::move(*report);
    }

  private:
    std::shared_ptr<transport::TransportEndpoint> endpoint_;
};

portable::diagnostics::RelayStatus reply_status(transport::RelayCheckStatus status) {
    using From = transport::RelayCheckStatus;
    using To = portable::diagnostics::RelayStatus;
    switch (status) {
        case From::Healthy:
            return To::Healthy;
        case From::Unresolvable:
            return To::Unresolvable;
        case From::NotGlobal:
            return To::NotGlobal;
        case From::Unreachable:
            return To::Unreachable;
        // Leaving by `break` lets a value outside the listed ones end as `NotChecked` too.
        case From::NotChecked:
            break;
    }
    return To::NotChecked;
}

portable::diagnostics::PortMapping reply_port_mapping(transport::PortMappingStatus status) {
    switch (status) {
        case transport::PortMappingStatus::Mapped:
            return portable::diagnostics::PortMapping::Mapped;
        case transport::PortMappingStatus::Unavailable:
            return portable::diagnostics::PortMapping::Unavailable;
        case transport::PortMappingStatus::Unknown:
            break;
    }
    return portable::diagnostics::PortMapping::Unknown;
}

}  // namespace

std::shared_ptr<NetworkCheck> endpoint_network_check(std::shared_ptr<transport::TransportEndpoint> endpoint) {
    // A null endpoint has to stop here, because the adapter dereferences its pointer without a
    // test.
    if (!endpoint) return nullptr;
    return std::make_shared<EndpointNetworkCheck>(std::move(endpoint));
}

asio::awaitable<std::optional<transport::NetworkReport>> app_host_task(std::shared_ptr<NetworkCheck> check,
                                                                       rt::BusyGateHold hold) {
    // The hold and the reference live in this frame: destroying it unfinished releases both.
    std::optional<transport::NetworkReport> report;
    try {
        report = co_await check->run_network_check(kNetworkCheckLimit);
    } catch (...) {
        hold.release();
        check.reset();
        throw;
    }
    // The frame's parameters are destroyed only after `co_return` has stored the result. Left to
    // their destructors, the hold could still mark the gate as busy when a waiter already has the
    // report.
    hold.release();
    check.reset();
    co_return report;
}

// An asio coroutine starts suspended, so the hold already sits in its frame before any of the body
// runs.
rt::JoinHandle<std::optional<transport::NetworkReport>> spawn_app_host_task(
    const rt::RuntimeHandle& runtime, std::shared_ptr<NetworkCheck> check, rt::BusyGateHold hold) {
    return runtime.spawn(app_host_task(std::move(check), std::move(hold)));
}

portable::diagnostics::NetworkSummary network_report_reply(const transport::NetworkReport& report) {
    std::vector<portable::diagnostics::RelayProbe> probes;
    // The cut follows the report's own order and comes before the rows are formatted: 12 relays
    // give the first 8, 3 relays give all 3.
    const std::size_t kept = std::min(report.relays.size(), kReportedRelayRows);
    probes.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto& row = report.relays[i];
        probes.push_back({row.url, row.latency, row.home, reply_status(row.status)});
    }
    portable::diagnostics::NetworkSummary summary;
    summary.relays = portable::diagnostics::relay_rows_for_report(probes);
    // Only the presence of an address goes into the summary, not the address itself.
    summary.public_ipv4 = report.public_ipv4.has_value();
    summary.public_ipv6 = report.public_ipv6.has_value();
    summary.port_mapping = reply_port_mapping(report.port_mapping);
    return summary;
}

}  // namespace qm::app::api
