// The endpoint's UDP socket on loopback: a segmented send arrives as the same datagrams, whether the kernel
// coalesces them into one message on receive or not.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "p2p/udp_socket.hpp"

namespace qm::p2p {
namespace {

struct Received {
    std::vector<std::vector<std::uint8_t>> datagrams;
    asio::ip::udp::endpoint from;
};

// Reads until `count` datagrams came or a second passed; loopback delivers at once, the limit only stops a
// broken build from hanging.
Received receive(UdpSocket& socket, std::size_t count) {
    Received got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.datagrams.size() < count && std::chrono::steady_clock::now() < until) {
        std::size_t messages =
            socket.receive_batch([&](std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from) {
                got.datagrams.emplace_back(d.begin(), d.end());
                got.from = from;
            });
        if (messages == 0) std::this_thread::yield();
    }
    return got;
}

std::vector<std::uint8_t> numbered(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return data;
}

// Two sockets on 127.0.0.1: one sends, the other receives.
class UdpSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto loopback = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
        ASSERT_TRUE(sender.open(loopback));
        ASSERT_TRUE(receiver.open(loopback));
    }
    asio::io_context io;
    UdpSocket sender{io.get_executor()}, receiver{io.get_executor()};
};

TEST_F(UdpSocketTest, SegmentedSendArrivesAsTheSameDatagrams) {
    struct Case {
        std::size_t total, segment;
    };
    // Equal segments with a shorter last one, exactly equal segments, a single datagram, and more segments
    // than one send may carry.
    for (auto [total, segment] :
         {Case{5 * 1000 + 300, 1000}, Case{8 * 1452, 1452}, Case{900, 1200}, Case{100 * 1200, 1200}}) {
        SCOPED_TRACE(testing::Message() << total << " bytes in segments of " << segment);
        auto data = numbered(total);
        ASSERT_TRUE(sender.send(receiver.local(), data, segment));
        std::size_t expected = (total + segment - 1) / segment;
        auto got = receive(receiver, expected);
        ASSERT_EQ(got.datagrams.size(), expected);
        EXPECT_EQ(got.from, sender.local());
        std::size_t offset = 0;
        for (const auto& d : got.datagrams) {
            ASSERT_EQ(d.size(), std::min(segment, total - offset));
            EXPECT_TRUE(std::equal(d.begin(), d.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)));
            offset += d.size();
        }
    }
}

TEST_F(UdpSocketTest, OversizedDatagramsAreDropped) {
    auto big = numbered(UdpSocket::kSlot + 1);
    auto small = numbered(100);
    ASSERT_TRUE(sender.send(receiver.local(), big, big.size()));
    ASSERT_TRUE(sender.send(receiver.local(), small, small.size()));
    auto got = receive(receiver, 1);
    ASSERT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(got.datagrams[0], small);
}

}  // namespace
}  // namespace qm::p2p
