// The room a sender has for datagrams: free send-buffer space less 32, never wrapping below zero.
#include "transport/datagram_send_space.hpp"

#include <gtest/gtest.h>

#include "p2p/harness.hpp"

namespace qm::transport {
namespace {

TEST(DatagramSendSpace, FreeSpaceLessHeadroomNeverBelowZero) {
    struct Case {
        std::size_t size, queued, room;
    } cases[] = {
        {1'048'576, 0, 1'048'544},  // an empty queue
        {1'048'576, 1'048'576 - 33, 1},
        {1'048'576, 1'048'576 - 32, 0},  // exactly 32 free
        {1'048'576, 1'048'576 - 5, 0},
        {1'048'576, 1'048'576, 0},
        {1'048'576, 2'000'000, 0},  // a queue larger than the buffer
        {0, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(datagram_send_space(c.size, c.queued), c.room) << c.queued;
}

TEST(DatagramSendSpace, ReadsTheConnectionsOwnBuffer) {
    auto harness = p2p::testing::make_fake_harness();
    auto pair = p2p::testing::connect_pair(*harness);
    ASSERT_TRUE(pair.client);
    EXPECT_EQ(datagram_send_space(*pair.client), pair.client->datagram_send_buffer_size() - 32);
}

}  // namespace
}  // namespace qm::transport
