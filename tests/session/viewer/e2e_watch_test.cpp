// One watch end to end: the viewer session on its media link against a streamer over real QUIC on loopback,
// through the seeded impairment proxy with 40 ms of delay each way. The clock estimate sees the 80 ms round
// trip, every feedback report the session sends decodes on the streamer's side, and a frame the streamer
// never sends makes the session ask for a key frame exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>

#include "p2p/harness.hpp"
#include "proto/signer.hpp"
#include "session/viewer/e2e_streamer_peer.hpp"
#include "session/viewer/e2e_viewer_link.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "transport/admission/slot.hpp"

namespace qm::session::viewer::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr std::uint8_t kStreamerSeed = 1;
constexpr std::uint8_t kViewerSeed = 2;
constexpr auto kOneWay = 40ms;
const proto::StreamId8 kTag{{0x51, 0x4D, 0x16, 0x01, 0x02, 0x03, 0x04, 0x05}};

std::shared_ptr<const proto::Ed25519Signer> signer_of(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);  // the harness makes endpoint keys from the same seeds
    return std::make_shared<const proto::Ed25519Signer>(seed);
}

// The viewer watches for 2.5 s and then on until what the checks below need has happened (frames, reports
// and pongs enough, and the key frame that answers the gap accepted): a loaded machine slows the loop, and
// in 2.5 s at a load of 50 fewer came.
p2p::Task<void> run_both(TestStreamer& streamer, StreamerPlan plan, ViewerLinkDriver& viewer) {
    using namespace asio::experimental::awaitable_operators;
    auto serve = streamer.serve(plan);
    const auto enough = [&streamer, &viewer, plan] {
        const ViewerLog& seen = viewer.log();
        const auto past_gap = [&](std::uint32_t number) { return number > plan.dropped_frame; };
        return seen.accepted_frames.size() >= 40 && seen.feedback_sent.size() >= 20 &&
               std::any_of(seen.accepted_frames.begin(), seen.accepted_frames.end(), past_gap) &&
               streamer.log().pongs >= 2;
    };
    auto view = viewer.watch_for(2500ms, enough, 60s);
    co_await (std::move(serve) && std::move(view));
}

class ViewerEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_ = p2p::testing::make_real_harness();
        server_ = harness_->endpoint(kStreamerSeed);
        client_ = harness_->endpoint(kViewerSeed);
        auto server_address = harness_->address_of(*server_);
        ASSERT_FALSE(server_address.direct_addresses.empty());
        proxy_.emplace(server_address.direct_addresses.front(), qm::testing::impair::ProxyOptions{.seed = 16});
        qm::testing::impair::Impairment delayed;
        delayed.delay = kOneWay;
        proxy_->impair_both(delayed);

        p2p::PeerAddr via_proxy{server_->id(), std::nullopt, {proxy_->address()}};
        auto [dialled, accepted] = p2p::testing::run(
            harness_->io(),
            p2p::testing::dial_and_accept(*client_, *server_, via_proxy, p2p::testing::kAlpn, {}, {}), 20s);
        ASSERT_TRUE(dialled.has_value() && accepted.has_value());
        viewer_link_ = transport::make_link_handle(transport::new_media_link(
            *dialled, (*dialled)->remote_identity(), transport::has_direct_path(**dialled), std::nullopt));
        streamer_link_ = transport::make_link_handle(transport::new_media_link(
            *accepted, (*accepted)->remote_identity(), true, transport::SlotGuard({}, nullptr, 1)));
        viewer_link_->set_self(viewer_link_.link);
        streamer_link_->set_self(streamer_link_.link);
    }
    void TearDown() override {
        viewer_link_ = {};
        streamer_link_ = {};
        p2p::testing::settle(harness_->io(), 100ms, 5s);
    }

    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<p2p::Endpoint> server_;
    std::shared_ptr<p2p::Endpoint> client_;
    std::optional<qm::testing::impair::UdpImpairProxy> proxy_;
    transport::LinkHandle viewer_link_;
    transport::LinkHandle streamer_link_;
};

TEST_F(ViewerEndToEnd, RoundTripFeedbackAndOneKeyFrameRequestForAGap) {
    auto streamer_key = signer_of(kStreamerSeed);
    ASSERT_EQ(streamer_key->public_key(), server_->id());
    auto streamer_verifying = proto::parse_public_key(server_->id());
    ASSERT_TRUE(streamer_verifying.has_value());
    const proto::PeerId viewer_key = client_->id();

    const rt::Instant created = rt::clock_for(harness_->io().get_executor())->now();
    ViewerSession session(ViewerSessionConfig{},
                          ViewerIdentity{viewer_key, *streamer_verifying, HelloIdentity{viewer_key, "viewer", 0, 0}},
                          created);
    ViewerLinkDriver viewer(viewer_link_, session, *streamer_verifying, viewer_key);
    TestStreamer streamer(streamer_link_, streamer_key, kTag);
    const StreamerPlan plan;
    p2p::testing::run(harness_->io(), run_both(streamer, plan, viewer), 90s);

    const ViewerLog& seen = viewer.log();
    const StreamerLog& served = streamer.log();
    ASSERT_TRUE(served.admitted);
    EXPECT_THAT(seen.statuses, Contains(ViewerStatus{status::Watching{}}));
    EXPECT_EQ(session.state(), ViewerState{ended::Left{}});
    EXPECT_TRUE(served.viewer_left);
    EXPECT_EQ(seen.refused_records, 0u);
    EXPECT_EQ(seen.bad_frames, 0u);
    EXPECT_EQ(seen.send_failures, 0u);
    EXPECT_EQ(transport::close_reason_now(*streamer_link_->connection()),
              (transport::CloseReason{transport::CloseKind::ClosedByPeer, 0, 1}));

    // The best of the session's samples: never below the proxy's 80 ms round trip; above it only by what
    // the two QUIC stacks and the proxy's thread take to pass a datagram on (up to 20 ms on a loaded two-core
    // machine under the sanitizers, 49 ms beside every suite at load 25). The offset's bound below follows
    // whatever the excess was.
    ASSERT_TRUE(session.clock_estimate().has_value());
    EXPECT_GE(session.clock_estimate()->rtt_us, 80'000u);
    EXPECT_LE(session.clock_estimate()->rtt_us, 200'000u);
    // How far the streamer's clock runs ahead of the session's. The offset estimate is off by at most half
    // the difference of the two one-way times, each at least 40 ms.
    const std::int64_t streamer_ahead =
        std::chrono::duration_cast<std::chrono::microseconds>(plan.clock_lead - (streamer.epoch() - created)).count();
    const std::int64_t offset_error = session.clock_estimate()->offset_us + streamer_ahead;
    const auto rtt_excess = static_cast<std::int64_t>(session.clock_estimate()->rtt_us) - 80'000;
    EXPECT_LE(std::abs(offset_error), rtt_excess / 2 + 1);
    EXPECT_GE(served.pongs, 2u);

    // Every report decoded, in the order sent, none missing; each names accepted frames only, each at most once.
    EXPECT_EQ(served.undecodable, 0u);
    EXPECT_GE(seen.feedback_sent.size(), 20u);
    ASSERT_EQ(served.reports.size(), seen.feedback_sent.size());
    std::multiset<std::uint32_t> reported;
    for (std::size_t i = 0; i < served.reports.size(); ++i) {
        EXPECT_EQ(action::SendFeedback{served.reports[i]}, action::SendFeedback{seen.feedback_sent[i]}) << i;
        for (const proto::FeedbackEntry& entry : served.reports[i].used_entries()) reported.insert(entry.frame_id);
    }
    // Each entry's times, read on the two clocks of the run: the first arrival lies at least the proxy's
    // 40 ms after the capture (1 us for the rounding of each clock), and within the frame's deadline.
    for (const proto::Feedback& report : served.reports) {
        for (const proto::FeedbackEntry& entry : report.used_entries()) {
            const std::int64_t one_way = static_cast<std::int64_t>(entry.first_arrival_us) + streamer_ahead -
                                         static_cast<std::int64_t>(entry.timestamp_us);
            EXPECT_GE(one_way, 40'000 - 2) << entry.frame_id;
            EXPECT_LT(one_way, 1'000'000) << entry.frame_id;
        }
    }
    const std::set<std::uint32_t> accepted(seen.accepted_frames.begin(), seen.accepted_frames.end());
    EXPECT_EQ(accepted.size(), seen.accepted_frames.size());
    for (std::uint32_t number : reported) {
        EXPECT_EQ(reported.count(number), 1u) << number;
        EXPECT_TRUE(accepted.contains(number)) << number;
    }

    // The gap: the dropped frame never arrives, every other frame sent is accepted, and one request (after
    // the gap) is answered with one key frame that closes it.
    EXPECT_THAT(seen.accepted_frames, Not(Contains(plan.dropped_frame)));
    ASSERT_GE(seen.accepted_frames.size(), 40u);
    const std::uint32_t last_accepted = *accepted.rbegin();
    for (std::uint32_t number : served.sent_frames) {
        if (number <= last_accepted) {
            EXPECT_TRUE(accepted.contains(number)) << number;
        }
    }
    for (std::uint32_t number : accepted) EXPECT_THAT(served.sent_frames, Contains(number));
    EXPECT_EQ(seen.keyframe_requests.size(), 1u);
    ASSERT_EQ(served.keyframe_requests.size(), 1u);
    EXPECT_GT(served.keyframe_requests.front(), plan.dropped_frame);
    EXPECT_THAT(served.key_frames, ElementsAre(0u, served.keyframe_requests.front()));
}

}  // namespace
}  // namespace qm::session::viewer::e2e
