// The forwarding tree is dormant at run time (the greeting keeps only the shard capability), so these tests
// grant the relay capability to the records they build, as a build that turns relaying on would.

#include "session/forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/parent_token.hpp"
#include "session_fixture.hpp"

namespace qm::session::streamer::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr const char* kTrustedRelay = "https://relay.example.net/";

class Tree : public SessionTest {
protected:
    // Every test starts from a live session with the default settings. A test that needs other
    // settings or a fresh round calls go_live again itself.
    void SetUp() override { go_live(); }

    // An admitted viewer that can relay, is known and offered the trusted relay; relayed viewers get no
    // direct media.
    void add_viewer(ConnId conn, std::uint8_t peer, std::uint8_t relay_only, std::optional<std::uint64_t> rtt = 30'000) {
        // The order of these steps matters. The hello has to be handled first because it creates
        // the record whose capabilities are then overwritten, and the relay capability must be
        // there before ShareStreamsReceived, which closes a viewer that lacks it with code 6.
        connect(conn, peer, relay_only);
        handle(hello(conn));
        record(conn).hello->caps = proto::kCapsFecRx | proto::kCapsRelay;
        handle(TrustForSharing{key(peer)});
        handle(ShareStreamsReceived{conn, std::string(kTrustedRelay), false});
        FeedbackReceived clean;
        clean.conn_id = conn;
        // A viewer without a measured round trip reports 0. The choice of a parent must read that
        // as unknown and not as the fastest path.
        clean.rtt_us = rtt.value_or(0);
        clean.report.entry_count = 4;
        handle(std::move(clean));
    }

    // Two ticks 10 s apart: the direct viewers become candidates, the relayed ones have been relayed too long.
    Strings settle() {
        // Only the second tick's actions are returned, and `now` is left at that tick. Tests that
        // count from the assignment, such as the one for 65 s, therefore add their delay straight
        // to `now`.
        now += kSecond;
        handle(Tick{});
        now += 10 * kSecond;
        return run(Tick{});
    }

    // `conn` is the child that sends the report, not the parent that feeds it. The delay goes into
    // the second place of the pair, while the first stays 0.
    ChildReportReceived report(ConnId conn, std::uint32_t rate_kbps, std::uint16_t loss, std::uint16_t delay) {
        return ChildReportReceived{1, rate_kbps, 100, loss, {0, delay}, conn};
    }
};

// The smallest tree: viewer 1 takes direct media and viewer 2 is relay-only, so only viewer 1 can
// be the parent. The ASSERT comes before the assignment is dereferenced, because a viewer that is
// not a child has none.
TEST_F(Tree, AssignsARelayedViewerToADirectParentWithASignedToken) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    ASSERT_TRUE(session.tree.is_child(2));
    const Assignment& a = *session.tree.assignment_of(2);
    EXPECT_EQ(a.parent_conn, 1u);
    EXPECT_EQ(a.parent_key, key(10));
    EXPECT_TRUE(session.tree.is_parent(1));
}

// Repeats the two ticks of settle() by hand, since the typed actions are needed and settle()
// returns only their descriptions. The exact list is asserted first because the std::get calls
// below rely on ExpectChild being at index 1 and AssignParent at index 2.
TEST_F(Tree, TheAssignmentTellsBothSidesAndTheTokenVerifiesForThatChildOnly) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    now += kSecond;
    handle(Tick{});
    now += 10 * kSecond;
    const ActionList actions = handle(Tick{});
    ASSERT_THAT(describe(actions), ElementsAre("Keyframe", "ExpectChild 1", "AssignParent 2", "Publish"));
    const auto& expect = std::get<SendExpectChild>(actions[1]);
    EXPECT_EQ(expect.child, key(11));
    EXPECT_EQ(expect.name, "Ada");
    EXPECT_EQ(expect.stream_field, epoch());
    const auto& assign = std::get<SendAssignParent>(actions[2]);
    EXPECT_EQ(assign.body->relay_url, kTrustedRelay);
    // The token's 60 s run from the tick that made the assignment, which is still the current
    // `now`.
    EXPECT_EQ(assign.body->token.expires_us(), now + 60 * kSecond);
    const proto::ParentToken& token = assign.body->token;
    const auto streamer_key = proto::parse_public_key(key(kStreamerSeed));
    ASSERT_TRUE(streamer_key.has_value());
    EXPECT_TRUE(proto::check_parent_permission(token, *streamer_key, epoch(), key(10), key(11)).has_value());
    EXPECT_FALSE(proto::check_parent_permission(token, *streamer_key, epoch(), key(10), key(12)).has_value())
        << "bound to the child it names";
    EXPECT_FALSE(proto::check_parent_permission(token, *proto::parse_public_key(key(12)), epoch(), key(10), key(11))
                     .has_value())
        << "signed by the streamer";
}

// Two direct viewers and three relayed ones. Viewer 3 is assigned at the end of settle(), nothing
// happens 1 s later, and viewer 4 follows at 2 s.
TEST_F(Tree, AssignmentsAreTwoSecondsApartAndAParentFeedsOneChild) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 0);
    add_viewer(3, 12, 1);
    add_viewer(4, 13, 1);
    add_viewer(5, 14, 1);
    EXPECT_THAT(settle(), Contains("AssignParent 3"));
    now += kSecond;
    EXPECT_THAT(run(Tick{}), Not(Contains("AssignParent 4"))) << "1 s after the last assignment";
    now += kSecond;
    EXPECT_THAT(run(Tick{}), Contains("AssignParent 4"));
    // Three more seconds exceed the two-second spacing, so the spacing cannot be what keeps viewer
    // 5 waiting. Only the lack of a free parent can.
    now += 3 * kSecond;
    EXPECT_THAT(run(Tick{}), Not(Contains("AssignParent 5"))) << "both parents feed a child";
}

// `expected` is 1 or 2, the place of the winner within its round. With 40 ms against 20 ms the
// second wins, with no measurement against 90 ms the second wins too, and with 25 ms each the
// first one does.
TEST_F(Tree, OfEqualLossTheParentWithTheSmallerRttWinsAndNoRttLoses) {
    struct Case {
        std::optional<std::uint64_t> rtt_a, rtt_b;
        ConnId expected;
    };
    const Case cases[] = {{40'000, 20'000, 2}, {20'000, 40'000, 1}, {std::nullopt, 90'000, 2}, {25'000, 25'000, 1}};
    ConnId base = 0;
    for (const Case& c : cases) {
        go_live();
        add_viewer(base + 1, 10, 0, c.rtt_a);
        add_viewer(base + 2, 11, 0, c.rtt_b);
        add_viewer(base + 3, 12, 1);
        settle();
        ASSERT_TRUE(session.tree.is_child(base + 3));
        EXPECT_EQ(session.tree.assignment_of(base + 3)->parent_conn, base + c.expected);
        // Connection ids stay distinct between rounds (1 to 3, then 11 to 13, and so on) while the
        // same three peer keys come back.
        base += 10;
    }
}

// An assignment needs a pair record for the parent and one for the child. With a single free place
// it must not happen at all, rather than store one half.
TEST_F(Tree, AnAssignmentNeedsRoomForBothPairRecords) {
    // Pair records of earlier viewers fill all but one place: the parent's and the child's do not both fit.
    for (std::size_t i = 0; i + 1 < kMaxPairRecords; ++i) {
        // Only the first byte varies, so the keys are distinct just as long as `i` fits in a byte.
        // Duplicates would not be inserted, and the size check below would then fail.
        proto::PeerId earlier;
        earlier.bytes[0] = static_cast<std::uint8_t>(i);
        earlier.bytes[1] = 0xAB;
        session.tree.pairs.emplace(earlier, PairRecord{});
    }
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    EXPECT_THAT(settle(), Not(Contains("AssignParent 2")));
    EXPECT_FALSE(session.tree.is_child(2));
    // The count is unchanged, so the refused assignment left no record behind for either side.
    EXPECT_EQ(session.tree.pairs.size(), kMaxPairRecords - 1);
    // Two places are free now. The viewers are already candidates, so a single further tick is
    // enough to assign them and fill the table exactly.
    session.tree.pairs.erase(session.tree.pairs.begin());
    now += kSecond;
    EXPECT_THAT(run(Tick{}), Contains("AssignParent 2")) << "room for exactly two";
    EXPECT_EQ(session.tree.pairs.size(), kMaxPairRecords);
}

// The limit is inclusive: one microsecond before 65 s the child keeps its parent, and at 65 s the
// parent is told with dep 3. The same value is sent when an offer is withdrawn or a parent is
// reported as failed.
TEST_F(Tree, AChildNeverFedLosesItsParentAfter65Seconds) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    now += 65 * kSecond - 1;
    EXPECT_THAT(run(Tick{}), Not(Contains("ChildNotice 1 dep 3")));
    now += 1;
    EXPECT_THAT(run(Tick{}), Contains("ChildNotice 1 dep 3"));
    EXPECT_FALSE(session.tree.is_child(2));
}

// The reports are a second apart, which keeps them under the limit of two a second. The first two
// leave the capacity invalid, and only the third delay completes a rise.
TEST_F(Tree, TheChildsReportsMeasureTheRelay) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    handle(report(2, 4000, 0, 100));
    now += kSecond;
    handle(report(2, 4000, 0, 100));
    EXPECT_FALSE(session.tree.relay_capacity.at(2).valid);
    now += kSecond;
    // The new limit is 85% of the reported rate: 4000 kbit/s gives 3,400,000 bit/s.
    EXPECT_THAT(run(report(2, 4000, 0, 131)), Contains("Bitrate 3400000")) << "100, 100, 131 is rising";
    EXPECT_EQ(session.tree.relay_capacity.at(2).capacity, 3'400'000u);
    EXPECT_TRUE(session.tree.assignment_of(2)->fed);
}

// The last delay is 31 above the first, as in the rising case, but it has dropped from 140, so the
// series does not count as a rise.
TEST_F(Tree, DelaysThatFallBackAreNotRisingAndZeroRateWithLossCapsAtTheMinimum) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    for (std::uint16_t d : {100, 140, 131}) {
        now += kSecond;
        handle(report(2, 4000, 0, d));
    }
    EXPECT_FALSE(session.tree.relay_capacity.at(2).valid);
    now += kSecond;
    // The delays are now 140, 131, 131, so the loss of 25 is what triggers the cut. A share of a
    // zero rate would be 0, and the floor of 2,000,000 bit/s applies instead.
    EXPECT_THAT(run(report(2, 0, 25, 131)), Contains("Bitrate 2000000"));
    // The limit comes from the relay measurement alone; the session's own rate statistics set no
    // cap.
    EXPECT_EQ(session.rate_stats.cap(), 0u);
}

TEST_F(Tree, RepeatingTheSameUrlKeepsTheOfferAgeAndWithdrawingEndsTheAssignment) {
    add_viewer(1, 10, 0);
    const std::uint64_t since = session.tree.relay_offers.at(1).since_us;
    now += 2 * kSecond;
    handle(ShareStreamsReceived{1, std::string(kTrustedRelay), false});
    EXPECT_EQ(session.tree.relay_offers.at(1).since_us, since);
    add_viewer(2, 11, 1);
    settle();
    ASSERT_TRUE(session.tree.is_parent(1));
    now += kSecond;
    // An offer without a URL is a withdrawal. It takes effect at once, without waiting for a tick.
    EXPECT_THAT(run(ShareStreamsReceived{1, std::nullopt, false}), Contains("ChildNotice 1 dep 3"));
    EXPECT_FALSE(session.tree.is_child(2));
}

// Either message is enough to close its sender, so each is tried on a viewer of its own.
TEST_F(Tree, TreeMessagesFromAViewerWithoutRelayAreAFault) {
    admit(1, 10);  // the greeting keeps FEC_RX only, so nobody relays unless a build turns it on
    EXPECT_THAT(run(report(1, 100, 0, 0)), ElementsAre("Stop 1", "Close 1 code 6", "Publish"));
    admit(2, 11);
    EXPECT_THAT(run(ShareStreamsReceived{2, std::string(kTrustedRelay), false}),
                ElementsAre("Stop 2", "Close 2 code 6", "Publish"));
}

// The clock stands still, so all four reports fall into the same second. Two are taken, the third
// gives the first strike and the fourth the second. Strikes are kept under the peer's key, not its
// connection.
TEST_F(Tree, ChildReportsBeyondTwoASecondStrikeAndAreRefused) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    for (int i = 0; i < 3; ++i) handle(report(2, 1000, 0, 10));
    EXPECT_EQ(session.abuse_strikes.find(key(11))->value.times.size(), 1u);
    handle(ChildReportReceived{7, 0, 0, 0, {0, 0}, 2});
    EXPECT_EQ(session.abuse_strikes.find(key(11))->value.times.size(), 2u) << "refused, and strikes anyway";
}

// The parent is already gone, so there is nobody to send a ChildNotice to. Its pair record
// outlives the connection and notes that the parent ended.
TEST_F(Tree, AParentThatLeavesTellsNobodyAndItsChildIsRedelivered) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    EXPECT_THAT(run(ViewerGone{0, 1}), ElementsAre("Publish"));
    EXPECT_FALSE(session.tree.is_child(2));
    EXPECT_TRUE(session.tree.pairs.at(key(10)).parent_ended);
    add_viewer(3, 12, 0);
    EXPECT_THAT(run(ViewerGone{1, 2}), ElementsAre("Publish")) << "no parent any more";
}

// A departure gives dep 2, unlike the dep 3 of an assignment that is ended while the child stays.
// The child's pair record is kept and marked as left.
TEST_F(Tree, AChildThatLeavesIsReportedToItsParent) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    EXPECT_THAT(run(ViewerGone{0, 2}), ElementsAre("ChildNotice 1 dep 2", "Publish"));
    EXPECT_TRUE(session.tree.pairs.at(key(11)).left);
}

// The failure puts the parent on hold for 600 s and notes the child's key in its record.
TEST_F(Tree, AFailedParentIsHeldAndTheChildMayRetryOnce) {
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 1);
    settle();
    EXPECT_THAT(run(ParentFailedReceived{4, key(10), 0, 2}), Contains("ChildNotice 1 dep 3"));
    EXPECT_EQ(session.tree.pairs.at(key(10)).hold_until_us, now + 600 * kSecond);
    EXPECT_EQ(session.tree.pairs.at(key(10)).failed_children[0], key(11));
    now += kSecond;
    EXPECT_THAT(run(ParentFailedReceived{4, key(12), 0, 2}), IsEmpty()) << "within 2 s of the change: no strike";
    EXPECT_EQ(session.abuse_strikes.find(key(11)), nullptr);
    // This makes 3 s since the change, past the 2 s of grace, so the same report naming a peer
    // that is not the parent now earns a strike.
    now += 2 * kSecond;
    handle(ParentFailedReceived{4, key(12), 0, 2});
    EXPECT_EQ(session.abuse_strikes.find(key(11))->value.times.size(), 1u);
}

// Both viewers ask for direct media. The first takes the only slot, and the second is put into
// needs_parent on joining, without any tick.
TEST_F(Tree, ForwardingEnabledSendsViewersBeyondTheUploadToTheTree) {
    StreamSettings settings = default_settings();
    settings.forwarding_enabled = true;
    settings.upload_bps = 12'500'000;  // 10 Mbit/s of it for viewers at 10 Mbit/s: one slot
    go_live(settings);
    add_viewer(1, 10, 0);
    add_viewer(2, 11, 0);
    EXPECT_TRUE(session.tree.needs_parent.contains(2));
    EXPECT_FALSE(session.tree.needs_parent.contains(1));
}

}  // namespace
}  // namespace qm::session::streamer::testing
