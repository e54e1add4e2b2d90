// How the dial tells a listed relay from a custom one, through the p2p layer's fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using p2p::testing::settle;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::Field;

class DialRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::install_clock(io_, std::make_shared<rt::VirtualClock>());
        net_ = p2p::FakeNetwork::create(io_.get_executor());
    }
    void TearDown() override {
        for (auto& e : bound_) run(io_, close_endpoint(*e));
        bound_.clear();
        settle(io_, std::chrono::milliseconds(10));
    }
    std::shared_ptr<TransportEndpoint> bind(EndpointConfig config, std::uint8_t key,
                                            std::optional<const char*> address = std::nullopt) {
        auto net = net_;
        auto result =
            run(io_, bind_endpoint(std::move(config), key_from(key), [=](p2p::EndpointOptions o) {
                    if (address) o.bind_addresses = {p2p::SocketAddr(asio::ip::make_address(*address), 5000)};
                    return net->bind(std::move(o));
                }));
        EXPECT_THAT(result, HoldsValue());
        bound_.push_back(*result);
        return *result;
    }
    TransportResult<DialedConnection> dial(const std::shared_ptr<TransportEndpoint>& client,
                                           const std::shared_ptr<TransportEndpoint>& server,
                                           std::optional<std::string> relay,
                                           std::optional<std::string> consented) {
        DialTarget target{server->shared->endpoint()->local_addresses(), std::move(relay),
                          std::move(consented), server->shared->id()};
        return run(io_, dial_peer(client->shared, std::move(target)));
    }

    asio::io_context io_;
    std::shared_ptr<p2p::FakeNetwork> net_;
    std::vector<std::shared_ptr<TransportEndpoint>> bound_;
};

TEST_F(DialRelayTest, ListedHostMayComeWithCapitalsTrailingDotPortAndPath) {
    EndpointConfig config;
    config.relay_urls = {"https://relay.example.com"};
    auto client = bind(config, 1);
    auto server = bind({}, 2, "11.0.0.50");
    EXPECT_THAT(dial(client, server, "https://Relay.Example.com.:8443/some/path", std::nullopt),
                HoldsValue());
    // Only the host decides whether a relay is listed; a text the URL rules refuse still fails.
    EXPECT_THAT(dial(client, server, "https://relay.example.com:99999/", std::nullopt),
                HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                                 Field(&TransportError::what, kParsingRelayUrl))));
}

TEST_F(DialRelayTest, ConsentedCustomRelayMustStillPassTheWireRules) {
    auto client = bind({}, 1);
    auto server = bind({}, 2, "11.0.0.50");
    const std::string custom = "https://custom.example.org:8443/";
    EXPECT_THAT(dial(client, server, custom, custom),
                HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                                 Field(&TransportError::what, kParsingRelayUrl))));
    EXPECT_THAT(dial(client, server, "https://custom.example.org/", "https://custom.example.org/"),
                HoldsValue());
}

}  // namespace
}  // namespace qm::transport
