/*
 * Feeds timed inputs to viewer sessions and compares the actions they answer with, the state they
 * reach and their counters. The tests go from greeting and admission through reconnecting, denial
 * and the streamer's endings to protocol violations, decode errors and faults. ElementsAre on a
 * whole answer also fixes the order of its actions, while only<>() looks at one type and ignores
 * the rest. An ended session mostly stays ended, so table tests build a new one for each case.
 */
#include <chrono>

#include "session/viewer/viewer_fixture.hpp"

namespace qm::session::viewer::testing {
namespace {

using proto::testkeys::key_of;

// Session times are in microseconds, so a bare 10 or 400'000 in these tests means 10 us or 0.4 s.
constexpr std::uint64_t kSecond = 1'000'000;

// Admission alone gives WatchingPending. The status becomes Watching with the first media that is
// accepted, here a piece of audio.
TEST_F(ViewerSessionTest, GreetingApprovalAndAdmission) {
    EXPECT_THAT(
        feed(0, input::Connected{false, kNonce}),
        ElementsAre(VariantWith<action::SendHello>(action::SendHello{kNonce, test_identity().hello})));
    // The hello has moved the counter to 1. This is the number the next control message will
    // carry, which the leaving test reads in advance.
    EXPECT_EQ(session.control_seq(), 1u);
    EXPECT_THAT(
        feed(10, control(proto::ControlNotice2{})),
        ElementsAre(VariantWith<action::StatusChanged>(action::StatusChanged{status::AwaitingApproval{}})));
    EXPECT_THAT(
        feed(20, control(test_admit(), kTag)),
        ElementsAre(VariantWith<action::Admitted>(action::Admitted{test_admit(), kTag}),
                    VariantWith<action::StatusChanged>(action::StatusChanged{status::WatchingPending{}})));
    // The direct path counts from the next input on.
    EXPECT_THAT(feed(30, input::AudioReceived{0}),
                ElementsAre(VariantWith<action::AudioAccepted>(action::AudioAccepted{false}),
                            VariantWith<action::StatusChanged>(action::StatusChanged{status::Watching{}})));
    // The notice and the Admit are counted; the audio is not a control message.
    EXPECT_EQ(session.control_received(), 2u);
    EXPECT_EQ(session.stream_tag(), kTag);
}

TEST_F(ViewerSessionTest, ReconnectsAtOneTwoAndFourSecondsThenEnds) {
    std::uint64_t now = 10 * kSecond;
    feed(0, input::Connected{false, kNonce});
    struct Step {
        std::uint64_t dial_at;
        std::uint32_t attempt;
    };
    // The list is built once, before `now` moves, so the dials are due at 11 s, 13 s and 17 s.
    // That is 1, 2 and 4 s after the losses at 10 s, 11 s and 13 s.
    for (const Step& step :
         {Step{now + kSecond, 1}, Step{now + 3 * kSecond, 2}, Step{now + 7 * kSecond, 3}}) {
        EXPECT_THAT(feed(now, input::ConnectionLost{false}),
                    ElementsAre(VariantWith<action::DialAt>(action::DialAt{step.dial_at}),
                                VariantWith<action::StatusChanged>(action::StatusChanged{
                                    status::Reconnecting{step.dial_at, step.attempt}})));
        now = step.dial_at;
        // A connection without an accepted frame does not restore the attempts, so the delay keeps
        // doubling and the fourth loss ends the session.
        feed(now, input::Connected{false, kNonce});
    }
    EXPECT_THAT(
        feed(now, input::ConnectionLost{false}),
        ElementsAre(VariantWith<action::StatusChanged>(action::StatusChanged{ended::ConnectionLost{}})));
    // A connection that comes up after this end is not ignored: the session has it closed, or it
    // would stay open with nobody using it.
    EXPECT_THAT(feed(now + kSecond, input::Connected{false, kNonce}),
                ElementsAre(VariantWith<action::CloseConnection>(action::CloseConnection{0})));
    EXPECT_EQ(session.dials(), 3u);
}

TEST_F(ViewerSessionTest, AnAcceptedFrameRestoresTheAttempts) {
    feed(0, input::Connected{false, kNonce});
    feed(0, input::ConnectionLost{false});
    feed(kSecond, input::Connected{false, kNonce});
    feed(kSecond, input::ConnectionLost{false});  // second attempt, at 3 s
    // Admission leaves the count at 2. It takes the frame below to bring it back to 0.
    watch(3 * kSecond);
    EXPECT_EQ(session.attempts(), 2u);
    feed(3 * kSecond + 10, frame(0, 100, true));
    EXPECT_EQ(session.attempts(), 0u);
    // The accepted frame has also cleared the time of the first failure. Were it still 0, a dial
    // at 201 s would lie outside the 120 s window and the session would end instead.
    EXPECT_THAT(only<action::DialAt>(feed(200 * kSecond, input::ConnectionLost{false})),
                ElementsAre(action::DialAt{201 * kSecond}));  // a fresh first failure: 1 s again
}

TEST_F(ViewerSessionTest, AReconnectBeyondTheWindowOfTheFirstFailureEnds) {
    feed(0, input::Connected{false, kNonce});
    feed(0, input::ConnectionLost{false});  // first failure at 0, attempt at 1 s
    feed(kSecond, input::Connected{false, kNonce});
    // The notice must not count as progress. If it restored the attempts, the loss at 118 s would
    // be a new first failure and would get a dial 1 s later. With just one of three attempts used,
    // it is the window that ends the session here.
    feed(kSecond, control(proto::ControlNotice2{}));  // waits for approval for a long while
    // Now + 2 s would lie 120 s + 1 us after the first failure.
    auto ended = feed(118 * kSecond + 1, input::ConnectionLost{false});
    EXPECT_THAT(only<action::DialAt>(ended), IsEmpty());
    EXPECT_EQ(session.state(), ViewerState{ended::ConnectionLost{}});
}

// Some close codes lead to a reconnect like a lost connection does, others end the session
// although no attempt has been used.
TEST_F(ViewerSessionTest, HowAConnectionClosedByThePeerGoesOn) {
    struct Case {
        std::uint32_t code;
        bool reconnects;
    };
    for (const Case& c : {Case{input::ConnectionClosed::kNoCode, true}, Case{0, true}, Case{0x80000006, true},
                          Case{7, false}, Case{1, false}}) {
        ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
        s.handle(0, input::Connected{false, kNonce});
        s.handle(5, input::ConnectionClosed{c.code});
        if (c.reconnects) {
            EXPECT_EQ(s.state(), ViewerState{phase::Dialing{}}) << c.code;
            // The first delay counts from the close at 5 us, so the dial is due at 1'000'005 us.
            EXPECT_EQ(s.last_status(), (ViewerStatus{status::Reconnecting{5 + kSecond, 1}})) << c.code;
        } else {
            EXPECT_EQ(s.state(), ViewerState{ended::ConnectionLost{}}) << c.code;
        }
    }
    // Without a connection there is nothing to close.
    EXPECT_THAT(feed(0, input::ConnectionClosed{7}), IsEmpty());
    // Code 7 ends a connected session, but this one was never connected and goes on dialing.
    EXPECT_EQ(session.state(), ViewerState{phase::Dialing{}});
}

// The flag skips the reconnects: no DialAt is answered, although all three attempts are left.
TEST_F(ViewerSessionTest, AFatalLossEndsAtOnce) {
    feed(0, input::Connected{false, kNonce});
    EXPECT_THAT(
        feed(1, input::ConnectionLost{true}),
        ElementsAre(VariantWith<action::StatusChanged>(action::StatusChanged{ended::ConnectionLost{}})));
}

// The dial moves from 1 s to 0.4 s and remains attempt 1, so asking for it early costs no further
// attempt.
TEST_F(ViewerSessionTest, ReconnectNowBringsTheScheduledDialForward) {
    feed(0, input::Connected{false, kNonce});
    feed(0, input::ConnectionLost{false});
    EXPECT_THAT(feed(400'000, input::ReconnectNow{}),
                ElementsAre(VariantWith<action::DialAt>(action::DialAt{400'000}),
                            VariantWith<action::StatusChanged>(
                                action::StatusChanged{status::Reconnecting{400'000, 1}})));
    EXPECT_THAT(feed(500'000, input::ReconnectNow{}), IsEmpty());  // already due
}

TEST_F(ViewerSessionTest, ADenialAllowsOneRetryUnlessItsReasonForbidsIt) {
    feed(0, input::Connected{false, kNonce});
    // The retry is due 5 s after the denial, so a denial at 1 s gives 6 s.
    EXPECT_THAT(feed(kSecond, control(proto::Denied{2})),
                ElementsAre(VariantWith<action::CloseConnection>(action::CloseConnection{0}),
                            VariantWith<action::StatusChanged>(
                                action::StatusChanged{ended::Denied{6 * kSecond, 2}})));
    // Asked early, the retry waits for its time; asked late, it goes at once.
    EXPECT_THAT(only<action::DialAt>(feed(2 * kSecond, input::RetryAfterDenial{})),
                ElementsAre(action::DialAt{6 * kSecond}));
    feed(6 * kSecond, input::Connected{false, kNonce});
    feed(7 * kSecond, control(proto::Denied{2}));
    // An empty retry time means that no retry is left, and asking for one then has no effect. The
    // new connection did not give the retry back.
    EXPECT_EQ(session.state(), (ViewerState{ended::Denied{std::nullopt, 2}}));  // the retry was used
    EXPECT_THAT(feed(20 * kSecond, input::RetryAfterDenial{}), IsEmpty());

    // Reason 3 forbids the retry from the start, so a new session, with its retry unused, gets no
    // time either.
    ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
    s.handle(0, input::Connected{false, kNonce});
    s.handle(1, control(proto::Denied{3}));
    EXPECT_EQ(s.state(), (ViewerState{ended::Denied{std::nullopt, 3}}));
    EXPECT_TRUE(s.handle(10 * kSecond, input::RetryAfterDenial{}).empty());
}

// Whatever the streamer's reason, closing the connection with code 0 comes first in the answer.
TEST_F(ViewerSessionTest, TheStreamersEndings) {
    struct Case {
        const char* what;
        proto::ControlBody body;
        ViewerState state;
    };
    // The version is packed into one number: the first part from bit 32, the second from bit 16,
    // the third in the low 16 bits. Version 1.2.3 gives 4294967296 + 131072 + 3 = 4295098371. The
    // 1ull is needed because an int is too narrow to be shifted by 32.
    Case cases[] = {
        {"kicked and blocked", proto::ControlFlag4{true}, ended::Kicked{1}},
        {"stream ended", proto::StreamEnded{2}, ended::StreamEnded{2}},
        {"update", proto::UpdateRequired{2, proto::AppVersion{1, 2, 3}},
         ended::UpdateRequired{(1ull << 32) | (2u << 16) | 3u}},
    };
    for (Case& c : cases) {
        ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
        s.handle(0, input::Connected{false, kNonce});
        // The body is moved out of the table, so each case can be played just once.
        ViewerActions answer = s.handle(5, control(std::move(c.body)));
        EXPECT_EQ(s.state(), c.state) << c.what;
        ASSERT_FALSE(answer.empty()) << c.what;
        EXPECT_EQ(answer[0], ViewerAction{action::CloseConnection{0}}) << c.what;
    }
}

// A message may be valid in itself and still be wrong for the phase or for this viewer. Each such
// case closes with code 6, unlike the streamer's endings, which use 0.
TEST_F(ViewerSessionTest, MessagesOutOfPlaceAreProtocolViolations) {
    struct Case {
        const char* what;
        bool admitted_first;
        proto::ControlBody body;
    };
    // Key 9 differs from the viewer's own key 5, and nothing else in this Admit is changed.
    proto::Admit stranger = test_admit();
    stranger.viewer_id = key_of(9);
    Case cases[] = {
        {"Admit for another viewer", false, stranger},
        {"a second Admit", true, test_admit()},
        {"approval notice after Admit", true, proto::ControlNotice2{}},
        {"Denied after Admit", true, proto::Denied{1}},
        {"UpdateRequired after Admit", true, proto::UpdateRequired{2, {}}},
        {"ExpectChild to a viewer that does not relay", true,
         proto::ExpectChild{key_of(20), 1, std::nullopt}},
        {"ChildNotice9 before Admit", false, proto::ChildNotice9{key_of(20), 1}},
    };
    for (Case& c : cases) {
        ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
        s.handle(0, input::Connected{false, kNonce});
        if (c.admitted_first) s.handle(1, control(test_admit()));
        ViewerActions answer = s.handle(2, control(std::move(c.body)));
        EXPECT_EQ(s.state(), ViewerState{ended::ProtocolViolation{}}) << c.what;
        ASSERT_FALSE(answer.empty()) << c.what;
        EXPECT_EQ(answer[0], ViewerAction{action::CloseConnection{6}}) << c.what;
    }
    // The approval notice is allowed once: a second one while waiting is out of place too.
    feed(0, input::Connected{false, kNonce});
    feed(1, control(proto::ControlNotice2{}));
    feed(2, control(proto::ControlNotice2{}));
    EXPECT_EQ(session.state(), ViewerState{ended::ProtocolViolation{}});
}

// While dialing, an early Admit is neither counted nor treated as a violation, and even a reported
// violation has no effect. The same inputs would matter once connected.
TEST_F(ViewerSessionTest, ControlBeforeAConnectionIsDropped) {
    EXPECT_THAT(feed(0, control(test_admit())), IsEmpty());
    EXPECT_EQ(session.control_received(), 0u);
    EXPECT_THAT(feed(0, input::ProtocolViolation{}), IsEmpty());
}

TEST_F(ViewerSessionTest, LeavingSaysSoAndEndsForGood) {
    watch(0);
    // Read before leaving, since the number belongs to the message that is about to be sent.
    const std::uint32_t seq = session.control_seq();
    // SendLeave has to come before CloseConnection, because a closed connection could not carry it
    // any more. StreamStopped is there because the viewer was watching.
    EXPECT_THAT(feed(kSecond, input::Leave{}),
                ElementsAre(VariantWith<action::SendLeave>(action::SendLeave{seq}),
                            VariantWith<action::CloseConnection>(action::CloseConnection{1}),
                            VariantWith<action::StreamStopped>(action::StreamStopped{}),
                            VariantWith<action::StatusChanged>(action::StatusChanged{ended::Left{}})));
    // Nothing after the end changes the session or grows it.
    std::vector<ViewerSessionInput> late;
    late.emplace_back(input::Leave{});
    late.emplace_back(input::ConnectionLost{false});
    late.emplace_back(control(test_admit()));
    late.emplace_back(frame(1, 2));
    late.emplace_back(input::AudioReceived{1});
    late.emplace_back(input::Tick{});
    late.emplace_back(input::DecodeErrors{100});
    late.emplace_back(input::ClockPingReceived{1, 1});
    late.emplace_back(input::RetryAfterDenial{});
    late.emplace_back(input::ReconnectNow{});
    for (const ViewerSessionInput& in : late) {
        // At the largest possible time every deadline has passed, so a timer still armed after the
        // end would show up as an action.
        EXPECT_TRUE(session.handle(UINT64_MAX, in).empty()) << in.index();
    }
    EXPECT_EQ(session.state(), ViewerState{ended::Left{}});
}

// Restarts after decode errors have a limit of their own, and being admitted again does not
// restore them. The bursts are complete at 10 s, 31 s and 52 s, which puts the dials at 11 s, 33 s
// and 56 s. The fourth burst, just after 63 s, finds no restart left.
TEST_F(ViewerSessionTest, DecodeErrorBurstsRestartThreeTimesThenEnd) {
    std::uint64_t now = 0;
    watch(now);
    for (std::uint64_t delay : {kSecond, 2 * kSecond, 4 * kSecond}) {
        now += kSecond;
        feed(now, input::DecodeErrors{3});
        EXPECT_THAT(
            feed(now + 9 * kSecond, input::DecodeErrors{3}),  // 6 within 10 s
            ElementsAre(VariantWith<action::CloseConnection>(action::CloseConnection{0}),
                        VariantWith<action::StreamStopped>(action::StreamStopped{}),
                        VariantWith<action::DialAt>(action::DialAt{now + 9 * kSecond + delay}),
                        VariantWith<action::StatusChanged>(action::StatusChanged{status::Connecting{}})));
        // Twenty seconds is past the latest dial, 13 s after `now`, and leaves more than 10 s
        // between this burst and the next, so their errors never add up.
        now += 20 * kSecond;
        watch(now);
    }
    auto last = feed(now + 1, input::DecodeErrors{6});
    EXPECT_EQ(last[0], ViewerAction{action::CloseConnection{0}});
    EXPECT_EQ(session.state(), ViewerState{ended::DecodeFailure{}});
}

TEST_F(ViewerSessionTest, DecodeErrorsBelowTheThresholdAskForAKeyFrame) {
    watch(0);
    // Five are not more than five; the window of 10 s then lapses before the next ones.
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(kSecond, input::DecodeErrors{5})),
                ElementsAre(action::SendKeyframeRequest{1}));
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(kSecond + 10, input::DecodeErrors{0})),
                IsEmpty());  // spaced 1 s
    // Exactly 10 s after the first five, those no longer count. If they did, the sum would be ten
    // and the session would restart instead of asking for a key frame.
    EXPECT_THAT(only<action::SendKeyframeRequest>(feed(11 * kSecond, input::DecodeErrors{5})),
                ElementsAre(action::SendKeyframeRequest{2}));
    EXPECT_TRUE(session.connected());
}

// Frame outcomes 0 and 1, rejected audio and failed signatures share one window. Ten faults in it
// are tolerated and the eleventh ends the session with close code 10.
TEST_F(ViewerSessionTest, ElevenFaultsWithinTenSecondsEndTheSession) {
    watch(0);
    // Ten faults, then an eleventh just outside 10 s of the first: still fine.
    for (int i = 0; i < 9; ++i) feed(1000 + i, input::FrameOutcome{static_cast<std::uint8_t>(i % 2)});
    feed(1009, input::AudioRejected{false});  // forged sound
    // The first fault was at 1000, exactly 10 s earlier, and has left the window. Nine older ones
    // and this one remain, which makes ten.
    EXPECT_THAT(feed(1000 + 10 * kSecond, input::FrameSignatureFailed{false}), IsEmpty());
    // Harmless outcomes and other verification errors are not faults.
    feed(1000 + 10 * kSecond, input::FrameOutcome{2});
    feed(1000 + 10 * kSecond, input::FrameOutcome{3});
    feed(1000 + 10 * kSecond, input::FrameSignatureFailed{true});
    feed(1000 + 10 * kSecond, input::AudioRejected{true});
    // This count covers the whole session, not the window, so it shows 11 while the session goes
    // on.
    EXPECT_EQ(session.fault_count(), 11u);
    // The next fault has ten more within 10 s before it.
    auto last = feed(1000 + 10 * kSecond, input::FrameOutcome{0});
    EXPECT_EQ(last[0], ViewerAction{action::CloseConnection{10}});
    EXPECT_EQ(session.state(), ViewerState{ended::TooManyFaults{}});
}

// Outcomes 4 and 200 are reported to the streamer as lost frames and kept apart from the faults
// that can end the session, so fault_count() stays 0.
TEST_F(ViewerSessionTest, LostFramesCountAsMediaFaults) {
    watch(0);
    feed(10, input::FrameOutcome{4});
    feed(20, input::FrameOutcome{200});
    EXPECT_EQ(session.media_faults(), 2u);
    // The tick at 50 ms is what brings the report out, with both losses in it.
    auto report = only<action::SendFeedback>(feed(50'000, input::Tick{}));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].report.lost_frames, 2u);
    EXPECT_EQ(session.fault_count(), 0u);
}

TEST_F(ViewerSessionTest, SessionClockCountsFromCreation) {
    const ViewerSession::Instant created{std::chrono::seconds(100)};
    ViewerSession s{ViewerSessionConfig{}, test_identity(), created};
    EXPECT_EQ(viewer_clock_now(s, created + std::chrono::microseconds(1500)), 1500u);
    // An instant before the creation gives 0. An unsigned difference would wrap around to a huge
    // time and make every deadline look passed.
    EXPECT_EQ(viewer_clock_now(s, created - std::chrono::seconds(1)), 0u);
    EXPECT_EQ(viewer_clock_now(s, created), 0u);
}

// Bits are counted from 0, so the mask is 2. The value 6 is binary 110 and has that bit set among
// others, while 1 sets bit 0 alone.
TEST(KeyFrameFlags, BitOneMarksAKeyFrame) {
    EXPECT_TRUE(is_key_frame_flags(6));
    EXPECT_TRUE(is_key_frame_flags(2));
    EXPECT_FALSE(is_key_frame_flags(1));
    EXPECT_FALSE(is_key_frame_flags(0));
}

}  // namespace
}  // namespace qm::session::viewer::testing
