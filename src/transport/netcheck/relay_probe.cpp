/*
 * Tests one relay by resolving its name, checking the addresses and opening plain TCP connections
 * until one succeeds. Two races are nested: the whole probe runs as a task against the caller's
 * deadline, and inside it each connection runs as a task against its own limit. The caller's index
 * passes through unchanged, so that results can be matched to relays.
 */
#include "transport/netcheck/relay_probe.hpp"

#include <algorithm>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/endpoint/relay/relay_url.hpp"

namespace qm::transport {
namespace {

p2p::Task<bool> connect_once(asio::ip::tcp::endpoint to) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::error_code ec;
    // The error goes into `ec` instead of being thrown, so a refused connection is an ordinary
    // false.
    co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    // Saved first, because the close below overwrites `ec`.
    const bool opened = !ec;
    socket.close(ec);  // only whether it opened matters
    co_return opened;
}

// Whether a connection to `to` opened within the attempt limit.
p2p::Task<bool> attempt(asio::any_io_executor executor, asio::ip::tcp::endpoint to) {
    // When the limit wins, leaving this function drops the handle and aborts the pending connect.
    rt::AbortOnDrop<bool> connecting(rt::spawn(executor, connect_once(to)));
    rt::Timer limit(executor);
    limit.arm_after(kRelayProbeAttemptLimit);
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(connecting), rt::branch(limit));
    if (picked.index() == 1) co_return false;
    auto& outcome = std::get<0>(picked);
    co_return outcome && *outcome;
}

p2p::Task<RelayProbeResult> probe(std::string host, std::size_t index, std::shared_ptr<RelayHostResolver> resolver) {
    auto executor = co_await asio::this_coro::executor;
    // Starts as Unresolvable, so the early return for a failed or empty answer needs no status of
    // its own.
    RelayProbeResult result{index, std::nullopt, RelayCheckStatus::Unresolvable};
    auto resolved = co_await resolver->resolve_relay_host(std::move(host));
    if (!resolved || resolved->empty()) co_return result;
    // One public and one private address together give NotGlobal. The empty answer must be ruled
    // out before this, since `all_of` is true for an empty list.
    if (!std::ranges::all_of(*resolved, [](const asio::ip::address& a) { return is_global_ip(a); })) {
        result.status = RelayCheckStatus::NotGlobal;
        co_return result;
    }
    auto clock = rt::clock_for(executor);
    // Four attempts of 3 s can take 12 s, so a shorter deadline may cut the probe off before
    // Unreachable is reached.
    const std::size_t tried = std::min(resolved->size(), kRelayProbeAddresses);
    for (std::size_t i = 0; i < tried; ++i) {
        // Taken anew for each address: if the first times out after 3 s and the second opens in 40
        // ms, the latency is 40 ms, without the name lookup.
        const rt::Instant began = clock->now();
        if (co_await attempt(executor, asio::ip::tcp::endpoint((*resolved)[i], kRelayProbePort))) {
            result.latency = clock->now() - began;
            result.status = RelayCheckStatus::Healthy;
            co_return result;
        }
    }
    result.status = RelayCheckStatus::Unreachable;
    co_return result;
}

}  // namespace

std::string_view relay_check_status_word(RelayCheckStatus status) noexcept {
    switch (status) {
        case RelayCheckStatus::Healthy: return "healthy";
        case RelayCheckStatus::Unresolvable: return "unresolvable";
        case RelayCheckStatus::NotGlobal: return "notGlobal";
        case RelayCheckStatus::Unreachable: return "unreachable";
        case RelayCheckStatus::NotChecked: break;
    }
    return "notChecked";
}

p2p::Task<std::optional<RelayProbeResult>> probe_relay(std::string host, std::size_t index,
                                                       std::shared_ptr<RelayHostResolver> resolver,
                                                       rt::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    rt::AbortOnDrop<RelayProbeResult> running(rt::spawn(executor, probe(std::move(host), index, std::move(resolver))));
    rt::Timer limit(executor);
    limit.arm_at(deadline);
    // A probe that has finished wins over a deadline that passed at the same time.
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(running), rt::branch(limit));
    if (picked.index() == 1) co_return std::nullopt;
    auto& outcome = std::get<0>(picked);
    // A task that ended without a value looks to the caller like a passed deadline.
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

}  // namespace qm::transport
