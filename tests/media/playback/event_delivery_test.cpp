#include "media/playback/event_delivery.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qm::media {
namespace {

std::vector<int> drain_delivery_queue(rt::ThreadReceiver<int>& receiver) {
    std::vector<int> seen;
    while (auto item = receiver.try_recv()) seen.push_back(*item);
    return seen;
}

TEST(EventDeliveryTest, AFullQueueMakesRoomForTheLastEvent) {
    auto [sender, receiver] = rt::thread_channel<int>(16);
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(send_or_drop(sender, i));
    // An ordinary event is lost to the full queue; an end event pushes the oldest out.
    EXPECT_FALSE(send_or_drop(sender, 50));
    EXPECT_TRUE(send_dropping_oldest(sender, &receiver, 98));
    EXPECT_TRUE(send_dropping_oldest(sender, &receiver, 99));
    std::vector<int> expected(14);
    std::iota(expected.begin(), expected.end(), 3);
    expected.push_back(98);
    expected.push_back(99);
    EXPECT_EQ(drain_delivery_queue(receiver), expected);
}

TEST(EventDeliveryTest, ClosedOrStuckQueuesDiscard) {
    {
        auto [sender, receiver] = rt::thread_channel<int>(16);
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(send_dropping_oldest(sender, static_cast<rt::ThreadReceiver<int>*>(nullptr), 1));
        EXPECT_FALSE(send_or_drop(sender, 1));
    }
    {
        // Without an own end nothing makes room: 17 attempts, then the event is discarded, never waited on.
        auto [sender, receiver] = rt::thread_channel<int>(1);
        ASSERT_TRUE(send_or_drop(sender, 1));
        EXPECT_FALSE(send_dropping_oldest(sender, static_cast<rt::ThreadReceiver<int>*>(nullptr), 2));
        EXPECT_EQ(drain_delivery_queue(receiver), std::vector<int>{1});
    }
}

}  // namespace
}  // namespace qm::media
