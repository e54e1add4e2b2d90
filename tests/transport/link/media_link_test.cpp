// The media link over the in-memory QUIC layer: roles, published state, datagram sends, close reasons,
// path statistics and the order in which a link lets go.
#include "transport/media_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/link/link_fixture.hpp"
#include "support/expected_matchers.hpp"
#include "transport/path/path_watch.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::LinkPairTest;
using testing::shared_bytes;

using MediaLinkTest = LinkPairTest;

// The fixture gives the viewer no slot guard and the streamer one. mark_authenticated returns true
// only to the call that changes the flag, so of several exchanges just one can act on the change.
TEST_F(MediaLinkTest, ADialledLinkIsAuthenticatedAtOnceAndAnAcceptedOneOnlyWhenMarked) {
    EXPECT_EQ(viewer_->role(), LinkRole::Dialled);
    EXPECT_TRUE(viewer_->authenticated());
    EXPECT_EQ(streamer_->role(), LinkRole::Accepted);
    EXPECT_FALSE(streamer_->authenticated());
    EXPECT_TRUE(streamer_->mark_authenticated());
    EXPECT_FALSE(streamer_->mark_authenticated()) << "only the first exchange finds it unset";
    EXPECT_TRUE(streamer_->authenticated());
}

// A claim succeeds only from kControlNone. Once broken, the state stays kControlBroken and later
// claims fail, so a broken control exchange cannot be started over on the same link.
TEST_F(MediaLinkTest, ControlStateIsClaimedOnceAndBreakingItIsFinal) {
    EXPECT_EQ(viewer_->control_state(), kControlNone);
    EXPECT_TRUE(viewer_->claim_control());
    EXPECT_FALSE(viewer_->claim_control());
    viewer_->break_control();
    EXPECT_FALSE(viewer_->claim_control());
    EXPECT_EQ(viewer_->control_state(), kControlBroken);
}

TEST_F(MediaLinkTest, AnAnomalyCounterStopsAtTheMaximumAndStillWakesSubscribers) {
    auto anomalies = viewer_->subscribe_anomalies();
    for (int i = 0; i < 3; ++i) viewer_->count_anomaly(LinkAnomalyKind::OversizeDatagram);
    EXPECT_TRUE(anomalies.has_changed());
    // Marks the current value as seen, which clears the changed flag. Without this the last check
    // would pass on the three earlier counts alone.
    EXPECT_EQ(anomalies.borrow_and_mark_seen()[LinkAnomalyKind::OversizeDatagram], 3u);

    LinkAnomalies value;
    // Set by hand on a separate value, since counting up to the maximum through the link would
    // take over four billion calls. Raising it once more must not wrap to 0.
    value.counts[static_cast<std::size_t>(LinkAnomalyKind::ControlRate)] = UINT32_MAX;
    value.raise(LinkAnomalyKind::ControlRate);
    EXPECT_EQ(value[LinkAnomalyKind::ControlRate], UINT32_MAX);
    viewer_->count_anomaly(LinkAnomalyKind::ControlRate);
    EXPECT_TRUE(anomalies.has_changed());
}

// A selected path that is in the list decides by its kind alone. Otherwise the list decides: it is
// relayed only if it holds at least one path and all of them are relays, so an empty list counts
// as direct.
TEST(HasDirectPath, FollowsTheSelectedPathElseCallsOnlyAllRelayListsRelayed) {
    using p2p::PathInfo;
    using p2p::PathKind;
    const PathInfo relay{.id = 1, .kind = PathKind::Relay};
    const PathInfo direct{.id = 2, .kind = PathKind::Direct};
    struct Case {
        const char* name;
        p2p::PathList list;
        bool direct;
    };
    // Each row holds the paths, the id of the selected one if any, and the expected answer. Id 9
    // matches no path, so that row falls back to the list, which holds just a relay.
    const Case cases[] = {
        {"no path yet", {{}, std::nullopt}, true},
        {"relay paths only, none selected", {{relay}, std::nullopt}, false},
        {"mixed, none selected", {{relay, direct}, std::nullopt}, true},
        {"relay selected beside a direct path", {{relay, direct}, 1}, false},
        {"direct selected beside a relay path", {{relay, direct}, 2}, true},
        {"selected path not in the list", {{relay}, 9}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_direct_path(c.list), c.direct) << c.name;
}

// With a QUIC limit of 1200 the cap of 1100 applies, so 1100 bytes pass and 1101 do not. With a
// limit of 1000 the QUIC limit is the smaller one. TooLarge carries the size offered and the limit
// that refused it.
TEST_F(MediaLinkTest, DatagramSizesAreCheckedAgainstTheSmallerOfTheQuicLimitAnd1100) {
    control(viewer_).set_max_datagram_size(1200);
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(1100)), DatagramSendResult(datagram_send::Sent{}));
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(1101)), DatagramSendResult(datagram_send::TooLarge{1101, 1100}));
    control(viewer_).set_max_datagram_size(1000);
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(1001)), DatagramSendResult(datagram_send::TooLarge{1001, 1000}));
    EXPECT_EQ(viewer_->datagrams_sent(), 1u) << "refused sizes count nothing";
}

TEST_F(MediaLinkTest, DatagramsUnavailableOnTheConnectionGiveUnsupportedAndCountNothing) {
    // No maximum size means the connection takes no datagrams at all, which is reported as
    // Unsupported with a limit of 0 and not as TooLarge.
    control(viewer_).set_max_datagram_size(std::nullopt);
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(10)), DatagramSendResult(datagram_send::Unsupported{10, 0}));
    EXPECT_EQ(viewer_->datagrams_sent(), 0u);
    EXPECT_EQ(viewer_->event_counts().get(LinkEvent::datagram_evictions), 0u);
}

// A send counts an eviction when the free space is less than the payload plus 32 bytes of slack.
// The space is read before the datagram is queued, and the send still reports Sent either way.
TEST_F(MediaLinkTest, ASendCountsAnEvictionWhenTheSendBufferLacksRoomForItBeyondTheSlack) {
    auto& connection = *viewer_->connection();
    // The loop does not run here, so what is sent stays queued: bring the free space down to 532 bytes.
    for (int i = 0; i < 2000 && connection.datagram_send_space() > 532; ++i) {
        // Never takes the free space below 532: the loop runs only while more than that is free,
        // so the subtraction gives at least 1 and cannot wrap. With 1200 bytes free, for example,
        // it sends 668.
        const std::size_t size = std::min<std::size_t>(1000, connection.datagram_send_space() - 532);
        ASSERT_EQ(send_datagram(*viewer_, shared_bytes(size)), DatagramSendResult(datagram_send::Sent{}));
    }
    ASSERT_EQ(connection.datagram_send_space(), 532u);
    ASSERT_EQ(viewer_->event_counts().get(LinkEvent::datagram_evictions), 0u);
    // Exactly 32 bytes more free than the payload: no eviction.
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(500)), DatagramSendResult(datagram_send::Sent{}));
    EXPECT_EQ(viewer_->event_counts().get(LinkEvent::datagram_evictions), 0u);
    // Now 32 bytes are free: nothing fits beyond the slack.
    EXPECT_EQ(send_datagram(*viewer_, shared_bytes(1)), DatagramSendResult(datagram_send::Sent{}));
    // One byte would fit in the 32 that are free, but 1 + 32 = 33 is more than 32, so the eviction
    // is counted.
    EXPECT_EQ(viewer_->event_counts().get(LinkEvent::datagram_evictions), 1u);
}

// The code of the first close is kept in the handle, and the second close does not replace it.
// conn_close_reason gets the handle and can report 6; close_reason_now gets only the connection,
// so its local code is 0.
TEST_F(MediaLinkTest, TheFirstCloseCodeStaysAndOnlyTheWaitingReasonReportsIt) {
    close_connection_with_code(viewer_, 6);
    close_connection_with_code(viewer_, 0);
    EXPECT_EQ(viewer_.close_code->code(), std::optional<std::uint32_t>(6));
    const CloseReason waited = run(io(), conn_close_reason(viewer_));
    EXPECT_EQ(waited, (CloseReason{CloseKind::ClosedLocally, 6, 0}));
    EXPECT_EQ(close_reason_now(*viewer_->connection()), (CloseReason{CloseKind::ClosedLocally, 0, 0}));
    // Lets the close travel to the other side before the streamer is asked.
    settle();
    const CloseReason peer = run(io(), conn_close_reason(streamer_));
    EXPECT_EQ(peer.kind, CloseKind::ClosedByPeer);
    // The peer sees 6 as well, so the first code is also the one that went out.
    EXPECT_EQ(peer.peer_code, 6u);
}

// The using declarations make plain CloseKind mean the QUIC layer's enum in this test, so the
// expected kinds are written with transport:: in front.
TEST(CloseReasonFrom, MapsEveryQuicEndToItsKind) {
    using p2p::CloseKind;
    using p2p::ConnectionError;
    struct Case {
        std::optional<ConnectionError> error;
        CloseReason reason;
    };
    const Case cases[] = {
        {std::nullopt, {transport::CloseKind::Failed, 0, 0}},
        {ConnectionError{CloseKind::LocallyClosed, 3}, {transport::CloseKind::ClosedLocally, 7, 0}},
        {ConnectionError{CloseKind::ApplicationClosed, 42}, {transport::CloseKind::ClosedByPeer, 0, 42}},
        {ConnectionError{CloseKind::TimedOut, 0}, {transport::CloseKind::TimedOut, 0, 0}},
        {ConnectionError{CloseKind::ConnectionClosed, 1}, {transport::CloseKind::Failed, 0, 0}},
        {ConnectionError{CloseKind::TransportError, 1}, {transport::CloseKind::Failed, 0, 0}},
        {ConnectionError{CloseKind::Reset, 0}, {transport::CloseKind::Failed, 0, 0}},
        {ConnectionError{CloseKind::VersionMismatch, 0}, {transport::CloseKind::Failed, 0, 0}},
        {ConnectionError{CloseKind::CidsExhausted, 0}, {transport::CloseKind::Failed, 0, 0}},
    };
    // The 7 stands for the code stored on our side. It appears only in the LocallyClosed row,
    // where the error's own 3 is ignored; for ApplicationClosed the error's 42 becomes the peer
    // code. A missing error maps to Failed.
    for (const auto& c : cases) EXPECT_EQ(close_reason_from(c.error, 7), c.reason);
}

// Window and round-trip time come from the selected path only and are 0 without one, while
// congestion events are summed over all listed paths. The link has sent no datagrams and the
// connection reports 50, so the difference is held at 0 instead of wrapping.
TEST_F(MediaLinkTest, ASnapshotWithoutASelectedPathHasZeroPathFiguresAndClampsDroppedDatagrams) {
    p2p::ConnectionStats stats;
    stats.udp_bytes_sent = 5000;
    stats.udp_datagrams_sent = 7;
    stats.packets_lost = 2;
    stats.datagrams_sent = 50;  // more than the link counted
    control(viewer_).set_stats(stats);
    control(viewer_).set_paths(p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Direct, .cwnd = 9000,
                                                            .rtt = 1500ms, .congestion_events = 3}},
                                             std::nullopt});
    viewer_->counters().add(LinkCounter::shard_bytes, 11);
    viewer_->event_counts().add(LinkEvent::frames_received, 4);
    const auto snapshot = path_stats_snapshot(*viewer_);
    EXPECT_EQ(snapshot.path_congestion_window, 0u);
    EXPECT_EQ(snapshot.path_rtt(), 0ns);
    EXPECT_EQ(snapshot.congestion_events_total, 3u);
    EXPECT_EQ(snapshot.udp_bytes_sent, 5000u);
    EXPECT_EQ(snapshot.packets_sent, 7u);
    EXPECT_EQ(snapshot.packets_lost, 2u);
    EXPECT_EQ(snapshot.datagrams_dropped_locally, 0u);
    // Indices start at 0, so position 12 in the fixed order is order[11].
    const auto order = snapshot.in_order();
    EXPECT_EQ(order[11], 0u) << "position 12 is the locally dropped datagrams";
    EXPECT_EQ(order[12], 11u) << "position 13 is shard_bytes";
    EXPECT_EQ(order[22], 4u) << "position 23 is frames_received";

    // The second path adds 5 events to a count already at the maximum, so a plain sum would wrap
    // to 4. The selected path's 1500ms is split into 1 second and 500,000,000 nanoseconds.
    control(viewer_).set_paths(p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Relay, .cwnd = 9000,
                                                            .rtt = 1500ms, .congestion_events = UINT64_MAX},
                                              p2p::PathInfo{.id = 2, .congestion_events = 5}},
                                             1});
    const auto selected = path_stats_snapshot(*viewer_);
    EXPECT_EQ(selected.path_congestion_window, 9000u);
    EXPECT_EQ(selected.path_rtt_seconds, 1u);
    EXPECT_EQ(selected.path_rtt_nanos, 500'000'000u);
    EXPECT_EQ(selected.congestion_events_total, UINT64_MAX) << "the sum saturates";
}

TEST_F(MediaLinkTest, DatagramsSentButNeitherOnTheWireNorQueuedCountAsDroppedLocally) {
    // The loop does not run, so all five datagrams stay in the send buffer and count as queued.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send_datagram(*viewer_, shared_bytes(1100)), DatagramSendResult(datagram_send::Sent{}));
    p2p::ConnectionStats stats;
    stats.datagrams_sent = 1;
    control(viewer_).set_stats(stats);
    // 5500 queued bytes and the 32 bytes of slack read as six datagrams still queued: 5 - 1 - 6 stops at 0.
    EXPECT_EQ(path_stats_snapshot(*viewer_).datagrams_dropped_locally, 0u);
    // Raises only the link's sent count and queues no bytes, so the estimate of six queued
    // datagrams stays as it was and 15 - 1 - 6 leaves 8 dropped.
    viewer_->add_datagrams_sent(10);
    EXPECT_EQ(path_stats_snapshot(*viewer_).datagrams_dropped_locally, 15u - 1u - 6u);
}

// Only weak references and subscriptions are kept here, so nothing in the test prolongs the link's
// life. The subscriptions outlive the link and must then read as closed.
TEST_F(MediaLinkTest, TheLastHandleLetsTheLinkGoAndItsSubscribersSeeTheChannelsClosed) {
    auto anomalies = viewer_->subscribe_anomalies();
    auto path = viewer_->subscribe_direct_path();
    std::weak_ptr<MediaLink> weak = viewer_.link;
    auto connection = std::weak_ptr<p2p::Connection>(viewer_->connection());
    // The fixture's pair holds the connection too. Unless this reference goes first, the
    // connection would survive the link and the expiry check below would fail.
    pair_.client.reset();
    viewer_ = {};
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(connection.expired()) << "the link held the last connection reference";
    EXPECT_TRUE(anomalies.is_closed());
    EXPECT_TRUE(path.is_closed());
    // Gives the close caused by dropping the connection time to reach the server.
    settle();
    EXPECT_EQ(close_reason_now(*pair_.server).kind, CloseKind::ClosedByPeer);
}

TEST_F(MediaLinkTest, ThePathWatchKeepsTheLinkUntilTheConnectionHasClosed) {
    // From here on the watch has its own strong reference, so dropping the handle no longer ends
    // the link.
    spawn_path_watch(io().get_executor(), viewer_.link);
    std::weak_ptr<MediaLink> weak = viewer_.link;
    auto anomalies = viewer_->subscribe_anomalies();
    viewer_ = {};
    settle(200ms);
    ASSERT_FALSE(weak.expired()) << "the watch holds the link while the connection is open";
    EXPECT_FALSE(anomalies.is_closed());
    // The handle made here is a temporary that dies at the end of the statement, which leaves the
    // watch as the last holder. It lets go once it sees the connection closed.
    close_connection_with_code(make_link_handle(weak.lock()), 0);
    settle(200ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(anomalies.is_closed());
}

// Strikes fall at 0s (ten), 11s (one, then nine) and 21s (one). At 11s the first ten are out of
// the window, so it holds at most ten. At 21s the ten from 11s are exactly ten seconds old and
// still count, which makes eleven and closes the link.
TEST_F(MediaLinkTest, StrikesCloseWithCode10OnlyWhenElevenFallWithinTenSeconds) {
    for (int i = 0; i < 10; ++i) record_link_strikes(*viewer_, 1, now());
    clock_->advance(11s);
    record_link_strikes(*viewer_, 1, now());
    EXPECT_FALSE(viewer_->connection()->error()) << "ten, then one eleven seconds later";
    for (int i = 0; i < 9; ++i) record_link_strikes(*viewer_, 1, now());
    EXPECT_FALSE(viewer_->connection()->error());
    clock_->advance(10s);
    record_link_strikes(*viewer_, 1, now());  // the first of the eleven is exactly ten seconds old
    settle();
    EXPECT_EQ(close_reason_now(*pair_.server), (CloseReason{CloseKind::ClosedByPeer, 0, 10}));
    // The total is kept apart from the window and includes strikes that have aged out: 10 + 1 + 9
    // + 1 = 21.
    EXPECT_EQ(viewer_->strikes().take_total(), 21u);
}

// A batch of ten weighs ten, not one, so a single further strike at the same instant reaches
// eleven and closes with code 10.
TEST_F(MediaLinkTest, EveryStrikeOfABatchCounts) {
    record_link_strikes(*viewer_, 10, now());
    EXPECT_FALSE(viewer_->connection()->error()) << "ten in one batch are not yet eleven";
    record_link_strikes(*viewer_, 1, now());
    settle();
    EXPECT_EQ(close_reason_now(*pair_.server), (CloseReason{CloseKind::ClosedByPeer, 0, 10}));
}

// Fifty strikes at once would close a link whose window is running. After stop the connection
// stays open, yet the total still grows and the waiter is still notified.
TEST_F(MediaLinkTest, AStoppedStrikeWindowOnlyCountsAndWakes) {
    viewer_->strikes().stop();
    record_link_strikes(*viewer_, 50, now());
    EXPECT_FALSE(viewer_->connection()->error());
    EXPECT_EQ(viewer_->strikes().notify().select_poll(), std::optional<bool>(true));
    EXPECT_EQ(viewer_->strikes().take_total(), 50u);
    // take_total also empties the count, so the same strikes are not reported twice.
    EXPECT_EQ(viewer_->strikes().take_total(), 0u);
}

}  // namespace
}  // namespace qm::transport
