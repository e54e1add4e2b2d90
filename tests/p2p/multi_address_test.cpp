// A host with several addresses: an endpoint bound to the unspecified address answers each peer from the
// address that peer reached, as the peer's QUIC stack requires. Run in a network namespace of the test's own
// whose loopback holds two addresses of each family; the kernel would otherwise answer a peer at 11.0.1.2
// from 11.0.1.2 itself, and the dialler, expecting 11.0.1.1, would drop every answer.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "p2p/harness.hpp"
#include "p2p/udp_socket.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::p2p {
namespace {

using qm::p2p::testing::run;
using qm::testing::HoldsValue;

struct Case {
    const char* name;
    const char* wildcard;  // the acceptor's bind address
    const char* reached;   // the acceptor's address the dialler uses
    const char* dialler;   // the dialler's own address
};

// Empty when the namespace cannot be made (no permission), else "ok" or what went wrong.
std::string connect_in_namespace(const Case& c) {
    std::string outcome;
    std::thread in_namespace([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        if (qm::testing::debian_system(
                "ip link set lo up && ip addr add 11.0.1.1/32 dev lo && ip addr add 11.0.1.2/32 dev lo && "
                "ip -6 addr add 2a00::1/128 dev lo nodad && ip -6 addr add 2a00::2/128 dev lo nodad") != 0) {
            outcome = "the namespace's addresses could not be set";
            return;
        }
        // The socket reports where a datagram was sent and sends from where it is told.
        {
            asio::io_context io;
            UdpSocket wildcard{io.get_executor()}, peer{io.get_executor()};
            auto reached = asio::ip::make_address(c.reached);
            if (!wildcard.open({asio::ip::make_address(c.wildcard), 0}) ||
                !peer.open({asio::ip::make_address(c.dialler), 0})) {
                outcome = "sockets could not be bound";
                return;
            }
            std::vector<std::uint8_t> hello(8, 0x41);
            peer.send({reached, wildcard.local().port()}, hello, hello.size());
            asio::ip::address told;
            for (int i = 0; i < 100 && told.is_unspecified(); ++i) {
                wildcard.receive_batch(UdpSocket::DatagramHandler(
                    [&](std::span<const std::uint8_t>, const asio::ip::udp::endpoint&, const asio::ip::address& to) {
                        told = to;
                    }));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (told != reached) {
                outcome = "the socket reported " + told.to_string() + " as the address reached";
                return;
            }
            wildcard.send(peer.local(), hello, hello.size(), reached);
            asio::ip::udp::endpoint source;
            for (int i = 0; i < 100 && source.port() == 0; ++i) {
                peer.receive_batch([&](std::span<const std::uint8_t>, const asio::ip::udp::endpoint& from) {
                    source = from;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (source.address() != reached) {
                outcome = "the answer came from " + source.address().to_string();
                return;
            }
        }
        auto harness = testing::make_real_harness();
        EndpointOptions acceptor;
        acceptor.secret_key = testing::key_from(1);
        acceptor.protocols = {testing::kAlpn};
        acceptor.bind_addresses = {SocketAddr(asio::ip::make_address(c.wildcard), 0)};
        EndpointOptions dialler;
        dialler.secret_key = testing::key_from(2);
        dialler.protocols = {testing::kAlpn};
        dialler.bind_addresses = {SocketAddr(asio::ip::make_address(c.dialler), 0)};
        auto a = harness->bind(std::move(acceptor));
        auto b = harness->bind(std::move(dialler));
        if (!a || !b) {
            outcome = "the endpoints could not be bound";
            return;
        }
        PeerAddr to{(*a)->id(), std::nullopt,
                    {SocketAddr(asio::ip::make_address(c.reached), (*a)->local_addresses()[0].port())}};
        try {
            auto [dialled, accepted] = run(harness->io(),
                                           testing::dial_and_accept(**b, **a, to, testing::kAlpn, {}, {}),
                                           std::chrono::seconds(10));
            outcome = dialled && accepted ? "ok" : "the connection failed";
        } catch (const std::exception& e) {
            outcome = std::string("the connection did not complete: ") + e.what();
        }
        run(harness->io(), (*a)->close());
        run(harness->io(), (*b)->close());
    });
    in_namespace.join();
    return outcome;
}

TEST(MultiAddressHost, AnswersFromTheAddressThePeerReached) {
    const Case cases[] = {
        {"IPv4", "0.0.0.0", "11.0.1.1", "11.0.1.2"},
        {"IPv6", "::", "2a00::1", "2a00::2"},
    };
    for (const auto& c : cases) {
        auto outcome = connect_in_namespace(c);
        QM_REQUIRE_FACILITY("a network namespace of its own", !outcome.empty(),
                            "run the suite as root (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)");
        EXPECT_EQ(outcome, "ok") << c.name;
    }
}

}  // namespace
}  // namespace qm::p2p
