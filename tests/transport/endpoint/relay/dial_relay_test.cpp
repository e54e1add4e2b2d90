// How the dial tells a listed relay from a custom one, and pins a custom one, through the p2p layer's fake.
#include <map>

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

// Answers each host from a fixed table, at once; counts the questions.
class TableResolver : public RelayHostResolver {
  public:
    // Looked up by the exact text, capitals and dots included. A test that dials
    // Custom.Example.org but fills in custom.example.org thus also shows that the host is put into
    // its plain form before it is resolved.
    std::map<std::string, AddressList> hosts;
    int asked{0};
    p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) override {
        // Counted before the lookup, so questions about unknown hosts count too.
        ++asked;
        auto found = hosts.find(host);
        // Gives the failure the same context a failed real lookup carries, which the tests then
        // find in the dial's error.
        if (found == hosts.end()) co_return std::unexpected(TransportError::context(kResolvingRelayHost, "unknown"));
        co_return found->second;
    }
};

class DialRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::install_clock(io_, std::make_shared<rt::VirtualClock>());
        // One network for the whole test: client and server must be bound on the same one to reach
        // each other.
        net_ = p2p::FakeNetwork::create(io_.get_executor());
    }
    // close_endpoint needs a running loop, so it goes before the pointers are dropped; the settle
    // then runs what the close left behind.
    void TearDown() override {
        for (auto& e : bound_) run(io_, close_endpoint(*e));
        bound_.clear();
        settle(io_, std::chrono::milliseconds(10));
    }
    std::shared_ptr<TransportEndpoint> bind(EndpointConfig config, std::uint8_t key,
                                            std::optional<const char*> address = std::nullopt) {
        // A local copy, so that the lambda captures the network itself and not the fixture's this
        // pointer.
        auto net = net_;
        auto result =
            run(io_, bind_endpoint(
                         std::move(config), key_from(key),
                         [=](p2p::EndpointOptions o) {
                             if (address) o.bind_addresses = {p2p::SocketAddr(asio::ip::make_address(*address), 5000)};
                             return net->bind(std::move(o));
                         },
                         resolver_));
        EXPECT_THAT(result, HoldsValue());
        bound_.push_back(*result);
        return *result;
    }
    // The server's direct addresses are in each target, so a successful dial shows that the relay
    // text passed its checks, not that the relay carried the connection. The fields of DialTarget
    // are filled by position: addresses, relay, consent, key.
    TransportResult<DialedConnection> dial(const std::shared_ptr<TransportEndpoint>& client,
                                           const std::shared_ptr<TransportEndpoint>& server,
                                           std::optional<std::string> relay,
                                           std::optional<std::string> consented) {
        DialTarget target{server->shared->endpoint()->local_addresses(), std::move(relay),
                          std::move(consented), server->shared->id()};
        return run(io_, dial_peer(client->shared, std::move(target)));
    }

    // Declared first so that it outlives the network and the endpoints, which work on its
    // executor.
    asio::io_context io_;
    std::shared_ptr<p2p::FakeNetwork> net_;
    std::vector<std::shared_ptr<TransportEndpoint>> bound_;
    // Shared by the endpoints of one test, so asked counts the lookups of client and server
    // together.
    std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
};

TEST_F(DialRelayTest, ListedHostMayComeWithCapitalsTrailingDotPortAndPath) {
    EndpointConfig config;
    config.relay_urls = {"https://relay.example.com"};
    auto client = bind(config, 1);
    auto server = bind({}, 2, "11.0.0.50");
    // Lower case and without the final dot, port and path, this is relay.example.com, the host in
    // the configuration. No consent is given, and a listed relay needs none.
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
    // Relay and consent are the same text, so the consent is not what fails. The port is: the same
    // host without :8443 passes in the tests below, while a listed relay may carry that port.
    EXPECT_THAT(dial(client, server, custom, custom),
                HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                                 Field(&TransportError::what, kParsingRelayUrl))));
    EXPECT_EQ(resolver_->asked, 0) << "a refused text is not resolved";
}

TEST_F(DialRelayTest, TheConsentNamesTheHostAsTheUserWasAskedAboutIt) {
    auto client = bind({}, 1);
    auto server = bind({}, 2, "11.0.0.50");
    // The host must resolve to a global address, or the first dial would fail at the pin before it
    // could show anything about the consent.
    resolver_->hosts["custom.example.org"] = {asio::ip::make_address("11.0.0.60")};
    // Capitals and a trailing dot, as the invite writes the host: the same host.
    EXPECT_THAT(dial(client, server, "https://custom.example.org/", "Custom.Example.ORG."), HoldsValue());
    // The relay is the one that has just passed, and only the consent differs, .net against .org,
    // so the mismatch can come from nothing else.
    EXPECT_THAT(dial(client, server, "https://custom.example.org/", "custom.example.net"),
                HoldsError(Field(&TransportError::kind, TransportErrorKind::RelayConsentMismatch)));
}

TEST_F(DialRelayTest, ConsentedCustomRelayIsPinnedToItsGlobalAddressesFirst) {
    auto client = bind({}, 1);
    auto server = bind({}, 2, "11.0.0.50");
    resolver_->hosts["custom.example.org"] = {asio::ip::make_address("11.0.0.60")};
    // One global and one private address: a single private answer is enough to refuse the relay,
    // and the global one is not pinned on its own.
    resolver_->hosts["private.example.org"] = {asio::ip::make_address("11.0.0.61"), asio::ip::make_address("10.0.0.5")};
    const std::string custom = "https://Custom.Example.org/";
    // Here the consent is the whole URL, where the test above gave a bare host; both forms name
    // the host.
    EXPECT_THAT(dial(client, server, custom, custom), HoldsValue());
    // Asked in lower case although the dial used capitals, which shows that the pin is stored
    // under the plain form of the host.
    auto pinned = lookup_pinned_host(*client->shared->pin_table, "custom.example.org");
    ASSERT_TRUE(std::holds_alternative<Pinned>(pinned));
    EXPECT_THAT(*std::get<Pinned>(pinned).addresses, ::testing::ElementsAre(asio::ip::make_address("11.0.0.60")));

    const std::string private_relay = "https://private.example.org/";
    EXPECT_THAT(dial(client, server, private_relay, private_relay),
                HoldsError(Field(&TransportError::kind, TransportErrorKind::RelayNotGlobal)));
    // Not in the resolver's table, so the lookup itself fails and its error comes back through the
    // dial.
    const std::string unknown = "https://unknown.example.org/";
    EXPECT_THAT(dial(client, server, unknown, unknown),
                HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                                 Field(&TransportError::what, kResolvingRelayHost))));
    // Three custom relays were dialled and two refused; neither refusal left an entry.
    EXPECT_EQ(client->shared->pin_table->pins().size(), 1u);

    // A listed relay is never pinned.
    EndpointConfig listed;
    // The same host as the pinned one above, now in the configuration of a new endpoint. The dial
    // needs no consent this time, and that endpoint's own pin table stays empty.
    listed.relay_urls = {"https://custom.example.org/"};
    auto other = bind(listed, 3);
    EXPECT_THAT(dial(other, server, custom, std::nullopt), HoldsValue());
    EXPECT_TRUE(other->shared->pin_table->pins().empty());
}

}  // namespace
}  // namespace qm::transport

namespace qm::transport {
namespace {

TEST(BindRelayHosts, InstallsThePinningResolverAndFillsTheTicket) {
    asio::io_context io;
    rt::install_clock(io, std::make_shared<rt::VirtualClock>());
    auto net = p2p::FakeNetwork::create(io.get_executor());
    auto system = std::make_shared<TableResolver>();
    system->hosts["relay.example.com"] = {asio::ip::make_address("11.0.0.70")};
    // Filled by the binder below while bind_endpoint runs. It is the resolver the p2p layer is
    // given, so calling it shows what that layer would get for a host.
    std::shared_ptr<p2p::Resolver> installed;
    EndpointConfig config;
    config.relay_urls = {"https://Relay.Example.com/"};
    auto bound = run(io, bind_endpoint(
                             config, key_from(1),
                             [&](p2p::EndpointOptions o) {
                                 // Read before the options are moved on to the network.
                                 installed = o.resolver;
                                 return net->bind(std::move(o));
                             },
                             system));
    ASSERT_THAT(bound, HoldsValue());
    ASSERT_TRUE(installed);
    EXPECT_THAT(run(io, installed->resolve("relay.example.com")),
                HoldsValue(::testing::ElementsAre(asio::ip::make_address("11.0.0.70"))));
    // An unknown host gives an empty list, not an error, and the system resolver is not asked.
    EXPECT_THAT(run(io, installed->resolve("elsewhere.example.com")), HoldsValue(::testing::IsEmpty()));
    EXPECT_EQ(system->asked, 1) << "a host neither listed nor pinned is not looked up";
    EXPECT_EQ((*bound)->shared->system_resolver, system);

    auto ticket = (*bound)->shared->ticket.subscribe();
    // The ticket already holds the endpoint's id when bind_endpoint returns; the subscriber does
    // not have to wait for a first change.
    EXPECT_EQ(ticket.borrow().id, (*bound)->shared->id());
    EXPECT_FALSE((*bound)->ticket_task.is_finished());
    run(io, close_endpoint(**bound));
    // Closing asks the ticket task to end, and the settle gives it the turns to do so. The
    // endpoint is still held by bound, so its task can be inspected afterwards.
    settle(io, std::chrono::milliseconds(10));
    EXPECT_TRUE((*bound)->ticket_task.is_finished());
}

}  // namespace
}  // namespace qm::transport
