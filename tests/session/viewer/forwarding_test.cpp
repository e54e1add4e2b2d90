// The relay side of a viewer that the streamer lets forward the stream: announcing its relay address,
// parent assignments and their retries, and the children it expects. The streamer keeps relaying off for
// now, so only these tests drive this path.
#include "proto/parent_token.hpp"
#include "session/viewer/viewer_fixture.hpp"

namespace qm::session::viewer::testing {
namespace {

using proto::testkeys::key_of;
using proto::testkeys::signer_from;

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint16_t kRelayCaps = proto::kCapsFecRx | proto::kCapsRelay;
const std::string kRelayUrl = "https://relay.example.net";

// The token is signed with the streamer's key and makes key_of(30) the parent of this viewer. With
// false the same token goes out but relay_url stays unset, which alone makes the session refuse
// the assignment.
proto::ControlBody assignment(bool with_address = true) {
    proto::AssignParent a;
    a.token = *proto::issue_parent_token(signer_from(kStreamerKey), kTag, key_of(30), key_of(kViewerKey), 1);
    if (with_address) a.relay_url = kRelayUrl;
    return std::make_unique<proto::AssignParent>(std::move(a));
}

class ForwardingTest : public ViewerSessionTest {
  protected:
    // Admitted as a relay at 0, its relay ready and usable from 1 s on.
    void relay_ready() {
        // The admission at 0 already sends an announcement, and the next may follow a second
        // later. Bringing the capability at exactly 1 s lets the address go out at once, so no
        // held-back announcement turns up in a test's later answers.
        watch(0, kRelayCaps);
        feed(1, input::RelayReady{});
        feed(kSecond, input::RelayCapability{kRelayUrl, true});
    }
};

// The announced addresses of an answer; each announcement takes the next control sequence number.
std::vector<std::optional<std::string>> announced(const std::vector<ViewerAction>& actions,
                                                  std::uint32_t& seq) {
    std::vector<std::optional<std::string>> urls;
    for (const auto& share : only<action::SendShareStreams>(actions)) {
        // At least, not equal, because other control messages may take numbers in between; a
        // reused or falling number still fails. The caller keeps seq, so the check spans several
        // feeds.
        EXPECT_GE(share.seq, seq);
        seq = share.seq + 1;
        urls.push_back(share.relay_url);
    }
    return urls;
}

TEST_F(ForwardingTest, TheRelayAddressIsAnnouncedOnChangeAtMostOncePerSecond) {
    using Urls = std::vector<std::optional<std::string>>;
    std::uint32_t seq = 1;
    EXPECT_THAT(announced(feed(0, input::Connected{false, kNonce}), seq), IsEmpty());
    EXPECT_EQ(announced(feed(0, control(test_admit(kRelayCaps))), seq),
              Urls{std::nullopt});  // nothing to offer yet
    feed(10, input::RelayReady{});
    // The admission announced at 0, so this change has to wait: 999'999 is still silent and the
    // Tick at 1'000'000 sends it.
    EXPECT_THAT(announced(feed(20, input::RelayCapability{kRelayUrl, true}), seq), IsEmpty());
    EXPECT_THAT(announced(feed(kSecond - 1, input::Tick{}), seq), IsEmpty());
    EXPECT_EQ(announced(feed(kSecond, input::Tick{}), seq), Urls{kRelayUrl});
    EXPECT_THAT(announced(feed(3 * kSecond, input::Tick{}), seq), IsEmpty());  // unchanged
    // An unusable relay is announced as no address even though the input still names one. It goes
    // out in the same call because the last announcement was 2 s ago.
    EXPECT_EQ(announced(feed(3 * kSecond, input::RelayCapability{kRelayUrl, false}), seq),
              Urls{std::nullopt});  // withdrawn
}

TEST_F(ForwardingTest, AViewerThatDoesNotRelayAnnouncesNothing) {
    watch(0);
    feed(1, input::RelayReady{});
    // By 2 s the one-second spacing is over, so the silence comes from the capabilities given at
    // admission.
    EXPECT_THAT(only<action::SendShareStreams>(feed(2 * kSecond, input::RelayCapability{kRelayUrl, true})),
                IsEmpty());
}

TEST_F(ForwardingTest, AParentAssignmentConnectsAndRetriesOnce) {
    relay_ready();
    auto connect = only<action::ConnectParent>(feed(2 * kSecond, control(assignment())));
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].assignment->token.parent_id(), key_of(30));
    // The first retryable outcome gets no answer; it only sets the retry 500 ms later. From
    // 2'000'001 that is 2'500'001, so the Tick one microsecond earlier must stay silent.
    EXPECT_THAT(feed(2 * kSecond + 1, input::ParentLinkRetryable{1}), IsEmpty());
    EXPECT_THAT(only<action::ConnectParent>(feed(2 * kSecond + 500'000, input::Tick{})), IsEmpty());
    EXPECT_THAT(only<action::ConnectParent>(feed(2 * kSecond + 500'001, input::Tick{})),
                ::testing::SizeIs(1));
    // Read before the feed, since the failure message takes this number and moves the counter on.
    const std::uint32_t seq = session.control_seq();
    EXPECT_THAT(
        feed(3 * kSecond, input::ParentLinkRetryable{1}),
        ElementsAre(VariantWith<action::SendParentFailed>(action::SendParentFailed{seq, 2, key_of(30), 1})));
    EXPECT_FALSE(session.parent());
    EXPECT_THAT(feed(3 * kSecond, input::ParentLinkFailed{3}), IsEmpty());  // no assignment any more
}

TEST_F(ForwardingTest, ParentOutcomesAndRefusedAssignments) {
    struct Case {
        const char* what;
        bool ready;
        bool with_address;
        ViewerSessionInput outcome;
        action::SendParentFailed failed;  // seq filled in below
    };
    // After seq come the reason, the parent and a detail: ParentLinkFailed{7} gives reason 1 with
    // its 7 passed on. Retryable with 2 fails at once, without the retry that 1 gets. The last two
    // rows are refused when the assignment arrives, and the ParentLinkUp that follows must add
    // nothing.
    Case cases[] = {
        {"failed", true, true, input::ParentLinkFailed{7}, {0, 1, key_of(30), 7}},
        {"refused", true, true, input::ParentLinkRefused{}, {0, 5, key_of(30), 0}},
        {"retryable other than 1", true, true, input::ParentLinkRetryable{2}, {0, 2, key_of(30), 2}},
        {"not relay-capable", false, true, input::ParentLinkUp{}, {0, 2, key_of(30), 4}},
        {"no address", true, false, input::ParentLinkUp{}, {0, 3, key_of(30), 0}},
    };
    for (Case& c : cases) {
        ViewerSession s{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
        s.handle(0, input::Connected{false, kNonce});
        s.handle(0, control(test_admit(kRelayCaps)));
        if (c.ready) {
            s.handle(1, input::RelayReady{});
            s.handle(2, input::RelayCapability{kRelayUrl, true});
        }
        // The failure comes from one or the other of the two calls below, so the number is read
        // before both and their answers are joined; ElementsAre then proves a single failure in
        // total.
        c.failed.seq = s.control_seq();
        ViewerActions assigned = s.handle(3, control(assignment(c.with_address)));
        ViewerActions outcome = s.handle(4, c.outcome);
        std::vector<ViewerAction> all(assigned.begin(), assigned.end());
        all.insert(all.end(), outcome.begin(), outcome.end());
        EXPECT_THAT(only<action::SendParentFailed>(all), ElementsAre(c.failed)) << c.what;
        EXPECT_FALSE(s.parent()) << c.what;
    }
}

TEST_F(ForwardingTest, ExpectedChildrenNeedTheStreamersClockAndEndWithTheirOutcome) {
    relay_ready();
    ASSERT_TRUE(session.gate().identity);
    EXPECT_EQ(session.gate().identity->stream_tag, kTag);
    // Without a clock estimate no expectation can be judged.
    feed(2 * kSecond, control(proto::ExpectChild{key_of(40), 10 * kSecond, std::nullopt}));
    EXPECT_TRUE(session.gate().entries.empty());

    // A ping at 3 s answered by a streamer whose clock runs 1 s behind ours.
    feed(3 * kSecond, input::Tick{});
    // Sent at 3 s, stamped 2 s + 50 and back at 3 s + 100: a round trip of 100 us, 50 each way.
    // The last field is 0 because this answers the session's first ping.
    feed(3 * kSecond + 100, input::ClockPong{3 * kSecond, 2 * kSecond + 50, 2 * kSecond + 50, 0});
    ASSERT_TRUE(session.clock_estimate());
    feed(4 * kSecond, control(proto::ExpectChild{key_of(40), 60 * kSecond, std::nullopt}));
    ASSERT_EQ(session.gate().entries.size(), 1u);

    session.await_child(key_of(40));
    // The notice both ends the wait and admits the child; its 1 comes out as 2 in the action.
    EXPECT_THAT(only<action::ChildAwaitEnded>(feed(5 * kSecond, control(proto::ChildNotice9{key_of(40), 1}))),
                ElementsAre(action::ChildAwaitEnded{key_of(40), 2}));
    EXPECT_TRUE(session.gate().admitted.contains(key_of(40)));

    // Giving up relaying ends the wait for a child and forgets the gate's children.
    session.await_child(key_of(41));
    EXPECT_THAT(only<action::ChildAwaitEnded>(feed(6 * kSecond, input::RelayCapability{std::nullopt, false})),
                ElementsAre(action::ChildAwaitEnded{key_of(41), 5}));
    EXPECT_TRUE(session.gate().admitted.empty());
}

TEST_F(ForwardingTest, LosingTheConnectionDropsTheAssignmentAndTheGate) {
    relay_ready();
    feed(2 * kSecond, control(assignment()));
    ASSERT_TRUE(session.parent());
    feed(3 * kSecond, input::ConnectionLost{false});
    EXPECT_FALSE(session.parent());
    EXPECT_FALSE(session.gate().identity);
}

}  // namespace
}  // namespace qm::session::viewer::testing
