// The endpoint's UDP socket on loopback: a segmented send arrives as the same datagrams, whether the kernel
// coalesces them into one message on receive or not, and a full send buffer delays datagrams without losing
// them.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "p2p/udp_socket.hpp"
#include "support/debian_tools.hpp"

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
        SCOPED_TRACE(::testing::Message() << total << " bytes in segments of " << segment);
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

// Loopback hands a datagram to the receiver at once, so its send buffer never fills. In a network namespace
// of the test's own, whose loopback drains through a token bucket, datagrams wait in the queueing layer and
// hold the sender's tiny send buffer: sends meet EAGAIN. The namespace goes with the thread that made it.
TEST(UdpSocketFullBufferTest, DatagramsTheKernelCouldNotTakeYetArriveInOrder) {
    struct Case {
        const char* name;
        std::size_t per_send;  // datagrams per send: 1 takes the sendmmsg path, more the segmented one
    };
    for (auto [name, per_send] : {Case{"one by one", 1}, Case{"segmented", 10}}) {
        SCOPED_TRACE(name);
        std::thread in_namespace([per_send = per_send] {
            ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
            ASSERT_EQ(
                qm::testing::debian_system("ip link set lo up && "
                                           "tc qdisc add dev lo root tbf rate 20mbit burst 16kb latency 2s"),
                0);
            asio::io_context io;
            UdpSocket sender{io.get_executor()}, receiver{io.get_executor()};
            auto loopback = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
            ASSERT_TRUE(sender.open(loopback));
            ASSERT_TRUE(receiver.open(loopback));
            int tiny = 4096;
            ASSERT_EQ(
                ::setsockopt(sender.socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);

            constexpr std::size_t kSize = 1200, kCount = 400;
            std::vector<std::uint8_t> batch(kSize * per_send);
            for (std::size_t first = 0; first < kCount; first += per_send) {
                for (std::size_t i = 0; i < per_send; ++i) {
                    std::uint32_t index = static_cast<std::uint32_t>(first + i);
                    std::memcpy(batch.data() + i * kSize, &index, sizeof index);
                }
                ASSERT_TRUE(sender.send(receiver.local(), batch, kSize));
            }
            EXPECT_GT(sender.send_waits(), 0u) << "the send buffer never filled: the test shows nothing";

            std::vector<std::uint32_t> got;
            auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (got.size() < kCount && std::chrono::steady_clock::now() < guard) {
                io.restart();
                io.run_one_for(std::chrono::milliseconds(1));
                receiver.receive_batch([&](std::span<const std::uint8_t> d, const asio::ip::udp::endpoint&) {
                    std::uint32_t index = 0;
                    if (d.size() == kSize) std::memcpy(&index, d.data(), sizeof index);
                    got.push_back(d.size() == kSize ? index : UINT32_MAX);
                });
            }
            ASSERT_EQ(got.size(), kCount);
            for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
            EXPECT_EQ(sender.held_bytes(), 0u);
        });
        in_namespace.join();
    }
}

}  // namespace
}  // namespace qm::p2p
