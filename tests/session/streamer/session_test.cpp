/*
 * Drives the session one event at a time and compares the actions it returns, mostly as ordered
 * lists of texts, with what admission, approval, invites, abuse limits, key frames and the
 * stream's life require. Each fixture brings the session to a starting point, and tests then move
 * `now` by hand, often to 1 us before a limit and then onto it. Exact lists also fix the order of
 * actions; Contains and IsSupersetOf are used where a step may bring further actions. Some tests
 * look into the session's tables for effects that no action shows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/streamer/report.hpp"
#include "session_fixture.hpp"

namespace qm::session::streamer::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

class Greeting : public SessionTest {
protected:
    void SetUp() override { go_live(); }
};

TEST_F(Greeting, AdmitsAtOnceWithTheStreamFieldAndStartsMediaOnADirectPath) {
    EXPECT_THAT(admit(1, 10), ElementsAre("Accepted 1", "Send 1 Admit", "Noted", "Start 1", "Keyframe", "Publish"));
    const ActionList again = [&] {
        connect(2, 11);
        return handle(hello(2));
    }();
    // Index 1 is the Admit, since "Accepted" comes first, as the list for viewer 1 shows.
    const auto& admit_action = std::get<SendControl>(again[1]);
    EXPECT_EQ(admit_action.stream_field, epoch()) << "a greeted viewer's envelopes carry the stream epoch";
    EXPECT_EQ(admit_action.seq, 0u);
    EXPECT_EQ(admit_action.addressing.peer, key(11));
    EXPECT_EQ(admit_action.message.get<proto::Admit>()->caps, proto::kCapsFecRx);
    EXPECT_EQ(record(1).admission_kind, AdmissionKind::Invite);
}

TEST_F(Greeting, ARelayedViewerIsAdmittedButGetsNoMediaUntilItsPathSettles) {
    connect(1, 10, /*relay_only=*/1);
    EXPECT_THAT(run(hello(1)), ElementsAre("Accepted 1", "Send 1 Admit", "Noted", "Publish"));
    // Media waits for the path event, not for time alone. The greeting asked for no key frame, so
    // the first one is requested together with the start.
    now += kSecond;
    EXPECT_THAT(run(PathChanged{0, 1}), ElementsAre("Start 1", "Keyframe", "Publish"));
}

TEST_F(Greeting, TheSeventeenthWaitingConnectionEvictsTheEarliestDeadline) {
    for (ConnId c = 1; c <= 16; ++c) {
        connect(c, static_cast<std::uint8_t>(c));
        // Each deadline is 1 us later than the one before, so connection 1 holds the earliest and
        // connection 2 the next.
        now += 1;
    }
    EXPECT_THAT(describe(connect(17, 17)), ElementsAre("Close 1 code 7"));
    EXPECT_THAT(describe(connect(18, 18)), ElementsAre("Close 2 code 7"));
    EXPECT_FALSE(session.peers.contains(1));
    EXPECT_TRUE(session.peers.contains(18));
}

TEST_F(Greeting, RefusalsTable) {
    struct Case {
        const char* name;
        std::uint64_t delay_us;
        std::optional<std::uint8_t> invite;
        HelloForm form;
        Strings expected;
    };
    // connect() sets the deadline 5 s ahead, so a delay of 10 s is exactly 5 s past it and too
    // late, while 1 us less still gets in. Just one row reaches admission, and its "Noted" and
    // "Keyframe" rely on that: a second admission of the same key would not be noted again.
    const Case cases[] = {
        {"exactly 5 s after the deadline", 10 * kSecond, 1, HelloForm::Current, {"Close 1 code 5"}},
        {"1 us before that", 10 * kSecond - 1, 1, HelloForm::Current,
         {"Accepted 1", "Send 1 Admit", "Noted", "Start 1", "Keyframe", "Publish"}},
        {"no invite", 0, std::nullopt, HelloForm::Current, {"Send 1 Denied(1)", "Close 1 code 4"}},
        {"unknown invite", 0, 9, HelloForm::Current, {"Send 1 Denied(1)", "Close 1 code 4"}},
        {"newer protocol", 0, std::nullopt, HelloForm::Newer, {"Send 1 Denied(3)", "Close 1 code 4"}},
        {"legacy form", 0, 1, HelloForm::LegacyV1, {"Accepted 1", "Send 1 UpdateRequired", "Close 1 code 8"}},
    };
    for (const Case& c : cases) {
        // Removes the connection of the row before without any actions, so id 1 can be used again.
        session.peers.clear();
        const std::uint64_t start = now;
        connect(1, 10);
        now += c.delay_us;
        EXPECT_EQ(run(hello(1, c.invite, c.form)), c.expected) << c.name;
        // Puts the clock back so that every row starts from the same moment; otherwise the 10 s
        // delays would add up.
        now = start;
        handle(ViewerGone{0, 1});
    }
}

TEST_F(Greeting, AnOldApplicationVersionIsToldToUpdate) {
    connect(1, 10);
    HelloReceived event = hello(1);
    // Compared part by part: 0.9.9 is below the minimum 1.0.0 although its later parts are larger.
    event.greeting.app_version = {0, 9, 9};
    const ActionList actions = handle(std::move(event));
    ASSERT_EQ(describe(actions), (Strings{"Accepted 1", "Send 1 UpdateRequired", "Close 1 code 8"}));
    const auto* update = std::get<SendControl>(actions[1]).message.get<proto::UpdateRequired>();
    EXPECT_EQ(update->code, 2);
    EXPECT_EQ(update->version, (proto::AppVersion{1, 0, 0}));
}

TEST_F(Greeting, ASecondGreetingOnTheSameConnectionIsAFault) {
    admit(1, 10);
    EXPECT_THAT(run(hello(1)), ElementsAre("Stop 1", "Close 1 code 6", "Publish"));
}

TEST_F(Greeting, ANewerGreetingOfTheSamePeerClosesTheOlderConnection) {
    admit(1, 10);
    connect(2, 10);
    // The new connection is accepted before the old one is closed with code 9, and it is admitted
    // after that, so the peer does not hold two admitted connections.
    EXPECT_THAT(run(hello(2)), ElementsAre("Accepted 2", "Stop 1", "Close 1 code 9", "Send 2 Admit", "Start 2",
                                           "Publish"))
        << "the key was noted already, and the last key frame is less than a second old";
}

TEST_F(Greeting, WithoutVideoParametersEveryViewerIsRefusedAndAnyCodecIsFine) {
    StreamStarted started;
    started.settings = default_settings();
    started.first_invite = code(1);
    started.stream_epoch = epoch();
    // No video parameters are set, so the greeting is well formed and accepted, yet the viewer is
    // denied.
    handle(std::move(started));
    EXPECT_THAT(admit(1, 10), ElementsAre("Accepted 1", "Send 1 Denied(1)", "Close 1 code 4"));
    StreamStarted hevc;
    hevc.settings = default_settings();
    hevc.first_invite = code(1);
    hevc.video = VideoParams{1280, 720, 30, 0, 0, false, proto::VideoCodec::Hevc};
    handle(std::move(hevc));
    EXPECT_THAT(admit(2, 11), ::testing::Contains("Send 2 Admit")) << "codec byte 2 is HEVC, not 'unset'";
}

class Approval : public SessionTest {
protected:
    void SetUp() override {
        StreamSettings settings = default_settings();
        settings.require_approval = true;
        // Two places are enough to fill the queue with two admits and see what a third does.
        settings.max_pending = 2;
        go_live(settings);
    }
};

TEST_F(Approval, AFullQueueDeniesTheLongestWaitingViewerAndQueuesTheNewcomer) {
    EXPECT_THAT(admit(1, 10), ElementsAre("Accepted 1", "Send 1 Notice2", "Publish"));
    // Separate start times leave no doubt about who has waited longest.
    now += 1;
    admit(2, 11);
    now += 1;
    // The oldest is denied and closed before the newcomer is queued, so the queue stays at two
    // throughout.
    EXPECT_THAT(admit(3, 12), ElementsAre("Accepted 3", "Send 1 Denied(1)", "Close 1 code 4", "Send 3 Notice2",
                                          "Publish"));
    EXPECT_TRUE(record(3).pending());
}

TEST_F(Approval, TheUserAllowsDeniesAndTheWaitTimesOut) {
    admit(1, 10);
    admit(2, 11);
    EXPECT_THAT(run(ApproveViewer{key(10)}), ElementsAre("Send 1 Admit", "Trust 0", "Noted", "Start 1", "Keyframe",
                                                         "Publish"));
    EXPECT_EQ(record(1).admission_kind, AdmissionKind::UserApproved);
    EXPECT_THAT(run(ApproveViewer{key(10)}), IsEmpty()) << "no longer waiting";
    EXPECT_THAT(run(DenyViewer{key(11)}), ElementsAre("Send 2 Denied(1)", "Close 2 code 4", "Publish"));
    admit(3, 12);
    // Viewer 3 has waited 1 us less than the 300 s limit here. Viewer 1 is watching and may cause
    // actions of its own, so the checks look for viewer 3's texts only.
    now += 300 * kSecond - 1;
    EXPECT_THAT(run(Tick{}), ::testing::Not(::testing::Contains("Close 3 code 4")));
    now += 1;
    EXPECT_THAT(run(Tick{}), ::testing::IsSupersetOf({"Send 3 Denied(5)", "Close 3 code 4"}));
}

TEST_F(Approval, AnApprovalPassesAnInviteRotatedWhileTheViewerWaited) {
    admit(1, 10);
    InviteIssued rotated;
    rotated.code = code(2);
    handle(std::move(rotated));
    // The invite was checked when the viewer greeted, so replacing it during the wait does not
    // undo the approval.
    EXPECT_THAT(run(ApproveViewer{key(10)}), ::testing::Contains("Send 1 Admit"));
    // Anyone else presenting the revoked code is still refused.
    EXPECT_THAT(admit(2, 11), ElementsAre("Send 2 Denied(1)", "Close 2 code 4"));
}

TEST_F(Approval, WithNoRoomToWaitTheNewcomerIsRefused) {
    StreamSettings settings = default_settings();
    settings.require_approval = true;
    // With 0 places there is no older viewer to deny in exchange, so the newcomer itself is turned
    // away.
    settings.max_pending = 0;
    go_live(settings);
    EXPECT_THAT(admit(1, 10), ElementsAre("Accepted 1", "Send 1 Denied(1)", "Close 1 code 4"));
}

TEST_F(Approval, TheViewerCapDeniesWithReasonTwo) {
    StreamSettings settings = default_settings();
    settings.require_approval = true;
    settings.viewer_cap = 1;
    go_live(settings);
    admit(1, 10);
    // The cap of 1 does not stop a second viewer from waiting; it is applied at the approval. Once
    // the place is taken, a third viewer is denied at its greeting and never queued.
    admit(2, 11);
    handle(ApproveViewer{key(10)});
    EXPECT_THAT(run(ApproveViewer{key(11)}), ElementsAre("Send 2 Denied(2)", "Close 2 code 4", "Publish"));
    EXPECT_THAT(admit(3, 12), ElementsAre("Accepted 3", "Send 3 Denied(2)", "Close 3 code 4"));
}

class Invites : public SessionTest {};

TEST_F(Invites, AnApprovedKeyPassesAnExpiredInviteWithoutConsumingIt) {
    StreamSettings settings = default_settings();
    settings.invite_ttl_s = 10;
    settings.invite_max_uses = 1;
    go_live(settings);
    admit(1, 10);
    EXPECT_EQ(record(1).admission_kind, AdmissionKind::SingleUseInvite);
    handle(ViewerGone{0, 1});
    // The invite is now both used up and 10 s past its lifetime, so only the earlier admission of
    // key 10 can let it in again.
    now += 20 * kSecond;
    EXPECT_THAT(admit(2, 10), ElementsAre("Accepted 2", "Send 2 Admit", "Start 2", "Keyframe", "Publish"));
    EXPECT_EQ(record(2).admission_kind, AdmissionKind::PreApproved);
    // Still 1: returning on the strength of the key does not count as another use.
    EXPECT_EQ(session.invites.entries().front().uses, 1u);
    EXPECT_THAT(admit(3, 11), ElementsAre("Send 3 Denied(1)", "Close 3 code 4")) << "a stranger is refused";
}

TEST_F(Invites, TheSixtyFifthInviteDropsTheOldestAndKeepsWaitingNumbersValid) {
    StreamSettings settings = default_settings();
    settings.require_approval = true;
    go_live(settings);
    InviteIssued second;
    second.code = code(2);
    handle(std::move(second));
    connect(1, 10);
    handle(hello(1, 2));
    // Invites are numbered from 0 in order of issue, so code(2) is number 1.
    EXPECT_EQ(record(1).pending_invite, 1u);
    // Adds 63 invites to the two already there, 65 in all. The limit of 64 pushes out number 0,
    // and base() becomes 1, the number of the oldest one kept. Waiting viewers hold such numbers
    // and not positions, so theirs stay right when the list shifts.
    for (std::uint8_t i = 3; i <= 65; ++i) {
        InviteIssued next;
        next.code = code(i);
        EXPECT_THAT(run(std::move(next)), ElementsAre("RefreshInvite"));
    }
    EXPECT_EQ(session.invites.entries().size(), 64u);
    EXPECT_EQ(session.invites.base(), 1u);
    const auto rows = session_report(session);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].invite_found, 1) << "number 1 still names the second invite";
    // Pushes out number 1 as well; the viewer keeps its row, but its invite can no longer be
    // found.
    handle(InviteIssued{code(66), 0, std::nullopt});
    EXPECT_EQ(session_report(session)[0].invite_found, 0) << "now dropped";
}

TEST_F(Invites, ASingleUseInviteUsedUpDeniesTheOthersWaitingOnIt) {
    StreamSettings settings = default_settings();
    settings.invite_max_uses = 1;
    settings.require_approval = true;
    go_live(settings);
    admit(1, 10);
    admit(2, 11);
    // The approval consumes the single use, so the other viewer waiting on that invite is denied
    // in the same step and not left to time out.
    EXPECT_THAT(run(ApproveViewer{key(10)}), ::testing::IsSupersetOf({"Send 1 Admit", "Send 2 Denied(1)", "Close 2 code 4"}));
}

class Abuse : public SessionTest {
protected:
    void SetUp() override {
        go_live();
        admit(1, 10);
    }
    // Number of strikes on record for the key; a key without a log counts as 0.
    std::size_t strikes(std::uint8_t peer) {
        auto* log = session.abuse_strikes.find(key(peer));
        return log ? log->value.times.size() : 0;
    }
};

TEST_F(Abuse, PingsBeyondTenASecondGoUnansweredAndTheTwentyFirstStrikes) {
    // Pings 1 to 10 are answered, 11 to 20 are dropped silently, 21 brings a strike, and 22 shows
    // that there is no more than one strike per second. The clock stands still during the loop.
    for (int i = 1; i <= 22; ++i) {
        const Strings actions = run(ClockPingReceived{1, 5, static_cast<std::uint32_t>(i)});
        if (i <= 10) EXPECT_THAT(actions, ElementsAre("Pong 1")) << i;
        else EXPECT_THAT(actions, IsEmpty()) << i;
        EXPECT_EQ(strikes(10), i >= 21 ? 1u : 0u) << i;
    }
    now += kSecond;
    EXPECT_THAT(run(ClockPingReceived{1, 5, 23}), ElementsAre("Pong 1"));
}

TEST_F(Abuse, FiveStrikesBanThePeerAndPenaliseItsSource) {
    // 21 pings in each of four seconds give four strikes, one below the ban.
    for (int second = 0; second < 4; ++second, now += kSecond) {
        for (int i = 0; i < 21; ++i) handle(ClockPingReceived{1, 5, 0});
    }
    EXPECT_EQ(strikes(10), 4u);
    Strings last;
    // Only the actions of the last call remain in `last`; its ping is the 21st of the fifth second
    // and brings the fifth strike.
    for (int i = 0; i < 21; ++i) last = run(ClockPingReceived{1, 5, 0});
    EXPECT_THAT(last, ElementsAre("Penalize", "Stop 1", "Send 1 Flag4(0)", "Close 1 code 7", "Publish"));
    EXPECT_TRUE(session.recently_removed.contains(key(10)));
    EXPECT_THAT(admit(2, 10), ElementsAre("Send 2 Denied(1)", "Close 2 code 4")) << "the banned key is refused";
}

TEST_F(Abuse, AFaultOfReasonSixStrikesFiveTimesAfterTheRecordIsGone) {
    // The connection is closed before the strikes are counted, so the penalty has to work without
    // the peer's record, and it follows the close here.
    EXPECT_THAT(run(ViewerFault{6, 1}), ElementsAre("Stop 1", "Close 1 code 6", "Penalize", "Publish"));
    EXPECT_TRUE(session.recently_removed.contains(key(10)));
    connect(2, 11);
    EXPECT_THAT(run(ViewerFault{6, 2}), ElementsAre("Close 2 code 6", "Penalize")) << "before the greeting";
}

TEST_F(Abuse, ThreeProtocolFaultsWithinAMinuteBanTheKey) {
    // Each fault of this kind closes its connection, so the key must connect anew before the next
    // one. After two of them it is not yet banned.
    handle(ViewerFault{4, 1});
    admit(2, 10);
    handle(ViewerFault{4, 2});
    EXPECT_FALSE(session.recently_removed.contains(key(10)));
    admit(3, 10);
    connect(4, 10);  // a fourth connection of the key, not yet greeted
    // The connection at fault closes with 6; the ban then closes every other connection of the key
    // with 7, even one that has not greeted.
    EXPECT_THAT(run(ViewerFault{4, 3}), ElementsAre("Stop 3", "Close 3 code 6", "Close 4 code 7", "Publish"));
    EXPECT_TRUE(session.recently_removed.contains(key(10)));
}

TEST_F(Abuse, LightFaultsOnlyStrike) {
    // Neither reason closes the connection, so both strikes fall on the same live viewer.
    EXPECT_THAT(run(ViewerFault{5, 1}), IsEmpty());
    EXPECT_THAT(run(ViewerFault{2, 1}), IsEmpty());
    EXPECT_EQ(strikes(10), 2u);
}

class Keyframes : public SessionTest {
protected:
    void SetUp() override {
        go_live();
        admit(1, 10);  // the first StartMedia was granted a key frame at `now`
        admit(2, 11);
    }
    Strings request(ConnId conn) { return run(KeyframeRequested{conn, epoch()}); }
};

// Counted from the key frame at the start, the grants fall at 1 s, at 2 s for the request left
// pending, and at 12 s, which is 10 s after the last one. The Tick at 11 s yields nothing.
TEST_F(Keyframes, AFirstRequestOnlyOpensTheWindowAndRequestsFromManyViewersGiveOneKeyFrame) {
    EXPECT_THAT(request(1), IsEmpty());
    EXPECT_THAT(request(2), IsEmpty());
    now += kSecond;
    EXPECT_THAT(request(1), ElementsAre("Keyframe"));
    EXPECT_THAT(request(2), IsEmpty()) << "within a second of the grant: pending";
    now += kSecond - 1;
    EXPECT_THAT(run(Tick{}), IsEmpty());
    now += 1;
    EXPECT_THAT(run(Tick{}), ElementsAre("Keyframe")) << "the pending request, a second after the grant";
    now += 9 * kSecond;
    EXPECT_THAT(run(Tick{}), IsEmpty());
    now += kSecond;
    EXPECT_THAT(run(Tick{}), ElementsAre("Keyframe")) << "10 s without requests";
}

TEST_F(Keyframes, TheSixthRequestWithinTheWindowStrikesAndAWrongEpochIsIgnored) {
    // The sixth request strikes and the seventh adds no further strike.
    for (int i = 1; i <= 7; ++i) request(1);
    EXPECT_EQ(session.abuse_strikes.find(key(10))->value.times.size(), 1u);
    now += 2 * kSecond;
    EXPECT_THAT(run(KeyframeRequested{1, StreamId8{}}), IsEmpty());
    // A request for another epoch is dropped before it is counted, so the window still holds the 7
    // from earlier.
    EXPECT_EQ(session.keyframe_gate.table.front().count, 7u);
}

TEST_F(Keyframes, TheMessageBucketAllowsBurstsOfTwenty) {
    // The greeting took one unit; 19 more pass, the next is refused and strikes once in its second.
    for (int i = 0; i < 19; ++i) request(1);
    EXPECT_EQ(session.abuse_strikes.find(key(10))->value.times.size(), 1u) << "the 6th in the window";
    // Time does not move in this test, so the bucket gets nothing back. The first of these two is
    // refused and strikes; the second is refused without a further strike.
    request(1);
    request(1);
    EXPECT_EQ(session.abuse_strikes.find(key(10))->value.times.size(), 2u);
}

class Lifecycle : public SessionTest {};

TEST_F(Lifecycle, WithoutALiveStreamTheStreamEventsAreIgnored) {
    // Connections are taken even while no stream is live; the refusal comes with the greeting.
    connect(1, 10);
    EXPECT_THAT(run(KeyframeRequested{1, epoch()}), IsEmpty());
    EXPECT_THAT(run(InviteIssued{code(2), 0, std::nullopt}), IsEmpty());
    EXPECT_THAT(run(AddressChanged{}), IsEmpty());
    EXPECT_THAT(run(Pause{}), IsEmpty());
    // The pause is not remembered either, so a stream started later would not begin paused.
    EXPECT_FALSE(session.paused);
    EXPECT_THAT(run(hello(1)), ElementsAre("Send 1 Denied(1)", "Close 1 code 4"));
}

TEST_F(Lifecycle, AStopEndsGreetedViewersAndKeepsTheOnesStillToGreet) {
    go_live();
    admit(1, 10);
    connect(2, 11);
    EXPECT_THAT(run(StreamStopped{1}), ElementsAre("Stop 1", "Send 1 StreamEnded(1)", "Close 1 code 2", "Ended",
                                                   "Publish"));
    // A viewer still to greet has been promised nothing yet, so the stop leaves its connection to
    // the greeting timer or a later stream.
    EXPECT_TRUE(session.peers.contains(2));
    EXPECT_FALSE(session.live);
    EXPECT_TRUE(session.invites.entries().empty());
    EXPECT_THAT(run(StreamStopped{1}), IsEmpty());
}

TEST_F(Lifecycle, ANewStreamEndsTheRunningOneWithReasonZero) {
    go_live();
    admit(1, 10);
    // The old stream is wound up completely before "Live" appears, and the viewer list is
    // published once for both steps.
    EXPECT_THAT(describe(go_live()), ElementsAre("Stop 1", "Send 1 StreamEnded(0)", "Close 1 code 2", "Ended",
                                                 "Live", "Publish"));
}

TEST_F(Lifecycle, AKickWithBlockPersistsAndBansEvenWithoutAConnection) {
    go_live();
    // No connection has this key, so there is nothing to stop or close, yet the block is stored
    // and the key is marked as removed.
    EXPECT_THAT(run(KickViewer{key(30), true}), ElementsAre("PersistBlock"));
    EXPECT_TRUE(session.blocked.contains(key(30)));
    EXPECT_TRUE(session.recently_removed.contains(key(30)));
    admit(1, 10);
    EXPECT_THAT(run(KickViewer{key(10), false}), ElementsAre("Stop 1", "Send 1 Flag4(0)", "Close 1 code 3", "Publish"));
    // The block and the recent removal are separate records, and either one refuses the key, so
    // lifting the block alone does not let the viewer back in.
    handle(UnblockViewer{key(30)});
    EXPECT_FALSE(session.blocked.contains(key(30)));
    EXPECT_THAT(admit(2, 30), ElementsAre("Send 2 Denied(1)", "Close 2 code 4")) << "still recently removed";
}

TEST_F(Lifecycle, ABlockOutlivesTheStreamUntilTheUserLiftsIt) {
    go_live();
    handle(KickViewer{key(30), true});
    go_live();  // a new stream forgets the recent removals, not the block
    EXPECT_FALSE(session.recently_removed.contains(key(30)));
    EXPECT_THAT(admit(1, 30), ElementsAre("Send 1 Denied(1)", "Close 1 code 4"));
    handle(UnblockViewer{key(30)});
    EXPECT_THAT(admit(2, 30), Contains("Send 2 Admit"));
}

TEST_F(Lifecycle, TenMinutesOfWatchingPromoteTheKey) {
    go_live();
    admit(1, 10);
    // Watching time counts from the admission at `now`; the promotion comes at 600 s exactly and
    // not 1 us sooner.
    now += 600 * kSecond - 1;
    EXPECT_THAT(run(Tick{}), ::testing::Not(::testing::Contains("Trust 3")));
    now += 1;
    EXPECT_THAT(run(Tick{}), ::testing::IsSupersetOf({"Trust 3", "Publish"}));
    EXPECT_TRUE(session.registry.is_known(key(10)));
}

TEST_F(Lifecycle, TheGreetingTimerClosesOnlyConnectionsStillToGreet) {
    go_live();
    connect(1, 10);
    admit(2, 11);
    // A timer can fire after its viewer has greeted, and such a late event must not close an
    // admitted connection.
    EXPECT_THAT(run(HelloTimeout{2}), IsEmpty());
    EXPECT_THAT(run(HelloTimeout{1}), ElementsAre("Close 1 code 5"));
}

TEST_F(Lifecycle, ControlSequenceNumbersSaturate) {
    go_live();
    connect(1, 10);
    // One more increment would wrap to 0 and repeat numbers already sent, so the counter stays at
    // its largest value.
    record(1).control_seq = UINT32_MAX;
    const ActionList actions = handle(hello(1));
    EXPECT_EQ(std::get<SendControl>(actions[1]).seq, UINT32_MAX);
    EXPECT_EQ(record(1).control_seq, UINT32_MAX);
}

TEST_F(Lifecycle, ForgettingSeenViewersKeepsTheConnectedOnes) {
    StreamSettings settings = default_settings();
    settings.seen_keys = {key(10), key(11)};
    go_live(settings);
    admit(1, 10);
    EXPECT_TRUE(record(1).hello->seen_before);
    EXPECT_THAT(run(ForgetSeenViewers{}), ElementsAre("Publish"));
    // The stored list is emptied, including key 11, who is not connected. Key 10 keeps its noted
    // mark and its running watch entry because it is still watching.
    EXPECT_TRUE(session.registry.stored_seen.empty());
    EXPECT_TRUE(session.admission_noted.contains(key(10)));
    EXPECT_TRUE(session.registry.watch.at(key(10)).active);
}

}  // namespace
}  // namespace qm::session::streamer::testing
