/*
 * Feeds frames, audio packets, clock messages and ticks into a viewer session at chosen
 * microsecond times and checks the actions each call returns. The time is an argument, so no test
 * waits: a report, a ping or a key frame request comes out of a call made once it is due.
 * Connecting and being admitted come first, as media before that is ignored. One call may return
 * several kinds of action, so only<> picks out the kind under test.
 */
#include "proto/datagram.hpp"
#include "session/viewer/viewer_fixture.hpp"
#include "support/expected_matchers.hpp"

namespace qm::session::viewer::testing {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kMs = 1000;

// Copies just the filled part of the report's entries, so that comparisons leave the unused slots
// out.
std::vector<proto::FeedbackEntry> entries_of(const proto::Feedback& report) {
    auto used = report.used_entries();
    return {used.begin(), used.end()};
}

TEST_F(ViewerSessionTest, FramesBeforeTheDirectPathSettledAreIgnoredUncounted) {
    watch(0);
    feed(1, input::PathChanged{true});  // a short relay phase
    feed(kSecond, input::PathChanged{false});
    EXPECT_THAT(feed(kSecond + 10, frame(0, 10, true)), IsEmpty());
    EXPECT_EQ(session.last_status(), ViewerStatus{status::WatchingPending{}});
    // The direct path came back at 1 s and must hold for 2 s: 2'999'999 is still too early, while
    // 3'000'000 below is accepted.
    EXPECT_THAT(feed(3 * kSecond - 1, input::AudioReceived{0}), IsEmpty());
    EXPECT_EQ(session.rejected_frames(), 0u);
    EXPECT_EQ(session.rejected_audio(), 0u);
    // This is frame 0 again: its early copy was ignored without being remembered, or this one
    // would be refused as a duplicate.
    EXPECT_THAT(feed(3 * kSecond, frame(0, 10, true)),
                ElementsAre(VariantWith<action::FrameAccepted>(action::FrameAccepted{}),
                            VariantWith<action::StatusChanged>(action::StatusChanged{status::Watching{}})));
}

TEST_F(ViewerSessionTest, AKeyFrameThatOvertakesTheAdmitIsLostAndAskedForAgain) {
    feed(0, input::Connected{false, kNonce});
    EXPECT_THAT(feed(10, frame(0, 10, true)), IsEmpty());
    EXPECT_EQ(session.rejected_frames(), 0u);
    feed(20, control(test_admit()));
    feed(30, frame(1, 30));  // not a key frame: no progress
    // Frame 0 was dropped before the admission, so the session has no key frame yet, and the wait
    // ends in a request even though frame 1 came in.
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(30 + 300 * kMs, input::Tick{})), ::testing::SizeIs(1));
}

TEST_F(ViewerSessionTest, ARelayOnlyPathNeverCarriesMedia) {
    feed(0, input::Connected{true, kNonce});
    feed(0, control(test_admit()));
    EXPECT_EQ(session.last_status(), ViewerStatus{status::WatchingPending{}});
    EXPECT_THAT(
        feed(9 * kSecond, input::Tick{}),
        ::testing::Contains(VariantWith<action::StatusChanged>(action::StatusChanged{status::RelayOnly{}})));
    EXPECT_THAT(only<action::FrameAccepted>(feed(9 * kSecond + 1, frame(0, 1, true))), IsEmpty());
}

TEST_F(ViewerSessionTest, OnlyFreshFramesOfTheAdmittedStreamAreAccepted) {
    watch(0);
    feed(10, frame(10, 1000, true));
    feed(20, frame(12, 3000));
    struct Case {
        const char* what;
        input::FrameReceived frame;
        bool accepted;
        bool counted;
    };
    input::FrameReceived other_tag = frame(13, 4000);
    other_tag.stream_tag = kOtherTag;
    input::FrameReceived other_codec = frame(13, 4000);
    other_codec.codec = proto::VideoCodec::Hevc;
    // The rows share one session and their order matters. Frame 11 at 999 is refused because frame
    // 10 was captured at 1000, and the refusal must not mark 11 as seen, or the last row, 11 at
    // 2000 between 1000 and 3000, would be a duplicate. A frame of another stream or codec is
    // dropped without being counted.
    const Case cases[] = {
        {"duplicate", frame(12, 3000), false, true},
        {"capture earlier than a lower number's", frame(11, 999), false, true},
        {"far ahead", frame(12 + kSeqMaxJump + 1, 5000), false, true},
        {"another stream", other_tag, false, false},
        {"another codec", other_codec, false, false},
        {"fills the hole in order", frame(11, 2000), true, false},
    };
    std::uint32_t rejected = 0;
    for (const Case& c : cases) {
        auto answer = feed(30, c.frame);
        EXPECT_EQ(only<action::FrameAccepted>(answer).size(), c.accepted ? 1u : 0u) << c.what;
        rejected += c.counted ? 1 : 0;
        EXPECT_EQ(session.rejected_frames(), rejected) << c.what;
    }
    // Only the three accepted frames are in the report.
    auto report = only<action::SendFeedback>(feed(50 * kMs, input::Tick{}));
    ASSERT_EQ(report.size(), 1u);
    std::vector<std::uint32_t> numbers;
    for (const auto& e : entries_of(report[0].report)) numbers.push_back(e.frame_id);
    EXPECT_THAT(numbers, ElementsAre(10u, 12u, 11u));
    // The count adds up the sizes of the accepted frames, here three of 1000 each.
    EXPECT_EQ(report[0].report.count, 3000u);
}

TEST_F(ViewerSessionTest, FeedbackEveryFiftyMillisecondsDecodesOnTheWire) {
    watch(0);
    for (std::uint32_t n = 0; n < 33; ++n) feed(1000 + n, frame(n, 100 + n, n == 0, 500));
    EXPECT_THAT(only<action::SendFeedback>(feed(50 * kMs - 1, input::Tick{})), IsEmpty());
    auto sent = only<action::SendFeedback>(feed(50 * kMs, input::Tick{}));
    ASSERT_EQ(sent.size(), 1u);
    const proto::Feedback& report = sent[0].report;
    ASSERT_EQ(report.entry_count, 32u);  // the 33rd overwrote the oldest
    EXPECT_EQ(report.entries[0].frame_id, 1u);
    EXPECT_EQ(report.entries[31].frame_id, 32u);
    // Frame 32 was captured at 100 + 32 and fed at 1000 + 32; the 500 is its size.
    EXPECT_EQ(report.entries[31], (proto::FeedbackEntry{132, 132, 1032, 32, 500}));
    EXPECT_EQ(report.interval_us, 50'000u);
    // All 33 frames count, 16'500 in total, although the oldest lost its entry.
    EXPECT_EQ(report.count, 33u * 500);

    auto wire = proto::encode_feedback(report);
    ASSERT_THAT(wire, qm::testing::HoldsValue());
    // The encoder puts one byte in front that decode_feedback does not take.
    auto decoded = proto::decode_feedback(std::span(*wire).subspan(1));
    ASSERT_THAT(decoded, qm::testing::HoldsValue());
    EXPECT_EQ(entries_of(*decoded), entries_of(report));

    // The next period starts empty.
    auto next = only<action::SendFeedback>(feed(100 * kMs, input::Tick{}));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].report.entry_count, 0u);
    EXPECT_EQ(next[0].report.count, 0u);
}

TEST_F(ViewerSessionTest, ReportIntervalsAreClamped) {
    watch(0);
    // No Tick came for 20 s, so a single report covers the whole time, but its interval stops at
    // the upper limit of 10 s.
    auto long_one = only<action::SendFeedback>(feed(20 * kSecond, input::Tick{}));
    ASSERT_EQ(long_one.size(), 1u);
    EXPECT_EQ(long_one[0].report.interval_us, 10'000'000u);

    // At the top of the clock a period has no length; it is reported as 1 us.
    ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
    s.handle(UINT64_MAX, input::Connected{false, kNonce});
    s.handle(UINT64_MAX, control(test_admit()));
    ViewerActions answer = s.handle(UINT64_MAX, input::Tick{});
    ASSERT_FALSE(answer.empty());
    const auto* last = std::get_if<action::SendFeedback>(&answer[answer.size() - 1]);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->report.interval_us, 1u);
}

TEST_F(ViewerSessionTest, FrameTimesAreCappedToWhatTheWireCarries) {
    watch(0);
    input::FrameReceived odd = frame(0, UINT64_MAX, true, 5'000'000);
    odd.first_arrival_us = UINT64_MAX;
    feed(kSecond, odd);
    auto sent = only<action::SendFeedback>(feed(kSecond + 1, input::Tick{}));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].report.entry_count, 1u);
    // The capture time is cut to 2^53 and the size to 2'097'244. The first arrival cannot lie
    // after the moment the frame was handed over, so it is cut to that moment, 1 s.
    EXPECT_EQ(sent[0].report.entries[0], (proto::FeedbackEntry{1ull << 53, kSecond, kSecond, 0, 2'097'244}));
    EXPECT_THAT(proto::encode_feedback(sent[0].report), qm::testing::HoldsValue());
}

// Pings on a Tick at 1 s and answers the ping with a pong: the streamer's clock 5 s ahead, `rtt` round trip.
void settle_clock(ViewerSession& s, std::uint64_t rtt) {
    ViewerActions pinged = s.handle(kSecond, input::Tick{});
    const action::SendClockPing* ping = nullptr;
    for (const ViewerAction& a : pinged) {
        if (const auto* p = std::get_if<action::SendClockPing>(&a)) ping = p;
    }
    // A failure here leaves only this helper, not the test that called it. The Tick at 1 s brings
    // a ping only if none was sent in the second before.
    ASSERT_NE(ping, nullptr);
    // The streamer's stamp lies halfway through the round trip: for rtt 50'000 and a ping at
    // 1'000'000 it is 6'025'000, and the pong comes back at 1'050'000. t2 serves for both receipt
    // and sending, so no holding time is taken off.
    const std::uint64_t t2 = ping->t1_us + 5 * kSecond + rtt / 2;
    s.handle(ping->t1_us + rtt, input::ClockPong{ping->t1_us, t2, t2, ping->id});
}

TEST_F(ViewerSessionTest, AStallAsksForAKeyFrameOncePerSecond) {
    watch(0);
    feed(1, frame(0, 1, true));      // progress at 1
    settle_clock(session, 50'000);   // the Tick at 1 s also asked for a key frame
    feed(3 * kSecond, frame(1, 2));  // progress at 3 s
    // With the 50 ms round trip settled above, the wait is 350 ms from the last progress at 3 s:
    // 3'349'999 is silent, 3'350'000 asks.
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(3 * kSecond + 349'999, input::Tick{})), IsEmpty());
    const std::uint32_t seq = session.control_seq();
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(3 * kSecond + 350'000, input::Tick{})),
                ElementsAre(action::SendKeyframeRequest{seq}));
    // No frame has come since, and the session asks again one second after the last request, not
    // after another 350 ms.
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(4 * kSecond + 349'999, input::Tick{})), IsEmpty());
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(4 * kSecond + 350'000, input::Tick{})),
                ::testing::SizeIs(1));
}

TEST_F(ViewerSessionTest, AGapAsksForAKeyFrameOnce) {
    watch(0);
    feed(1, input::Tick{});
    std::uint64_t now = 2;
    std::uint32_t requests = 0;
    // 0 is the key frame, 3 never comes; frames keep arriving every 16 ms for 900 ms.
    for (std::uint32_t n = 0; n < 60; ++n, now += 16 * kMs) {
        // The continue still runs the loop's increment, so number and time both move on and frame
        // 4 comes 32 ms after frame 2.
        if (n == 3) continue;
        requests += only<action::SendKeyframeRequest>(feed(now, frame(n, now, n == 0))).size();
        requests += only<action::SendKeyframeRequest>(feed(now + 1, input::Tick{})).size();
    }
    // The 60 rounds span 960 ms, less than the second between requests, so a repeat cannot fall
    // inside them.
    EXPECT_EQ(requests, 1u);
    // The key frame that answers clears the gap: no more requests.
    feed(now, frame(60, now, true));
    for (int i = 0; i < 30; ++i, now += 16 * kMs) {
        feed(now, frame(61 + i, now));
        EXPECT_THAT(only<action::SendKeyframeRequest>(feed(now + 1, input::Tick{})), IsEmpty()) << i;
    }
}

TEST_F(ViewerSessionTest, WithoutAKeyFrameThePictureCountsAsStalled) {
    watch(0);
    feed(1, input::Tick{});
    // Non-key frames before any key frame make no progress.
    for (std::uint32_t n = 0; n < 10; ++n) feed(2 + n * 16 * kMs, frame(n, n));
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(400 * kMs, input::Tick{})), ::testing::SizeIs(1));
}

TEST_F(ViewerSessionTest, ClockPingsAreSpacedAndPongsEstimateTheClock) {
    watch(0);
    EXPECT_THAT(only<action::SendClockPing>(feed(kSecond, input::Tick{})),
                ElementsAre(action::SendClockPing{kSecond, 0}));
    EXPECT_THAT(only<action::SendClockPing>(feed(2 * kSecond - 1, input::Tick{})), IsEmpty());
    EXPECT_THAT(only<action::SendClockPing>(feed(2 * kSecond, input::Tick{})),
                ElementsAre(action::SendClockPing{2 * kSecond, 1}));
    // 80 ms round trip; the streamer holds the ping 10 ms; its clock is 3 s ahead of ours.
    const std::uint64_t t1 = 2 * kSecond;
    const std::uint64_t t2 = t1 + 3 * kSecond + 40 * kMs;
    feed(t1 + 90 * kMs, input::ClockPong{t1, t2, t2 + 10 * kMs, 1});
    ASSERT_TRUE(session.clock_estimate());
    // The pong is back after 90 ms, less 10 ms held, which gives 80 ms. The offset is our clock
    // minus the streamer's: the midpoint of 2.00 s and 2.09 s here, less the midpoint of 5.04 s
    // and 5.05 s there, is -3 s.
    EXPECT_EQ(*session.clock_estimate(), (ClockSample{-3'000'000, 80'000, t1 + 90 * kMs}));
    // The pong of a ping already answered, or of none sent, changes nothing.
    feed(t1 + 95 * kMs, input::ClockPong{t1, t2, t2 + 12 * kMs, 1});
    feed(t1 + 95 * kMs, input::ClockPong{7, 1, 1, 9});
    EXPECT_EQ(session.clock_estimate()->rtt_us, 80'000u);
}

TEST_F(ViewerSessionTest, ThePingOfTheStreamerIsAnswered) {
    EXPECT_THAT(feed(0, input::ClockPingReceived{5, 1}), IsEmpty());  // not watching
    watch(0);
    EXPECT_THAT(only<action::SendClockPong>(feed(123, input::ClockPingReceived{5, 1})),
                ElementsAre(action::SendClockPong{123, 5, 1}));
}

TEST_F(ViewerSessionTest, AudioPacketsAreDeduplicatedAndReportTheMissingPrevious) {
    watch(0);
    feed(1, input::Tick{});
    // The flag is true when the previous packet was not seen: nothing came before 7, and 9 is
    // missing when 10 arrives. The late 9 still counts as new and reports false because 8 is
    // there. The repeated 8 is the one rejection.
    EXPECT_THAT(feed(2, input::AudioReceived{7}),
                ElementsAre(VariantWith<action::AudioAccepted>(action::AudioAccepted{true})));
    EXPECT_THAT(feed(3, input::AudioReceived{8}),
                ElementsAre(VariantWith<action::AudioAccepted>(action::AudioAccepted{false})));
    EXPECT_THAT(feed(4, input::AudioReceived{10}),
                ElementsAre(VariantWith<action::AudioAccepted>(action::AudioAccepted{true})));
    EXPECT_THAT(feed(5, input::AudioReceived{8}), IsEmpty());
    EXPECT_THAT(feed(6, input::AudioReceived{9}),
                ElementsAre(VariantWith<action::AudioAccepted>(action::AudioAccepted{false})));
    EXPECT_EQ(session.rejected_audio(), 1u);
}

TEST_F(ViewerSessionTest, EveryAdmissionStartsTheWindowsAfresh) {
    // Playback restarts with every admission, so a frame seen on the previous connection is new again.
    watch(0);
    feed(1, input::Tick{});
    feed(2, frame(5, 5, true));
    feed(3, frame(5, 5, true));
    EXPECT_EQ(session.rejected_frames(), 1u);
    feed(4, input::ConnectionLost{false});
    // Connects and admits again on the same session, whose window would otherwise still hold frame
    // 5.
    watch(2 * kSecond);
    feed(2 * kSecond + 1, input::Tick{});
    EXPECT_THAT(only<action::FrameAccepted>(feed(2 * kSecond + 2, frame(5, 5, true))), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace qm::session::viewer::testing
