// A watch through a relay outside the default relay domain, from the page's consent to the connection: the
// dial address the viewer builds from the invite and the consent is the one the endpoint's dial accepts,
// with the relay's host pinned, through the p2p layer's in-memory fake.
#include <map>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"  // tests/p2p
#include "support/expected_matchers.hpp"
#include "viewer_fixture.hpp"

namespace qm::node::viewer::testing {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// Answers each host from a fixed table.
class TableResolver : public transport::RelayHostResolver {
  public:
    std::map<std::string, transport::AddressList> hosts;
    p2p::Task<transport::TransportResult<transport::AddressList>> resolve_relay_host(
        std::string host) override {
        auto found = hosts.find(host);
        if (found == hosts.end())
            co_return std::unexpected(
                transport::TransportError::context(transport::kResolvingRelayHost, "unknown"));
        co_return found->second;
    }
};

// The streamer's endpoint at 11.0.0.2:7000 and a viewer's endpoint whose relay list lacks the invite's relay.
class CustomRelayDial : public ViewerTest {
  protected:
    void SetUp() override {
        rt::install_clock(io_, std::make_shared<rt::VirtualClock>());
        net_ = p2p::FakeNetwork::create(io_.get_executor());
        resolver_->hosts["relay.example.com"] = {asio::ip::make_address("11.0.0.60")};
        streamer_ = bind({}, 2, "11.0.0.2");
        transport::EndpointConfig config;
        config.relay_urls = {"https://eu1.relay.quillmere.net/"};
        viewer_ = bind(config, 1, std::nullopt);
    }
    void TearDown() override {
        for (auto& e : bound_) run(io_, transport::close_endpoint(*e));
        bound_.clear();
        p2p::testing::settle(io_, 10ms);
    }
    std::shared_ptr<transport::TransportEndpoint> bind(transport::EndpointConfig config, std::uint8_t key,
                                                       std::optional<const char*> address) {
        auto net = net_;
        auto bound =
            run(io_, transport::bind_endpoint(
                         std::move(config), key_from(key),
                         [=](p2p::EndpointOptions o) {
                             if (address)
                                 o.bind_addresses = {p2p::SocketAddr(asio::ip::make_address(*address), 7000)};
                             return net->bind(std::move(o));
                         },
                         resolver_));
        EXPECT_THAT(bound, HoldsValue());
        bound_.push_back(*bound);
        return *bound;
    }
    // The invite of the streamer's endpoint, naming `relay`.
    proto::Ticket invite(std::string relay) {
        proto::Ticket ticket = ticket_of(2, "Bob", std::move(relay));
        ticket.peer_id = streamer_->shared->id();
        return ticket;
    }
    transport::TransportResult<transport::DialedConnection> dial(transport::DialTarget target) {
        return run(io_, transport::dial_peer(viewer_->shared, std::move(target)));
    }

    asio::io_context io_;
    std::shared_ptr<p2p::FakeNetwork> net_;
    std::shared_ptr<TableResolver> resolver_ = std::make_shared<TableResolver>();
    std::vector<std::shared_ptr<transport::TransportEndpoint>> bound_;
    std::shared_ptr<transport::TransportEndpoint> streamer_;
    std::shared_ptr<transport::TransportEndpoint> viewer_;
};

TEST_F(CustomRelayDial, TheAgreedHostConnectsThroughItsPinnedRelay) {
    start();
    add(invite("https://Relay.Example.COM/"));
    const auto status = next<WatchStatusEvent>();
    ASSERT_TRUE(status && status->custom_relay_host);
    EXPECT_EQ(*status->custom_relay_host, "Relay.Example.COM");
    confirm("w0", *status->custom_relay_host);  // the page answers with the host it was asked about
    const auto watch = this->watch(0);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->dial.relay_url);
    EXPECT_FALSE(watch->direct_only);

    auto dialled = dial(watch->dial);
    EXPECT_THAT(dialled, HoldsValue()) << (dialled ? "" : transport::describe(dialled.error()));
    const auto pinned = transport::lookup_pinned_host(*viewer_->shared->pin_table, "relay.example.com");
    EXPECT_TRUE(std::holds_alternative<transport::Pinned>(pinned)) << "the agreed relay was pinned";
}

TEST_F(CustomRelayDial, WithoutConsentTheDirectAddressesAreDialled) {
    start();
    add(invite("https://Relay.Example.com/"));
    confirm("w0");
    const auto watch = this->watch(0);
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->dial.relay_url);
    EXPECT_THAT(dial(watch->dial), HoldsValue());
    EXPECT_TRUE(viewer_->shared->pin_table->pins().empty()) << "no consent: the relay is never looked up";

    // A target that still named the relay without the consent would be refused before anything is sent.
    transport::DialTarget unconsented = watch->dial;
    unconsented.relay_url = "https://Relay.Example.com/";
    EXPECT_THAT(dial(unconsented),
                HoldsError(::testing::Field(&transport::TransportError::kind,
                                            transport::TransportErrorKind::RelayNotAllowed)));
}

}  // namespace
}  // namespace qm::node::viewer::testing
