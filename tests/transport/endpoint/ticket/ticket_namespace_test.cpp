// The ticket that bind keeps current follows the host's addresses: one added to an interface of the test's
// namespace appears among the public addresses, and leaves again when it is removed.
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/endpoint/private_network.hpp"

namespace qm::transport {
namespace {

using qm::testing::HoldsValue;
using namespace std::chrono_literals;

// Compares the IP alone; the port is checked separately once the address has appeared.
bool lists(const EndpointTicket& ticket, const asio::ip::address& address) {
    return std::ranges::any_of(ticket.public_addrs, [&](const p2p::SocketAddr& a) { return a.address() == address; });
}

TEST(TicketInNamespace, FollowsAnAddressAddedAndRemoved) {
    // Has to come before the bind, because a socket stays in the network namespace it was made in,
    // and the `ip` commands below must change that same namespace.
    QM_REQUIRE_FACILITY("a network namespace of its own", testing::enter_private_network(),
                        "run the suite as root (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)");
    asio::io_context io;  // real time: address changes come from the kernel
    auto bound = p2p::testing::run(io, bind_endpoint({}, p2p::testing::key_from(9)));
    ASSERT_THAT(bound, HoldsValue());
    auto endpoint = *bound;
    auto reader = endpoint->shared->ticket.subscribe();
    const auto added = asio::ip::make_address("11.0.5.7");
    ASSERT_FALSE(lists(reader.borrow(), added));
    EXPECT_TRUE(lists(reader.borrow(), asio::ip::make_address("11.0.0.1"))) << "the namespace's own addresses";

    // Waits for a state and not for an event, so tickets published in between for other reasons
    // are passed over. It gives false if the wait ends without a value, and the run is limited to
    // ten seconds.
    auto wait_until = [&](bool present) {
        return p2p::testing::run(io, [](TicketReceiver& r, asio::ip::address a, bool want) -> p2p::Task<bool> {
            auto value = co_await r.wait_for([&](const EndpointTicket& t) { return lists(t, a) == want; });
            co_return value.has_value();
        }(reader, added, present), 10s);
    };
    ASSERT_EQ(qm::testing::debian_system("ip addr add 11.0.5.7/32 dev lo"), 0);
    EXPECT_TRUE(wait_until(true));
    // The new address has to be offered with the port the endpoint really listens on, or a peer
    // could not dial it.
    const auto port = endpoint->shared->endpoint()->local_addresses()[0].port();
    EXPECT_TRUE(std::ranges::any_of(reader.borrow().public_addrs, [&](const p2p::SocketAddr& a) {
        return a.address() == added && a.port() == port;
    }));
    ASSERT_EQ(qm::testing::debian_system("ip addr del 11.0.5.7/32 dev lo"), 0);
    EXPECT_TRUE(wait_until(false));

    p2p::testing::run(io, close_endpoint(*endpoint));
    // Closing and the end of the ticket task are separate steps, so the loop gets a little more
    // time before the check.
    p2p::testing::settle(io, 10ms);
    EXPECT_TRUE(endpoint->ticket_task.is_finished());
}

}  // namespace
}  // namespace qm::transport
