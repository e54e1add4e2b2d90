// The proxy on real loopback sockets: what comes out is what its schedule decides for the same seed, and
// nothing leaves before its release instant.

#include "support/impair/udp_impair_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <thread>

namespace qm::testing::impair {
namespace {

using namespace std::chrono_literals;
using Udp = asio::ip::udp;

class Peer {
  public:
    Peer() : socket_(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    Udp::endpoint address() const { return socket_.local_endpoint(); }
    void send(const Udp::endpoint& to, std::uint32_t index) {
        const Bytes d{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), 0, 0};
        socket_.send_to(asio::buffer(d), to);
    }
    // The index of the next datagram to arrive within `limit`, and where it came from.
    std::optional<std::uint32_t> receive(std::chrono::milliseconds limit, Udp::endpoint* from = nullptr) {
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::array<std::uint8_t, 64> buffer{};
        Udp::endpoint sender;
        const auto n = socket_.receive_from(asio::buffer(buffer), sender);
        if (from) *from = sender;
        if (n < 2) return std::nullopt;
        return static_cast<std::uint32_t>(buffer[0]) | static_cast<std::uint32_t>(buffer[1]) << 8;
    }

  private:
    asio::io_context io_;
    Udp::socket socket_;
};

// Waits, in real time but bounded, until the proxy has taken in `count` datagrams of a direction.
bool offered(const UdpImpairProxy& proxy, Direction direction, std::uint64_t count) {
    for (int i = 0; i < 2000; ++i) {
        if (proxy.counters(direction).offered >= count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(UdpImpairProxy, ForwardsBothWaysWhatItsScheduleDecides) {
    Peer client, server;
    UdpImpairProxy proxy(server.address(), {.seed = 99});
    Impairment impairment;
    impairment.loss = 0.2;
    impairment.duplicate = 0.1;
    impairment.burst = GilbertElliott::bursts(0.05, 3);
    proxy.impair(Direction::ToServer, impairment);
    Impairment slow;
    slow.delay = 30ms;
    proxy.impair(Direction::ToClient, slow);

    // The same seed and stream predict which datagrams come out, and how often.
    rt::VirtualClock clock;
    LinkSchedule prediction(impairment, 99, clock.now(), 0);
    std::vector<std::uint32_t> expected;
    std::vector<std::uint32_t> received;
    Udp::endpoint from;
    constexpr std::uint32_t kCount = 500;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const auto verdict = prediction.offer(clock.now(), Bytes(4));
        if (verdict.fate == Fate::Passed) expected.insert(expected.end(), verdict.duplicated ? 2 : 1, i);
        client.send(proxy.address(), i);
        // Paced by the proxy's intake and read as they come: sent all at once, 500 datagrams overflow a socket
        // buffer on a loaded machine, and the kernel's drops would count as the schedule's.
        ASSERT_TRUE(offered(proxy, Direction::ToServer, i + 1));
        while (auto index = server.receive(0ms, &from)) {
            received.push_back(*index);
            EXPECT_EQ(from, proxy.server_facing());
        }
    }
    while (auto index = server.receive(received.size() < expected.size() ? 2000ms : 50ms, &from)) {
        received.push_back(*index);
        EXPECT_EQ(from, proxy.server_facing());
    }
    EXPECT_EQ(received, expected);
    const auto counters = proxy.counters(Direction::ToServer);
    EXPECT_EQ(counters.offered, kCount);
    EXPECT_EQ(counters.lost(), prediction.counters().lost());
    EXPECT_EQ(counters.duplicated, prediction.counters().duplicated);

    // Back to the client, no earlier than the delay.
    const auto sent = std::chrono::steady_clock::now();
    server.send(proxy.server_facing(), 7);
    EXPECT_EQ(client.receive(2000ms, &from), 7u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms);
    EXPECT_EQ(from, proxy.address());

    // Another sender at the server-facing socket is no one's peer.
    Peer stranger;
    stranger.send(proxy.server_facing(), 8);
    EXPECT_EQ(client.receive(100ms), std::nullopt);
    EXPECT_EQ(proxy.counters(Direction::ToClient).strangers, 1u);
}

TEST(UdpImpairProxy, OnAVirtualClockNothingLeavesBeforeItsReleaseInstant) {
    auto clock = std::make_shared<rt::VirtualClock>();
    Peer client, server;
    UdpImpairProxy proxy(server.address(), {.seed = 3, .clock = clock});
    Impairment slow;
    slow.delay = 200ms;
    proxy.impair_both(slow);

    client.send(proxy.address(), 1);
    ASSERT_TRUE(offered(proxy, Direction::ToServer, 1));
    clock->advance(200ms - 1ns);
    EXPECT_EQ(server.receive(50ms), std::nullopt);
    EXPECT_EQ(proxy.counters(Direction::ToServer).released, 0u);
    clock->advance(1ns);
    EXPECT_EQ(server.receive(2000ms), 1u);

    server.send(proxy.server_facing(), 2);
    ASSERT_TRUE(offered(proxy, Direction::ToClient, 1));
    clock->advance(200ms);
    EXPECT_EQ(client.receive(2000ms), 2u);
    EXPECT_EQ(proxy.counters(Direction::ToClient).released, 1u);
}

}  // namespace
}  // namespace qm::testing::impair
