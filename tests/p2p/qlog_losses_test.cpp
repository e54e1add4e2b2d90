// Counting lost packets from ngtcp2's qlog output, whatever the pieces it arrives in.

#include <gtest/gtest.h>

#include <string>

#include "p2p/qlog_losses.hpp"

namespace qm::p2p::detail {
namespace {

const std::string kEvent =
    R"({"time":12.5,"name":"recovery:packet_lost","data":{"header":{"packet_type":"1RTT","packet_number":7}}})";
const std::string kOther = R"({"time":12.6,"name":"transport:packet_sent","data":{"header":{}}})";

TEST(LostPacketCounter, CountsEveryLossWhereverThePiecesAreCut) {
    const std::string text = kOther + kEvent + kOther + kEvent + kEvent + kOther;
    // Every cut into two pieces, and pieces of every small size: always three losses, never more.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        LostPacketCounter counter;
        counter.feed(std::string_view(text).substr(0, cut));
        counter.feed(std::string_view(text).substr(cut));
        ASSERT_EQ(counter.count(), 3u) << "cut at " << cut;
    }
    for (std::size_t size = 1; size <= 30; ++size) {
        LostPacketCounter counter;
        for (std::size_t at = 0; at < text.size(); at += size)
            counter.feed(std::string_view(text).substr(at, size));
        ASSERT_EQ(counter.count(), 3u) << "pieces of " << size;
    }
}

TEST(LostPacketCounter, OtherEventsAndBareWordsDoNotCount) {
    LostPacketCounter counter;
    counter.feed(kOther);
    counter.feed("recovery:packet_lost");  // not a quoted event name
    counter.feed(R"("recovery:packet_lost_later")");
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace qm::p2p::detail
