/*
 * Gives the p2p suites endpoints and connected pairs over either real loopback sockets or an
 * in-memory network. The two harnesses differ in how they bind; dialling, accepting and pairing
 * are written once against the common interface. Both peers share the harness's single io_context,
 * so a dial and its accept are awaited together in one task that run drives to completion.
 * Handshake failures come back as values, which lets a test examine the outcome on each side.
 */
#include "p2p/harness.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/fake.hpp"
#include "p2p/matchers.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;

class RealHarness final : public Harness {
  public:
    std::string name() const override { return "ngtcp2"; }
    bool real() const override { return true; }
    P2pResult<std::shared_ptr<Endpoint>> bind(EndpointOptions options) override {
        EndpointBuilder builder;
        // Port 0 lets the system pick a free port, so endpoints do not compete for a fixed one.
        // The port actually bound is read back through local_addresses().
        if (options.bind_addresses.empty())
            options.bind_addresses.push_back(SocketAddr(asio::ip::address_v4::loopback(), 0));
        builder.options() = std::move(options);
        return builder.bind(io_.get_executor());
    }
    PeerAddr address_of(Endpoint& endpoint) override {
        return {endpoint.id(), std::nullopt, endpoint.local_addresses()};
    }
};

class FakeHarness final : public Harness {
  public:
    std::string name() const override { return "fake"; }
    bool real() const override { return false; }
    P2pResult<std::shared_ptr<Endpoint>> bind(EndpointOptions options) override {
        return network_->bind(std::move(options));
    }
    PeerAddr address_of(Endpoint& endpoint) override {
        return {endpoint.id(), std::nullopt, endpoint.local_addresses()};
    }
    FakeNetwork& network() { return *network_; }

  private:
    // All endpoints of one harness share this network, which is how they reach each other. The
    // base class's io_ is constructed earlier, so its executor is available here.
    std::shared_ptr<FakeNetwork> network_ = FakeNetwork::create(io_.get_executor());
};

}  // namespace

// A failed bind is recorded as a test failure and yields null. The test goes on running, so a
// caller that may see a failure has to check the pointer.
std::shared_ptr<Endpoint> Harness::endpoint(std::uint8_t key, std::vector<Bytes> protocols, TransportConfig config) {
    EndpointOptions options;
    options.secret_key = key_from(key);
    options.protocols = std::move(protocols);
    options.transport = config;
    auto bound = bind(std::move(options));
    EXPECT_THAT(bound, HoldsValue());
    return bound ? *bound : nullptr;
}

std::unique_ptr<Harness> make_fake_harness() {
    return std::make_unique<FakeHarness>();
}

std::unique_ptr<Harness> make_real_harness() {
    return std::make_unique<RealHarness>();
}

Task<std::tuple<AttemptResult, AttemptResult>> dial_and_accept(Endpoint& client, Endpoint& server,
                                                               PeerAddr to, Bytes alpn,
                                                               TransportConfig client_config,
                                                               TransportConfig server_config) {
    auto connecting = client.connect(to, alpn, client_config);
    require_value(connecting);
    // Returns before accepting: with no dial under way, accept_next would have nothing to wait
    // for. Both results are then default errors that only mark failure.
    if (!connecting)
        co_return std::tuple{AttemptResult(std::unexpected(ConnectionError{})),
                             AttemptResult(std::unexpected(ConnectionError{}))};
    // Takes the endpoint and config as parameters instead of captures, so the coroutine frame
    // holds them itself. The endpoint is only a reference and must outlive the task.
    auto server_side = [](Endpoint& at, TransportConfig config) -> Task<AttemptResult> {
        auto incoming = co_await at.accept_next();
        if (!incoming) co_return std::unexpected(ConnectionError{});
        auto accepted = incoming->accept(config);
        if (!accepted) co_return std::unexpected(ConnectionError{});
        co_return co_await (*accepted)->established();
    };
    using namespace asio::experimental::awaitable_operators;
    // Failed handshakes are returned, not thrown, so one side's failure does not cancel the other
    // and both results are reported. If the attempt never reaches the server, accept_next keeps
    // this waiting.
    co_return co_await ((*connecting)->established() && server_side(server, std::move(server_config)));
}

Pair connect_pair(Harness& harness, TransportConfig client_config, TransportConfig server_config) {
    Pair pair;
    // Keys 1 and 2 give the two endpoints different identities.
    pair.server_endpoint = harness.endpoint(1, {kAlpn}, server_config);
    pair.client_endpoint = harness.endpoint(2, {kAlpn}, client_config);
    auto [client, server] = run(harness.io(), dial_and_accept(*pair.client_endpoint, *pair.server_endpoint,
                                                              harness.address_of(*pair.server_endpoint),
                                                              kAlpn, client_config, server_config));
    EXPECT_THAT(client, HoldsValue());
    EXPECT_THAT(server, HoldsValue());
    // After a failed handshake that side's pointer stays null, next to the test failure already
    // recorded.
    if (client) pair.client = *client;
    if (server) pair.server = *server;
    return pair;
}

// The address is the server's but the identity is whatever the caller passes, so a test can dial
// the right socket under the wrong key. Nothing is asserted here; judging the two results is left
// to the caller.
std::pair<AttemptResult, AttemptResult> attempt(Harness& harness, Endpoint& client, Endpoint& server,
                                                const PeerId& dialled, const Bytes& alpn) {
    auto [c, s] =
        run(harness.io(),
            dial_and_accept(client, server, {dialled, std::nullopt, server.local_addresses()}, alpn, {}, {}));
    return {std::move(c), std::move(s)};
}

}  // namespace qm::p2p::testing
