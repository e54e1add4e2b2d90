// A stream of frames from a serving link to a viewing link through a seeded impaired path, on virtual time:
// shards one way, repair requests the other, each direction losing datagrams at random or in bursts and
// delaying them 20 ms. The viewer plays frames in order: its window moves past a frame once that frame and
// every older one was delivered, given up, or is 350 ms old. Every frame it gets must be the source frame
// byte for byte; the counters show blocks rebuilt from parity and blocks repaired, and the repair bytes stay
// within their budget.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/expected_matchers.hpp"
#include "support/impair/link_schedule.hpp"
#include "transport/fec/fec_fixtures.hpp"
#include "transport/fec/fec_link.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;

const Instant t0 = Instant{} + 1h;

// Sizes of a 60 fps H.264 stream: a key frame every 60 frames, small frames between.
std::size_t frame_size(std::uint32_t n, std::mt19937& rng) {
    if (n % 60 == 0) return 90'000 + rng() % 40'000;
    return 3'000 + rng() % 15'000;
}

class Forward final : public RepairConnection {
  public:
    Forward(impair::LinkSchedule& path, Instant& now) : path_(path), now_(now) {}
    std::size_t free_send_space() const override { return 1 << 20; }
    bool send_datagram(SharedBuffer datagram) override {
        path_.offer(now_, datagram.bytes());
        return true;
    }

  private:
    impair::LinkSchedule& path_;
    Instant& now_;
};

class Viewer final : public FecEventSink {
  public:
    Viewer(impair::LinkSchedule& back, Instant& now) : back_(back), now_(now) {}
    bool frame_complete(FrameRecord record) override {
        complete.push_back(std::move(record));
        return true;
    }
    void frame_lost(std::uint32_t frame_id, FrameLostReason) override { lost.push_back(frame_id); }
    void send_repair_request(const RepairRequest& request) override {
        EXPECT_EQ(request.size(), 7u);
        back_.offer(now_, request);
    }
    std::deque<FrameRecord> complete;
    std::vector<std::uint32_t> lost;

  private:
    impair::LinkSchedule& back_;
    Instant& now_;
};

struct RunResult {
    std::uint32_t frames{0};
    std::uint32_t delivered{0};
    std::uint32_t mismatched{0};
    std::uint64_t recovered{0};
    std::uint64_t repaired{0};
    std::uint64_t repair_bytes{0};
    std::uint64_t shard_bytes{0};
};

RunResult stream_through(const impair::Impairment& impairment, std::uint64_t seed) {
    testing::ScriptedGate send_gate, request_gate, repair_gate;
    FecLink serving(t0, true, {send_gate, request_gate, repair_gate});
    FecLink viewing(t0, false, {send_gate, request_gate, repair_gate});
    serving.reset({FecStreamTag::On, 1}, t0);
    viewing.reset({FecStreamTag::On, 1}, t0);
    StreamerFecEncoder encoder;
    EXPECT_TRUE(encoder.ensure());
    const auto answer = serving.update_send_params(1, 5, 1200, t0);  // the estimate lags the real loss
    EXPECT_EQ(answer.usable, 1);

    impair::LinkSchedule forward(impairment, seed, t0, 0);
    impair::LinkSchedule back(impairment, seed, t0, 1);
    Instant now = t0;
    Forward path(forward, now);
    Viewer viewer(back, now);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
    RunResult result;
    std::uint64_t shard_bytes = 0;
    std::optional<Instant> next_check;
    std::map<std::uint32_t, Instant> sent_at;
    std::map<std::uint32_t, bool> done;
    std::uint32_t window_next = 0;

    const std::uint32_t frames = 180;
    const Instant end = t0 + frames * 16'667us + 1s;
    std::uint32_t next_frame = 0;
    for (; now < end; now += 1ms) {
        if (next_frame < frames && now >= t0 + next_frame * 16'667us) {
            const auto bytes = testing::random_frame(frame_size(next_frame, rng), next_frame);
            const std::uint16_t losses[] = {answer.loss_per_mille};
            const auto plan = encoder.encode(bytes, next_frame, losses);
            EXPECT_TRUE(plan);
            serving.record_sent_frame(*plan, answer.loss_per_mille, now);
            FecCursor cursor{std::make_shared<const FecBlockPlan>(*plan), answer.loss_per_mille, 0, 0};
            while (auto d = next_fec_shard(cursor)) {
                serving.note_shards_sent(now, d->size());
                shard_bytes += d->size();
                forward.offer(now, d->bytes());
            }
            sent[next_frame] = bytes;
            sent_at[next_frame] = now;
            ++next_frame;
        }
        for (const auto& datagram : forward.take_due(now)) {
            const auto shard = proto::decode_video_shard(datagram);
            EXPECT_THAT(shard, qm::testing::HoldsValue());
            if (!shard) continue;
            EXPECT_EQ(viewing.intake_shard(shard->header, shard->payload, now, 300ms, viewer), 0u);
            if (!next_check) next_check = now;
        }
        for (const auto& request : back.take_due(now)) serving.answer_repair_request(request, now, path);
        if (next_check && now >= *next_check) next_check = viewing.check_frames(now, 300ms, 40ms, viewer).next_check;
        while (!viewer.complete.empty()) {
            const std::uint32_t id = viewer.complete.front().frame_id;
            auto rebuilt = viewing.rebuild(std::move(viewer.complete.front()));
            viewer.complete.pop_front();
            EXPECT_THAT(rebuilt, qm::testing::HoldsValue());
            if (rebuilt && rebuilt->to_vec() == sent[id]) {
                ++result.delivered;
            } else {
                ++result.mismatched;
            }
            done[id] = true;
        }
        for (const std::uint32_t id : viewer.lost) done[id] = true;
        viewer.lost.clear();
        while (window_next < next_frame && (done[window_next] || now >= sent_at[window_next] + 350ms)) {
            viewing.advance_window(window_next++);
        }
    }
    result.frames = frames;
    result.recovered = viewing.receive_counters().blocks_recovered.load();
    result.repaired = viewing.receive_counters().blocks_repaired.load();
    result.repair_bytes = serving.repair_counters().repair_bytes.load();
    result.shard_bytes = shard_bytes;
    return result;
}

void expect_clean(const RunResult& r, const char* what) {
    EXPECT_EQ(r.mismatched, 0u) << what;
    EXPECT_GE(r.delivered, r.frames * 97 / 100) << what << ": " << r.delivered << " of " << r.frames;
    EXPECT_GT(r.recovered, 0u) << what;
    // A quarter of the shard traffic, and the one answer per 5 s allowed over it.
    EXPECT_LE(r.repair_bytes, r.shard_bytes / 4 + 255 * 1100) << what;
    std::printf("%s: %u of %u frames, %llu blocks rebuilt from parity, %llu repaired, repair %llu of %llu bytes\n",
                what, r.delivered, r.frames, static_cast<unsigned long long>(r.recovered),
                static_cast<unsigned long long>(r.repaired), static_cast<unsigned long long>(r.repair_bytes),
                static_cast<unsigned long long>(r.shard_bytes));
}

TEST(FecLossyPath, RandomLossOfTwoPercent) {
    impair::Impairment impairment;
    impairment.loss = 0.02;
    impairment.delay = 20ms;
    expect_clean(stream_through(impairment, 21), "2 % random loss");
}

TEST(FecLossyPath, LossInBursts) {
    impair::Impairment impairment;
    impairment.burst = impair::GilbertElliott::bursts(0.03, 6);
    impairment.delay = 20ms;
    const RunResult r = stream_through(impairment, 33);
    expect_clean(r, "3 % loss in bursts of 6");
    EXPECT_GT(r.repaired, 0u);
}

}  // namespace
}  // namespace qm::transport::fec
