// This peer's reachability as invites carry it: which direct addresses and which relay URL the ticket takes,
// and when the refresh task publishes a new one.
#include "transport/endpoint/ticket/endpoint_ticket.hpp"

#include <netinet/in.h>

#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "transport/endpoint/ticket/address_stub.hpp"
#include "transport/endpoint/ticket/ticket_refresh.hpp"

namespace qm::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Optional;

p2p::SocketAddr at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

const p2p::PeerId kId = [] {
    p2p::PeerId id{};
    id.bytes.fill(7);
    return id;
}();

// Leaving `relay` out stands for an endpoint without a relay.
EndpointTicket ticket_of(std::vector<p2p::SocketAddr> direct, std::optional<std::string> relay = std::nullopt) {
    return build_endpoint_ticket(kId, p2p::EndpointAddresses{std::move(direct), std::move(relay)});
}

TEST(BuildEndpointTicket, NothingToOfferGivesTheIdAlone) {
    auto ticket = ticket_of({});
    EXPECT_EQ(ticket.id, kId);
    EXPECT_TRUE(ticket.public_addrs.empty());
    EXPECT_TRUE(ticket.lan_addrs.empty());
    EXPECT_EQ(ticket.relay_url, std::nullopt);
}

TEST(BuildEndpointTicket, SortsAddressesIntoPublicAndLocalAndDropsSpecialOnes) {
    // Port 0 alone drops the first entry, since the same IP with port 4000 is kept. Loopback,
    // unspecified and link-local addresses go in both families. The private IPv4 address and the
    // fd00:: one count as local, and both lists keep the order of the input.
    auto ticket = ticket_of({at("11.0.0.1", 0), at("11.0.0.1", 4000), at("127.0.0.1", 4000), at("0.0.0.0", 4000),
                             at("169.254.3.3", 4000), at("192.168.1.20", 4000), at("::1", 4000), at("::", 4000),
                             at("fe80::1", 4000), at("fd00::5", 4000), at("2a01:4::1", 4000)});
    EXPECT_THAT(ticket.public_addrs, ElementsAre(at("11.0.0.1", 4000), at("2a01:4::1", 4000)));
    EXPECT_THAT(ticket.lan_addrs, ElementsAre(at("192.168.1.20", 4000), at("fd00::5", 4000)));
}

TEST(BuildEndpointTicket, EachListStopsAtSixteenWithoutStoppingTheOther) {
    std::vector<p2p::SocketAddr> direct;
    // The public addresses come first on purpose: their list is full after the sixteenth, and a
    // builder that stopped there would never reach the three local ones.
    for (int i = 1; i <= 20; ++i) direct.push_back(at(fmt::format("11.0.0.{}", i).c_str(), 4000));
    for (int i = 1; i <= 3; ++i) direct.push_back(at(fmt::format("192.168.1.{}", i).c_str(), 4000));
    direct.push_back(at("11.0.0.3", 4000));     // a repeat is not listed twice,
    direct.push_back(at("192.168.1.2", 4000));  // not even in a list with room left
    auto ticket = ticket_of(direct);
    ASSERT_EQ(ticket.public_addrs.size(), 16u);
    EXPECT_EQ(ticket.public_addrs.front(), at("11.0.0.1", 4000));
    EXPECT_EQ(ticket.public_addrs.back(), at("11.0.0.16", 4000));
    EXPECT_EQ(ticket.lan_addrs.size(), 3u);
}

TEST(BuildEndpointTicket, RelayUrlKeepsOnlyHostAndPortAndMustPassTheRelayRules) {
    // Letter case, the trailing dot, the default port, credentials, path, query and fragment all
    // vanish from an accepted URL. A URL that is refused leaves the ticket without a relay; it
    // does not make the build fail.
    struct Case {
        const char* given;
        std::optional<std::string> taken;
    } cases[] = {
        {"https://relay.example.com", "https://relay.example.com/"},
        {"https://Relay.Example.com.:443/", "https://relay.example.com/"},
        {"https://user:pw@relay.example.com/path?q=1#frag", "https://relay.example.com/"},
        {"http://relay.example.com/", std::nullopt},
        {"https://relay.example.com:8443/", std::nullopt},  // a port other than 443 fails the relay rules
        {"https://10.0.0.1/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ticket_of({}, c.given).relay_url, c.taken) << c.given;
}

TEST(EndpointTicketEquality, ComparesEveryFieldAndIpv6FlowAndScope) {
    auto a = ticket_of({at("11.0.0.1", 4000), at("11.0.0.2", 4000)}, "https://relay.example.com/");
    auto b = a;
    EXPECT_EQ(a, b);
    std::swap(b.public_addrs[0], b.public_addrs[1]);
    EXPECT_NE(a, b) << "order matters";
    b = a;
    b.relay_url.reset();
    EXPECT_NE(a, b);

    // Flow and scope are written through the raw sockaddr because the flow label has no setter on
    // the asio endpoint. sin6_flowinfo is kept in network byte order, hence htonl, while the scope
    // id is in host order.
    p2p::SocketAddr v6 = at("2a01:4::1", 4000), flowing = v6, scoped = v6;
    reinterpret_cast<sockaddr_in6*>(flowing.data())->sin6_flowinfo = htonl(5);
    reinterpret_cast<sockaddr_in6*>(scoped.data())->sin6_scope_id = 2;
    EXPECT_TRUE(same_socket_address(v6, at("2a01:4::1", 4000)));
    EXPECT_FALSE(same_socket_address(v6, flowing));
    EXPECT_FALSE(same_socket_address(v6, scoped));
    // An IPv4-mapped IPv6 address is another family, so it differs even with the same IPv4 digits
    // and port.
    EXPECT_FALSE(same_socket_address(at("11.0.0.1", 4000), at("::ffff:11.0.0.1", 4000)));
}

// Runs the refresh task against the stub on a loop that turns only when a test drains it. Each
// step is therefore: change the stub, drain, then look at the channel through its version or
// through the reader.
class TicketRefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stub must hold the same address as the ticket channel_ starts with before the task
        // runs, or the first pass would publish and upset the version counts.
        stub_->set({{at("11.0.0.1", 4000)}, std::nullopt});
        reader_.mark_unchanged();
        // The lambda captures nothing and takes everything as parameters, because the closure is
        // gone after this statement while the coroutine lives on. Parameters are kept in the
        // coroutine's own frame.
        p2p::testing::Spawned<bool> task(io_, [](auto id, auto tx, auto e) -> p2p::Task<bool> {
            co_await ticket_refresh_task(id, std::move(tx), std::move(e));
            co_return true;
        }(kId, channel_, stub_));
        task_.emplace(std::move(task));
        p2p::testing::drain(io_);
    }
    // The task ends with the endpoint, so that no frame outlives the loop.
    void TearDown() override {
        // For a test that has already closed the stub this is a second close, which only sends one
        // more version.
        stub_->close_now();
        p2p::testing::drain(io_);
        EXPECT_TRUE(task_->done());
    }
    void change(p2p::EndpointAddresses addresses) {
        stub_->set(std::move(addresses));
        p2p::testing::drain(io_);
    }

    // Declared first so that it is destroyed last, after task_ and the channel ends that may refer
    // to it.
    asio::io_context io_;
    std::shared_ptr<testing::AddressStub> stub_ = std::make_shared<testing::AddressStub>(kId);
    TicketSender channel_ = rt::watch(ticket_of({at("11.0.0.1", 4000)})).sender;
    TicketReceiver reader_ = channel_.subscribe();
    std::optional<p2p::testing::Spawned<bool>> task_;
};

TEST_F(TicketRefreshTest, PublishesOnlyRealChanges) {
    EXPECT_FALSE(reader_.has_changed()) << "the first pass finds the value bind made";
    const auto version = channel_.version();

    // The stub still announces a new version here, so the task does wake; it is the comparison of
    // the tickets that holds back the publish.
    change({{at("11.0.0.1", 4000)}, std::nullopt});  // the same set again
    EXPECT_EQ(channel_.version(), version);

    change({{at("11.0.0.1", 4000), at("11.0.0.2", 4000)}, "https://relay.example.com"});
    // A new address and a new relay arriving in one set make one publish, not two.
    EXPECT_EQ(channel_.version(), version + 1);
    EXPECT_THAT(reader_.borrow().public_addrs, ElementsAre(at("11.0.0.1", 4000), at("11.0.0.2", 4000)));
    EXPECT_THAT(reader_.borrow().relay_url, Optional(Eq("https://relay.example.com/")));

    change({{at("11.0.0.1", 4000)}, std::nullopt});  // and back
    EXPECT_EQ(channel_.version(), version + 2);
}

TEST_F(TicketRefreshTest, AChangeBeyondTheSixteenthAddressWakesNoReader) {
    std::vector<p2p::SocketAddr> sixteen;
    for (int i = 1; i <= 16; ++i) sixteen.push_back(at(fmt::format("11.0.0.{}", i).c_str(), 4000));
    change({sixteen, std::nullopt});
    // Publishing the sixteen counted as a change; clearing it leaves has_changed to speak for the
    // seventeenth address alone.
    reader_.mark_unchanged();
    sixteen.push_back(at("11.0.0.99", 4000));
    change({sixteen, std::nullopt});
    EXPECT_FALSE(reader_.has_changed());
}

TEST_F(TicketRefreshTest, EndsWithTheEndpointAndKeepsTheLastValue) {
    change({{at("11.0.0.5", 4000)}, std::nullopt});
    stub_->close_now();
    p2p::testing::drain(io_);
    EXPECT_TRUE(task_->done());
    // Taken after the task has ended, so one later read would already show as a difference.
    const int reads = stub_->reads();
    // The closed stub still stores the set and signals it, so only the end of the task can keep
    // the read count where it is.
    stub_->set({{at("11.0.0.6", 4000)}, std::nullopt});
    p2p::testing::drain(io_);
    EXPECT_EQ(stub_->reads(), reads) << "nothing is read or published after the close";
    EXPECT_THAT(reader_.borrow().public_addrs, ElementsAre(at("11.0.0.5", 4000)));
}

}  // namespace
}  // namespace qm::transport
