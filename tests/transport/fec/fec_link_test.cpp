/*
 * Drives a serving and a viewing FEC link against each other on a clock the tests advance by hand,
 * with no network. The first two tests cover what a stream reset does: which tag lets send
 * parameters be used, and which change drops sent history and half-received frames. The last
 * follows one frame through the whole loop: encode, record, send with losses, request repairs,
 * answer them from the history, rebuild and compare bytes. The sinks only collect what the links
 * emit, and the test loop carries it across.
 */
#include "transport/fec/fec_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "support/expected_matchers.hpp"
#include "transport/fec/fec_fixtures.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1h;

// Each test declares this before its links, so the gates are destroyed after the links built on
// them.
struct Gates {
    testing::ScriptedGate send, request, repair;
    FecLinkGates refs() { return {send, request, repair}; }
};

TEST(FecLink, SendParamsAreUsableOnlyOnAnAcceptedLinkWithBigDatagramsAndTheStreamOn) {
    Gates gates;
    // The second argument picks the side: true serves, false views.
    FecLink serving(t0, true, gates.refs());
    EXPECT_EQ(serving.update_send_params(1, 20, 1200, t0), (SendParamsAnswer{0, 20}));  // stream still unset
    serving.reset({FecStreamTag::On, 1}, t0);
    EXPECT_EQ(serving.update_send_params(1, 20, 1200, t0), (SendParamsAnswer{1, 20}));
    // A refusal clears only the first field: the loss of 20 comes back unchanged. 1,200 bytes is
    // enough and 1,099 is not.
    EXPECT_EQ(serving.update_send_params(1, 20, 1099, t0), (SendParamsAnswer{0, 20}));
    EXPECT_EQ(serving.update_send_params(0, 20, 1200, t0), (SendParamsAnswer{0, 20}));
    serving.reset({FecStreamTag::Off, 1}, t0);
    EXPECT_EQ(serving.update_send_params(1, 20, 1200, t0), (SendParamsAnswer{0, 20}));  // the stream is off

    FecLink viewing(t0, false, gates.refs());
    viewing.reset({FecStreamTag::On, 1}, t0);
    EXPECT_EQ(viewing.update_send_params(1, 20, 1200, t0), (SendParamsAnswer{0, 20}));
    EXPECT_TRUE(viewing.has_decoder());
    EXPECT_FALSE(serving.has_decoder());  // the serving side never rebuilds
}

TEST(FecLink, OnlyANewStreamClearsTheHistoryAndTheReceiveState) {
    Gates gates;
    FecLink serving(t0, true, gates.refs());
    serving.reset({FecStreamTag::On, 1}, t0);
    auto coder = std::move(*create_fec_encoder());
    auto pool = BufferPool::create();
    const auto frame = testing::encode_frame(*coder, pool, 5'000, 1);
    serving.record_sent_frame(frame.plan, 0, t0);
    serving.reset({FecStreamTag::Off, 1}, t0);  // the same stream, another tag
    EXPECT_EQ(serving.sent_frames(), 1u);
    serving.reset({FecStreamTag::On, 2}, t0);
    EXPECT_EQ(serving.sent_frames(), 0u);

    FecLink viewing(t0, false, gates.refs());
    viewing.reset({FecStreamTag::On, 1}, t0);
    testing::RecordingSink sink;
    // One shard cannot complete a 5,000-byte frame, so the frame stays open and shows whether a
    // reset cleared it.
    viewing.intake_shard(frame.shards[0].header, frame.shards[0].payload, t0, std::nullopt, sink);
    viewing.reset({FecStreamTag::Off, 1}, t0);
    EXPECT_TRUE(viewing.has_open_frames());
    viewing.reset({FecStreamTag::On, 2}, t0);
    EXPECT_FALSE(viewing.has_open_frames());
    // The new stream starts afresh: a shard of the same frame id opens its frame again.
    viewing.intake_shard(frame.shards[0].header, frame.shards[0].payload, t0, std::nullopt, sink);
    EXPECT_TRUE(viewing.has_open_frames());
}

// Datagrams from the serving link to the viewing one, some of them lost.
class LossyPath final : public RepairConnection {
  public:
    // The same 1 MiB is reported however much is queued, so these repairs never see a shrinking
    // send buffer.
    std::size_t free_send_space() const override { return 1 << 20; }
    bool send_datagram(SharedBuffer datagram) override {
        in_flight.push_back(std::move(datagram));
        return true;
    }
    std::deque<SharedBuffer> in_flight;
};

class Viewer final : public FecEventSink {
  public:
    bool frame_complete(FrameRecord record) override {
        complete.push_back(std::move(record));
        return true;
    }
    void frame_lost(std::uint32_t frame_id, FrameLostReason reason) override { lost.push_back({frame_id, reason}); }
    void send_repair_request(const RepairRequest& request) override { requests.push_back(request); }
    std::deque<FrameRecord> complete;
    std::vector<testing::LostNotice> lost;
    std::vector<RepairRequest> requests;
};

TEST(FecLink, AFrameWithTooMuchLossIsRepairedAndArrivesWhole) {
    Gates gates;
    FecLink serving(t0, true, gates.refs());
    FecLink viewing(t0, false, gates.refs());
    serving.reset({FecStreamTag::On, 9}, t0);
    viewing.reset({FecStreamTag::On, 9}, t0);
    StreamerFecEncoder encoder;
    ASSERT_TRUE(encoder.ensure());
    EXPECT_EQ(encoder.pool()->spares(SendBufferClass::Large), 1u);

    const auto bytes = testing::random_frame(200'000, 3);
    // Loss in thousandths. The plan is encoded for this level, and the history record and the
    // cursor below must name the same 10.
    const std::uint16_t losses[] = {10};
    const auto plan = encoder.encode(bytes, 1, losses);
    ASSERT_TRUE(plan);
    serving.record_sent_frame(*plan, 10, t0);
    // The first block loses a quarter of its shards, far more than its parity covers.
    FecCursor cursor{std::make_shared<const FecBlockPlan>(*plan), 10, 0, 0};
    Viewer viewer;
    std::mt19937 rng(8);
    Instant now = t0;
    while (auto d = next_fec_shard(cursor)) {
        // Noted before the drop below, since a lost shard was still sent and counts as traffic.
        serving.note_shards_sent(now, d->size());
        const auto shard = *proto::decode_video_shard(d->bytes());
        // The generator is drawn only for block 0, as the left test fails first for other blocks;
        // with the fixed seed the same shards are lost on each run.
        if (shard.header.block == 0 && rng() % 4 == 0) continue;
        viewing.intake_shard(shard.header, shard.payload, now, std::nullopt, viewer);
        now += 10us;
    }
    LossyPath path;
    // Gives up after 100 steps of 5 ms, half a second of test time, so a repair that never
    // succeeds fails the size check below instead of hanging.
    for (int step = 0; step < 100 && viewer.complete.empty(); ++step) {
        now += 5ms;
        viewing.check_frames(now, std::nullopt, 10ms, viewer);
        for (const auto& request : viewer.requests) serving.answer_repair_request(request, now, path);
        // Without this, the next step would answer the same requests again.
        viewer.requests.clear();
        while (!path.in_flight.empty()) {
            const auto shard = *proto::decode_video_shard(path.in_flight.front().bytes());
            // A repair for a request answered at T is stamped T + 10 ms. The datagram is popped
            // only afterwards, so its bytes outlive the decoded shard's use.
            viewing.intake_shard(shard.header, shard.payload, now + 10ms, std::nullopt, viewer);
            path.in_flight.pop_front();
        }
    }
    ASSERT_EQ(viewer.complete.size(), 1u);
    // Shows that the frame was completed through repair and not by parity alone.
    EXPECT_GT(viewing.receive_counters().blocks_repaired.load(), 0u);
    EXPECT_GT(serving.repair_counters().repair_requests.load(), 0u);
    auto rebuilt = viewing.rebuild(std::move(viewer.complete.front()));
    ASSERT_THAT(rebuilt, qm::testing::HoldsValue());
    EXPECT_EQ(rebuilt->to_vec(), bytes);
    // The window moves past frame 1 only once its record has been rebuilt.
    viewing.advance_window(1);
}

}  // namespace
}  // namespace qm::transport::fec
