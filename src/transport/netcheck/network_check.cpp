/*
 * Probes the configured relays while waiting for the p2p layer's home relay, then merges both into
 * one report. Each URL gets its row before its probe starts, and the probe carries that row's
 * index, so results may finish in any order. One select loop takes in probe results, relay status
 * changes and the home timer. The home relay is merged last because it may overrule what a probe
 * wrote. The JSON form is built separately from a finished report.
 */
#include "transport/netcheck/network_check.hpp"

#include <algorithm>
#include <limits>

#include <asio/this_coro.hpp>

#include "proto/relay_url.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/relay/relay_url.hpp"

namespace qm::transport {
namespace {

using Clock = std::chrono::steady_clock;

bool any_connected(const std::vector<p2p::RelayStatus>& relays) {
    return std::ranges::any_of(relays, [](const p2p::RelayStatus& r) { return r.state == p2p::RelayState::Connected; });
}

// Rows are matched by normalized host, so two URLs with the same host are both marked. Only the
// status changes; a latency the probe measured stays. With a home that is not connected, a Healthy
// row becomes NotChecked under a 2 s deadline and Unreachable under a 10 s one.
void mark_home(std::vector<RelayRow>& rows, const FirstRelayHost& home, bool short_deadline) {
    const std::string home_host = normalize_host_name(home.host);
    for (auto& row : rows) {
        if (relay_host_name(row.url) != home_host) continue;
        row.home = true;
        if (row.status == RelayCheckStatus::Unresolvable || row.status == RelayCheckStatus::NotGlobal) continue;
        if (home.connected) {
            row.status = RelayCheckStatus::Healthy;
        } else if (row.status != RelayCheckStatus::Unreachable && short_deadline) {
            row.status = RelayCheckStatus::NotChecked;
        } else {
            row.status = RelayCheckStatus::Unreachable;
        }
    }
}

}  // namespace

p2p::Task<TransportResult<NetworkReport>> run_network_check(NetworkCheckSources sources, rt::Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    if (!sources.endpoint || sources.endpoint->is_closed()) {
        co_return std::unexpected(TransportError::context(kRunningNetworkCheck, "the endpoint is closed"));
    }
    const rt::Instant start = rt::clock_for(executor)->now();
    // A limit of 60 s gives a deadline of start + 30 s and a home limit of start + 5 s; a limit of
    // 2 s puts both at start + 2 s.
    const rt::Duration bounded = std::clamp<rt::Duration>(limit, rt::Duration::zero(), kMaxNetworkCheck);
    const rt::Instant deadline = start + bounded;
    const rt::Instant home_limit = std::min<rt::Instant>(start + kHomeRelayWait, deadline);

    NetworkReport report;
    for (const auto& address : sources.endpoint->current_addresses().direct) {
        if (!is_global_ip(address.address())) continue;
        // The first global address of each family wins; later ones are ignored.
        auto& slot = address.address().is_v4() ? report.public_ipv4 : report.public_ipv6;
        if (!slot) slot = address;
    }

    for (const auto& url : sources.relay_urls) report.relays.push_back(RelayRow{url});
    rt::JoinSet<std::optional<RelayProbeResult>> probes(executor);
    for (std::size_t i = 0; i < sources.relay_urls.size(); ++i) {
        probes.spawn(probe_relay(relay_host_name(sources.relay_urls[i]), i, sources.resolver, deadline));
    }

    // The probes and the wait for the home relay run side by side.
    rt::Timer home_timer(executor);
    home_timer.arm_at(home_limit);
    bool home_done = false;
    bool status_open = sources.relay_status.has_value();
    RelayStatusReceiver idle;  // stands in for a missing status list; its branch stays disabled
    // A reference, so that the select branch and `take_home` work on the same receiver.
    RelayStatusReceiver& status = sources.relay_status ? *sources.relay_status : idle;
    std::optional<FirstRelayHost> home;
    // Setting `home_done` disables both the status and the timer branch, so this runs at most
    // once. Without a status list `home` stays empty and no row is marked.
    auto take_home = [&] {
        home_done = true;
        if (sources.relay_status) home = first_relay_host(sources.relay_status->borrow_and_mark_seen());
    };
    // A relay may already be connected, and then no further change need come; without this first
    // look the check could wait out the whole home limit.
    if (status_open && any_connected(status.borrow_and_mark_seen())) take_home();
    // Both halves must finish: with no relay URLs the loop still waits for the home relay, and
    // with the home relay known it still collects the remaining probes.
    while (!probes.empty() || !home_done) {
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(probes, !probes.empty()),
                                          rt::branch(status, !home_done && status_open),
                                          rt::branch(home_timer, !home_done));
        switch (picked.index()) {
            case 0: {
                auto& finished = std::get<0>(picked);
                // The outer test covers a task that ended without a value, the inner one a probe
                // cut off by the deadline. Either way the row keeps its initial NotChecked.
                if (finished.outcome && *finished.outcome) {
                    auto& result = **finished.outcome;
                    report.relays[result.index].status = result.status;
                    report.relays[result.index].latency = result.latency;
                }
                break;
            }
            case 1:
                if (!std::get<1>(picked)) {
                    status_open = false;  // the list can no longer change: wait out the limit
                } else if (any_connected(status.borrow())) {
                    take_home();
                }
                break;
            // The home timer fired: take the list as it stands, even with no relay connected.
            default: take_home(); break;
        }
    }
    // Runs after the loop so that no late probe result can overwrite the home row. The flag is
    // false for a limit of exactly 5 s.
    if (home) mark_home(report.relays, *home, deadline < start + kHomeRelayWait);
    report.port_mapping = PortMappingStatus::Unknown;
    co_return report;
}

// Gathers its own copies and shared pointers before the only wait, so `endpoint` is not read once
// the check is under way.
p2p::Task<TransportResult<NetworkReport>> run_network_check(const TransportEndpoint& endpoint, rt::Duration limit) {
    const auto& shared = *endpoint.shared;
    NetworkCheckSources sources{shared.endpoint(), shared.config().relay_urls, shared.system_resolver,
                                shared.relay_status};
    co_return co_await run_network_check(std::move(sources), limit);
}

// A negative duration gives 0 instead of wrapping to a huge unsigned value; 1.9 ms gives 1.
std::uint32_t latency_millis(rt::Duration latency) noexcept {
    if (latency < rt::Duration::zero()) return 0;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    return millis > static_cast<std::int64_t>(most) ? most : static_cast<std::uint32_t>(millis);
}

nlohmann::ordered_json network_report_json(const NetworkReport& report) {
    auto relays = nlohmann::ordered_json::array();
    for (const auto& row : report.relays) {
        nlohmann::ordered_json entry;
        entry["host"] = std::string(proto::relay_url_host(row.url));
        entry["status"] = std::string(relay_check_status_word(row.status));
        entry["home"] = row.home;
        // Null means that no latency was measured, while 0 is a measured time under one
        // millisecond. The explicit JSON type gives both arms of the conditional a common type.
        entry["latencyMs"] = row.latency ? nlohmann::ordered_json(latency_millis(*row.latency)) : nullptr;
        relays.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["relays"] = std::move(relays);
    out["publicIpv4"] = report.public_ipv4.has_value();
    out["publicIpv6"] = report.public_ipv6.has_value();
    switch (report.port_mapping) {
        case PortMappingStatus::Mapped: out["portMapping"] = "mapped"; break;
        case PortMappingStatus::Unavailable: out["portMapping"] = "unavailable"; break;
        case PortMappingStatus::Unknown: out["portMapping"] = "unknown"; break;
    }
    return out;
}

}  // namespace qm::transport
