#include "p2p/harness.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "p2p/fake.hpp"

namespace qm::p2p::testing {
namespace {

class RealHarness final : public Harness {
  public:
    std::string name() const override { return "ngtcp2"; }
    bool real() const override { return true; }
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, std::vector<Bytes> protocols,
                                       TransportConfig config) override {
        EndpointBuilder builder;
        builder.secret_key(key_from(key)).protocols(std::move(protocols)).transport_config(config);
        EXPECT_TRUE(builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0)));
        auto bound = builder.bind(io_.get_executor());
        EXPECT_TRUE(bound) << (bound ? "" : error_text(bound.error()));
        return bound ? *bound : nullptr;
    }
    PeerAddr address_of(Endpoint& endpoint) override {
        return {endpoint.id(), std::nullopt, endpoint.local_addresses()};
    }
};

class FakeHarness final : public Harness {
  public:
    std::string name() const override { return "fake"; }
    bool real() const override { return false; }
    std::shared_ptr<Endpoint> endpoint(std::uint8_t key, std::vector<Bytes> protocols,
                                       TransportConfig config) override {
        EndpointOptions options;
        options.secret_key = key_from(key);
        options.protocols = std::move(protocols);
        options.transport = config;
        auto bound = network_->bind(std::move(options));
        EXPECT_TRUE(bound);
        return bound ? *bound : nullptr;
    }
    PeerAddr address_of(Endpoint& endpoint) override {
        return {endpoint.id(), std::nullopt, endpoint.local_addresses()};
    }
    FakeNetwork& network() { return *network_; }

  private:
    std::shared_ptr<FakeNetwork> network_ = FakeNetwork::create(io_.get_executor());
};

}  // namespace

std::unique_ptr<Harness> make_fake_harness() {
    return std::make_unique<FakeHarness>();
}

std::unique_ptr<Harness> make_real_harness() {
    return std::make_unique<RealHarness>();
}

Pair connect_pair(Harness& harness, TransportConfig client_config, TransportConfig server_config) {
    Pair pair;
    pair.server_endpoint = harness.endpoint(1, {kAlpn}, server_config);
    pair.client_endpoint = harness.endpoint(2, {kAlpn}, client_config);
    auto connecting =
        pair.client_endpoint->connect(harness.address_of(*pair.server_endpoint), kAlpn, client_config);
    EXPECT_TRUE(connecting);
    auto server_side = [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
        auto incoming = co_await pair.server_endpoint->accept_next();
        if (!incoming) co_return std::unexpected(ConnectionError{});
        auto accepted = incoming->accept(server_config);
        if (!accepted) co_return std::unexpected(ConnectionError{});
        co_return co_await (*accepted)->established();
    };
    auto both = [&]() -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto [client, server] = co_await ((*connecting)->established() && server_side());
        EXPECT_TRUE(client) << (client ? "" : describe(client.error()));
        EXPECT_TRUE(server) << (server ? "" : describe(server.error()));
        if (client) pair.client = *client;
        if (server) pair.server = *server;
        co_return client&& server;
    };
    EXPECT_TRUE(run(harness.io(), both()));
    return pair;
}

std::pair<AttemptResult, AttemptResult> attempt(Harness& harness, Endpoint& client, Endpoint& server,
                                                const PeerId& dialled, const Bytes& alpn) {
    PeerAddr address{dialled, std::nullopt, server.local_addresses()};
    auto connecting = client.connect(address, alpn, {});
    EXPECT_TRUE(connecting);
    auto server_side = [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
        auto incoming = co_await server.accept_next();
        auto accepted = incoming->accept({});
        co_return co_await (*accepted)->established();
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = [&]() -> Task<std::tuple<ConnResult<std::shared_ptr<Connection>>,
                                         ConnResult<std::shared_ptr<Connection>>>> {
        co_return co_await ((*connecting)->established() && server_side());
    };
    auto [c, s] = run(harness.io(), both());
    return {std::move(c), std::move(s)};
}

}  // namespace qm::p2p::testing
