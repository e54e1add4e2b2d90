// The datagram queues: which datagrams make room for a new one, what is refused or dropped, and the counts.

#include "p2p/datagram_queue.hpp"
#include "support/expected_matchers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qm::p2p {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::value_of;

// Every byte carries the tag, so reading any one byte of a datagram later tells which push it came
// from.
SharedBytes payload(std::size_t size, std::uint8_t tag) {
    return std::make_shared<const Bytes>(size, tag);
}

// Empties the queue while reading it, so byte counts have to be checked before this call. Payloads
// need at least one byte, because at(0) throws on an empty one.
std::vector<std::uint8_t> tags_of(DatagramSendQueue& queue) {
    std::vector<std::uint8_t> tags;
    while (!queue.empty()) {
        tags.push_back(queue.front()->at(0));
        queue.pop();
    }
    return tags;
}

TEST(DatagramSendQueue, ANewDatagramPushesOutAsManyOfTheOldestAsItNeeds) {
    DatagramSendQueue queue(1000);
    EXPECT_EQ(queue.push(payload(400, 1)), 0u);
    EXPECT_EQ(queue.push(payload(400, 2)), 0u);
    EXPECT_EQ(queue.push(payload(200, 3)), 0u);  // exactly full
    EXPECT_EQ(queue.queued_bytes(), 1000u);
    // Dropping the first 400 leaves 600, and 600 + 500 is still over 1000, so the second 400 goes
    // too: 200 + 500 = 700.
    EXPECT_EQ(queue.push(payload(500, 4)), 2u);
    EXPECT_EQ(queue.queued_bytes(), 700u);
    EXPECT_EQ(queue.push(payload(1000, 5)), 2u);  // the whole queue for one
    EXPECT_THAT(queue.push(payload(1001, 6)), HoldsError(DatagramError::TooLarge));
    EXPECT_EQ(queue.queued_bytes(), 1000u);  // the refusal changed nothing
    EXPECT_EQ(tags_of(queue), std::vector<std::uint8_t>{5});
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(DatagramSendQueue, KeepsArrivalOrderAndCountsEvictionsOverAMebibyte) {
    DatagramSendQueue queue(1024 * 1024);
    std::size_t evicted = 0;
    for (int i = 0; i < 1000; ++i)
        evicted += value_of(queue.push(payload(1100, static_cast<std::uint8_t>(i))));
    // 1000 × 1100 bytes exceed 1 MiB by 51,424 bytes: 47 of the oldest make room.
    EXPECT_EQ(evicted, 47u);
    // 953 × 1100 = 1,048,300 bytes fit in 1,048,576; one more datagram would make 1,049,400.
    EXPECT_EQ(queue.queued_bytes(), 953u * 1100u);
    auto tags = tags_of(queue);
    ASSERT_EQ(tags.size(), 953u);
    // Tags wrap at 256, so the expected value is cut to a byte in the same way. The first survivor
    // is number 47.
    for (std::size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], static_cast<std::uint8_t>(i + 47));
    // Reading the tags emptied the queue, so something has to be pushed for clear() to remove.
    queue.push(payload(10, 1));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(DatagramReceiveQueue, DropsTheOldestUnreadToMakeRoomAndATooLargeDatagramItself) {
    DatagramReceiveQueue queue(1000);
    EXPECT_EQ(queue.push(Bytes(600, 1)), 0u);
    EXPECT_EQ(queue.push(Bytes(300, 2)), 0u);
    EXPECT_EQ(queue.push(Bytes(1001, 3)), 1u);  // dropped itself; the queue keeps what it had
    EXPECT_EQ(queue.queued_bytes(), 900u);
    // 900 + 700 is over the limit; dropping the unread 600 leaves 300 + 700, which fills the queue
    // exactly.
    EXPECT_EQ(queue.push(Bytes(700, 4)), 1u);
    EXPECT_EQ(queue.queued_bytes(), 1000u);
    EXPECT_EQ(queue.pop(), Bytes(300, 2));
    EXPECT_EQ(queue.pop(), Bytes(700, 4));
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_EQ(queue.queued_bytes(), 0u);

    // With no capacity even a single byte is too large, so the datagram is counted as dropped and
    // nothing is stored.
    DatagramReceiveQueue disabled(0);
    EXPECT_EQ(disabled.push(Bytes(1, 1)), 1u);
    EXPECT_TRUE(disabled.empty());
}

}  // namespace
}  // namespace qm::p2p
