// The session's clock pings travel through the wire codecs to a streamer 40 ms away whose clock runs 7 s
// ahead, and its pongs come back the same way: the estimate's round trip comes out at 80 ms and its offset
// at -7 s. This pins down how the pong's wire fields map onto the session's input.
#include <map>
#include <vector>

#include "proto/datagram.hpp"
#include "session/viewer/viewer_fixture.hpp"
#include "support/expected_matchers.hpp"

namespace qm::session::viewer::testing {
namespace {

constexpr std::uint64_t kOneWayUs = 40'000;
constexpr std::uint64_t kStreamerAheadUs = 7'000'000;
constexpr std::uint64_t kHoldUs = 5'000;  // how long the streamer takes to answer

TEST_F(ViewerSessionTest, PingsAndPongsThroughTheWireEstimateTheRoundTripAndOffset) {
    watch(0);
    // Datagrams in flight toward the viewer, by arrival time.
    std::multimap<std::uint64_t, std::vector<std::uint8_t>> to_viewer;
    for (std::uint64_t now = 50'000; now <= 5'000'000; now += kFeedbackPeriodUs) {
        for (auto it = to_viewer.begin(); it != to_viewer.end() && it->first <= now;
             it = to_viewer.erase(it)) {
            auto pong = proto::decode_clock_pong(it->second);
            ASSERT_THAT(pong, qm::testing::HoldsValue());
            feed(it->first, input::ClockPong{pong->t0_us, pong->t1_us, pong->t2_us, pong->ping_id});
        }
        for (const auto& ping : only<action::SendClockPing>(feed(now, input::Tick{}))) {
            auto wire = proto::encode_clock_ping(proto::ClockPing{ping.id, ping.t1_us});
            ASSERT_THAT(wire, qm::testing::HoldsValue());
            // The streamer's side: it reads the ping on its own clock and answers after a short hold.
            auto read = proto::decode_clock_ping(*wire);
            ASSERT_THAT(read, qm::testing::HoldsValue());
            const std::uint64_t arrives = now + kOneWayUs + kStreamerAheadUs;
            auto answer = proto::encode_clock_pong(
                proto::ClockPong{read->ping_id, read->t0_us, arrives, arrives + kHoldUs});
            ASSERT_THAT(answer, qm::testing::HoldsValue());
            to_viewer.emplace(now + 2 * kOneWayUs + kHoldUs,
                              std::vector<std::uint8_t>(answer->begin(), answer->end()));
        }
    }
    ASSERT_TRUE(session.clock_estimate());
    EXPECT_EQ(session.clock_estimate()->rtt_us, 2 * kOneWayUs);
    EXPECT_EQ(session.clock_estimate()->offset_us, -static_cast<std::int64_t>(kStreamerAheadUs));
}

}  // namespace
}  // namespace qm::session::viewer::testing
