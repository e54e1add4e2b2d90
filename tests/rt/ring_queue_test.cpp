#include "rt/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace qm::rt {
namespace {

TEST(RingQueue, KeepsTheOrderAcrossWrapsAndGrowth) {
    // Checked against a deque through pushes and pops that wrap the ring and make it grow while wrapped.
    RingQueue<std::unique_ptr<int>> ring(3);
    std::deque<int> expected;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        const int pushes = round % 7 == 0 ? 5 : 1 + round % 3;
        for (int i = 0; i < pushes; ++i) {
            ring.push_back(std::make_unique<int>(next));
            expected.push_back(next++);
        }
        const int pops = 1 + round % 3;
        for (int i = 0; i < pops && !expected.empty(); ++i) {
            ASSERT_EQ(*ring.front(), expected.front());
            ring.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(ring.size(), expected.size());
    }
    while (!expected.empty()) {
        ASSERT_EQ(*ring.front(), expected.front());
        ring.pop_front();
        expected.pop_front();
    }
    EXPECT_TRUE(ring.empty());
}

TEST(RingQueue, GrowsOnlyPastTheMostItemsHeldAtOnce) {
    RingQueue<int> ring(2);
    for (int i = 0; i < 1000; ++i) {
        ring.push_back(i);
        ring.push_back(i);
        ring.pop_front();
        ring.pop_front();
    }
    EXPECT_EQ(ring.room(), 2u);
    for (int i = 0; i < 3; ++i) ring.push_back(i);
    EXPECT_EQ(ring.room(), 4u);

    RingQueue<int> none;  // no room reserved: the first push makes some
    none.push_back(7);
    EXPECT_EQ(none.front(), 7);
}

TEST(RingQueue, SwapHandsOverTheItemsAndReleasesThemWithTheOtherQueue) {
    auto item = std::make_shared<int>(1);
    RingQueue<std::shared_ptr<int>> ring(4);
    ring.push_back(item);
    {
        RingQueue<std::shared_ptr<int>> dropped;
        dropped.swap(ring);
        EXPECT_TRUE(ring.empty());
        EXPECT_EQ(dropped.size(), 1u);
    }
    EXPECT_EQ(item.use_count(), 1);
}

TEST(RingQueue, PoppingReleasesTheItemAtOnce) {
    // A popped item must not linger in its slot until the ring wraps round to it again.
    auto item = std::make_shared<int>(1);
    RingQueue<std::shared_ptr<int>> ring(4);
    ring.push_back(item);
    ring.push_back(std::make_shared<int>(2));
    ring.pop_front();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(*ring.front(), 2);
}

}  // namespace
}  // namespace qm::rt
