/*
 * Builds a listening endpoint from its configuration, starts the tasks that serve it and shuts it
 * down again. The bind_endpoint overloads form a chain: the first supplies the real binder, the
 * second the system resolver, and the third does the work, so a caller can substitute either part.
 * The third validates, prepares the options and binds, and only then creates admission, the peer
 * channel, the shared state and the accept and ticket tasks. Peers queued by the accept path come
 * out through next_accepted.
 */
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "p2p/endpoint_builder.hpp"
#include "proto/relay_url.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "transport/endpoint/accept.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/relay/pinning_resolver.hpp"
#include "transport/endpoint/relay/system_resolver.hpp"

namespace qm::transport {

p2p::Bytes media_protocol() { return p2p::Bytes(kMediaProtocol.begin(), kMediaProtocol.end()); }

// The id is read through the member because the parameter has been moved from by then, so
// endpoint_ must stay declared before id_.
EndpointShared::EndpointShared(EndpointConfig config, asio::any_io_executor runtime,
                               std::shared_ptr<p2p::Endpoint> endpoint, AcceptReceiver accepted)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      id_(endpoint_->id()),
      accepted_(std::move(accepted)) {}

// The lock is held across the receive, so concurrent callers take turns on the single receiver and
// each peer goes to one of them.
p2p::Task<std::optional<AcceptedPeer>> EndpointShared::next_accepted() {
    auto guard = co_await accepted_mutex_.lock();
    co_return co_await accepted_.recv();
}

namespace {

// Checks before anything is made; the first failure in the fixed order.
std::optional<TransportError> check_config(const EndpointConfig& config) {
    if (config.relay_urls.size() > kMaxRelayUrls) {
        return TransportError::invalid_config(ConfigGroup::Endpoint, "relay_urls");
    }
    // The validators return the name of the offending key, so a value here means failure and an
    // empty result means the group passed.
    if (auto key = validate_quic_tuning(config.quic)) return TransportError::invalid_config(ConfigGroup::Quic, *key);
    if (auto key = validate_admission_limits(config.admission)) {
        return TransportError::invalid_config(ConfigGroup::Admission, *key);
    }
    return std::nullopt;
}

}  // namespace

p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(EndpointConfig config,
                                                                             p2p::SecretKey key) {
    auto executor = co_await asio::this_coro::executor;
    // The prepared options replace the builder's own as a whole, so whatever the endpoint needs
    // must be set in them before the binder is called.
    EndpointBinder real = [executor](p2p::EndpointOptions options) {
        p2p::EndpointBuilder builder;
        builder.options() = std::move(options);
        return builder.bind(executor);
    };
    co_return co_await bind_endpoint(std::move(config), std::move(key), std::move(real));
}

p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(EndpointConfig config,
                                                                             p2p::SecretKey key,
                                                                             EndpointBinder binder) {
    auto executor = co_await asio::this_coro::executor;
    // Checked before the resolver is created, so a bad configuration is reported first. The next
    // overload checks again because it can also be called directly.
    if (auto failure = check_config(config)) co_return std::unexpected(*failure);
    auto system = SystemResolver::create(executor);
    if (!system) co_return std::unexpected(std::move(system.error()));
    co_return co_await bind_endpoint(std::move(config), std::move(key), std::move(binder), std::move(*system));
}

// Until the binder succeeds, a failure can simply return. From then on the endpoint exists, and an
// error path has to close it first.
p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(
    EndpointConfig config, p2p::SecretKey key, EndpointBinder binder,
    std::shared_ptr<RelayHostResolver> system_resolver) {
    auto executor = co_await asio::this_coro::executor;
    if (auto failure = check_config(config)) co_return std::unexpected(*failure);

    const QuicTuning& quic = config.quic;
    // This rate belongs to the endpoint's default transport and is not given a link here; accepted
    // connections get their own in handle_attempt.
    auto factory = make_window_controller_factory(quic.cc, quic.initial_rtt, std::make_shared<ConnRate>());
    const TransportRole role = streamer_role(quic);
    auto transport = build_transport_config(role, std::move(factory));
    if (!transport) co_return std::unexpected(transport.error());

    p2p::EndpointOptions options;
    options.secret_key = std::move(key);
    // The accept path compares a peer's ALPN with these same bytes and closes the connection on
    // any difference.
    options.protocols = {media_protocol()};
    options.transport = **transport;
    // Built while config still owns the URLs. The resolver and the shared state both receive this
    // table.
    auto pin_table = build_pin_table(config.relay_urls);
    options.resolver = std::make_shared<PinningResolver>(system_resolver, pin_table);
    // With no URLs configured, options.relays keeps its default instead of being set to an empty
    // map. The first invalid URL ends the bind.
    if (!config.relay_urls.empty()) {
        p2p::RelayMap relays;
        for (const auto& url : config.relay_urls) {
            auto valid = proto::validate_relay_url(url);
            if (!valid) co_return std::unexpected(TransportError::context(kParsingRelayUrl, proto::describe(valid.error())));
            relays.add(*valid);
        }
        options.relays = std::move(relays);
    }
    if (config.bind_port != 0) {
        p2p::EndpointBuilder checker;  // the layer's own bind-address check
        for (const auto& address : {asio::ip::address(asio::ip::address_v4::any()),
                                    asio::ip::address(asio::ip::address_v6::any())}) {
            p2p::SocketAddr bind_address(address, config.bind_port);
            if (auto added = checker.add_bind_address(bind_address); !added) {
                co_return std::unexpected(
                    TransportError::context(kConfiguringSocketAddress, p2p::error_text(added.error())));
            }
            options.bind_addresses.push_back(bind_address);
        }
    }
    auto bound = binder(std::move(options));
    if (!bound) co_return std::unexpected(TransportError::context(kBindingEndpoint, p2p::error_text(bound.error())));
    std::shared_ptr<p2p::Endpoint> endpoint = std::move(*bound);

    auto admission = Admission::create(config.admission);
    // The capacity follows max_concurrent but is at least 1: 0 gives 1, 64 gives 64. The accept
    // path does not wait for room, so a peer that finds the queue full is closed.
    auto [accept_tx, accept_rx] = rt::channel<AcceptedPeer>(std::max<std::uint32_t>(config.admission.max_concurrent, 1));

    // Incoming connections build their own configuration each; make sure one can be built before going on.
    auto check = build_transport_config(
        role, make_window_controller_factory(quic.cc, quic.initial_rtt, std::make_shared<ConnRate>()));
    if (!check) {
        // The endpoint is already bound and the caller receives only an error, so nobody else
        // could close it.
        co_await endpoint->close();
        co_return std::unexpected(check.error());
    }

    // The stricter handshake limit wins: 10 s and 5 s give 5 s. These values are copied now
    // because quic refers into config, which is moved from just below.
    const Duration handshake_limit = std::min(quic.handshake_timeout, config.admission.handshake_timeout);
    const Duration auth_deadline = config.admission.auth_deadline;
    const CongestionChoice cc = quic.cc;
    auto shared = std::make_shared<EndpointShared>(std::move(config), executor, endpoint, std::move(accept_rx));
    // The shared state is filled in before the tasks start, since they work from it.
    shared->pin_table = std::move(pin_table);
    shared->system_resolver = std::move(system_resolver);
    shared->relay_status = p2p::relay_status_of(*endpoint);
    // The watch starts with a ticket for the addresses known now, so one is available before the
    // refresh task first runs.
    shared->ticket = rt::watch(build_endpoint_ticket(endpoint->id(), endpoint->current_addresses())).sender;
    // The channel's sending end lives in the Acceptor, which the loop and the handshake tasks
    // share, so a handshake can still queue its peer after the loop has ended.
    auto acceptor = std::make_shared<Acceptor>(
        Acceptor{cc, role, handshake_limit, auth_deadline, shared, admission, std::move(accept_tx)});
    auto accept_task = rt::spawn(executor, accept_loop(std::move(acceptor)));
    auto ticket_task = rt::spawn(executor, ticket_refresh_task(endpoint->id(), shared->ticket, endpoint));
    // Comes after both spawns because it gives shared away, and the ticket task's arguments are
    // read from it.
    auto bound_endpoint =
        std::make_shared<TransportEndpoint>(std::move(admission), std::move(shared), std::move(accept_task));
    bound_endpoint->ticket_task = std::move(ticket_task);
    co_return bound_endpoint;
}

// Gives the endpoint one second to close, then stops its two tasks whether or not the close
// finished.
p2p::Task<void> close_endpoint(const TransportEndpoint& endpoint) {
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = rt::saturating_add(rt::clock_for(executor)->now(), 1s);
    {
        auto quic = endpoint.shared->endpoint();
        // The endpoint is passed as a parameter, not captured: parameters are kept in the
        // coroutine's frame, while captures would vanish with the temporary lambda. If the limit
        // wins, leaving this block aborts the close.
        rt::AbortOnDrop<void> closing(rt::spawn(executor, [](std::shared_ptr<p2p::Endpoint> e) -> p2p::Task<void> {
            co_await e->close();
        }(quic)));
        rt::Timer limit(executor);
        limit.arm_at(deadline);
        // The close is looked at first: a close already complete wins over a deadline also passed.
        (void)co_await rt::select(rt::SelectOrder::fixed(), rt::branch(closing), rt::branch(limit));
    }
    // Stopped only after the close attempt, so both tasks keep serving the endpoint while it shuts
    // down.
    endpoint.accept_task.abort();
    endpoint.ticket_task.abort();
}

}  // namespace qm::transport
