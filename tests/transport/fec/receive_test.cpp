/*
 * Drives the frame receiver with hand-made instants, so timeouts and one-second budgets are tested
 * without sleeping. Shards enter through intake_shard, which returns the strikes they earned, and
 * check_frames does the work that depends on time: repair requests and giving frames up. Results
 * land in the recording sink as finished records, loss notices and requests, while the counters
 * tell apart events that look alike there. Once a frame is finished or lost, its later shards are
 * stale, so tests that need many frames rewrite the id in the shard header. The last test covers
 * the separate decision of what a change of stream setting clears.
 */
#include "transport/fec/receive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/fec/fec_fixtures.hpp"
#include "transport/fec/rebuild.hpp"

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;
using testing::EncodedFrame;
using testing::LostNotice;

const Instant t0 = Instant{} + 1h;

class FecReceive : public ::testing::Test {
  protected:
    EncodedFrame encode(std::size_t length, std::uint32_t id, std::uint32_t seed = 1) {
        return testing::encode_frame(*coder, pool, length, id, 0, seed);
    }
    // Returns the strikes this shard earned, zero for an ordinary one, so that tests can add them
    // up.
    std::uint32_t feed(const proto::VideoShard& shard, Instant now) {
        return receiver.intake_shard(shard.header, shard.payload, now, frame_timeout, sink);
    }
    // Feeds the shards whose index passes `keep`, block by block, 1 ms apart from `start`; the last instant.
    Instant feed_frame(const EncodedFrame& frame, Instant start, const std::function<bool(const proto::VideoShard&)>& keep) {
        Instant now = start;
        for (const auto& shard : frame.shards) {
            // A dropped shard takes up no time: the kept ones are 1 ms apart, whatever was left
            // out between them.
            if (!keep(shard)) continue;
            feed(shard, now);
            now += 1ms;
        }
        // This is 1 ms after the last shard fed, or the start itself if none was kept.
        return now;
    }
    // Indices below k are data shards; those from k upwards are parity.
    static bool data_only(const proto::VideoShard& s) { return s.header.index < s.header.k; }

    std::unique_ptr<ErasureCoder> coder = std::move(*create_fec_encoder());
    std::shared_ptr<BufferPool> pool = BufferPool::create();
    testing::ScriptedGate gate;
    FecReceiveCounters counters;
    // Built from the gate and the counters, so it must stay declared after them. Tests that need
    // another timeout make a receiver of their own with the same two.
    FecReceiver receiver{t0, gate, counters};
    testing::RecordingSink sink;
    // No test here sets it, so the fixture's receiver gives no frame up as DeadlinePassed.
    std::optional<Duration> frame_timeout;
};

TEST_F(FecReceive, AFrameWhoseShardsAllArriveIsDeliveredOnceAndLateShardsAreStale) {
    const auto frame = encode(5'000, 1);
    feed_frame(frame, t0, data_only);
    ASSERT_EQ(sink.complete.size(), 1u);
    // The record has moved from the reassembly to the sink, so its slot is free again.
    EXPECT_EQ(receiver.reassembly().filled(), 0u);
    EXPECT_EQ(counters.blocks_completed.load(), 1u);
    EXPECT_EQ(counters.blocks_recovered.load(), 0u);
    feed(frame.shards.back(), t0 + 10ms);  // a parity shard after the frame finished
    EXPECT_EQ(counters.ignored_datagrams.load(), 1u);
    EXPECT_EQ(sink.complete.size(), 1u);

    auto rebuilt = rebuild_fec_frame(std::move(sink.complete.front()), nullptr);  // nothing to rebuild
    ASSERT_THAT(rebuilt, qm::testing::HoldsValue());
    EXPECT_EQ(rebuilt->to_vec(), frame.bytes);
}

TEST_F(FecReceive, ABlockMissingADataShardIsRebuiltFromParityWithoutARequest) {
    const auto frame = encode(20'000, 2);
    const std::uint8_t k = frame.plan.blocks[0].k;
    // Data shard 3 is missing and parity shard k stands in for it, which makes k shards in all.
    feed_frame(frame, t0, [&](const proto::VideoShard& s) { return s.header.index != 3 && s.header.index <= k; });
    ASSERT_EQ(sink.complete.size(), 1u);
    // The block counts as recovered as soon as enough shards are in. The decoding itself waits for
    // rebuild_fec_frame, which needs_decode tells that there is work to do.
    EXPECT_EQ(counters.blocks_recovered.load(), 1u);
    EXPECT_TRUE(sink.requests.empty());
    EXPECT_TRUE(sink.complete.front().blocks[0].needs_decode);
    auto rebuilt = rebuild_fec_frame(std::move(sink.complete.front()), coder.get());
    ASSERT_THAT(rebuilt, qm::testing::HoldsValue());
    EXPECT_EQ(rebuilt->to_vec(), frame.bytes);
}

TEST_F(FecReceive, EveryBlockOfTheLargestFrameRebuildsWithTenPercentLost) {
    const auto frame = encode(proto::kMaxShardedFrame, 3);
    // The fixed seed drops the same shards in every run. About one in ten of a block's shards go,
    // fewer than its parity shards, so each block still has the k it needs.
    std::mt19937 rng(11);
    feed_frame(frame, t0, [&](const proto::VideoShard&) { return rng() % 10 != 0; });
    ASSERT_EQ(sink.complete.size(), 1u) << "lost: " << sink.lost.size();
    auto rebuilt = rebuild_fec_frame(std::move(sink.complete.front()), coder.get());
    ASSERT_THAT(rebuilt, qm::testing::HoldsValue());
    EXPECT_EQ(rebuilt->to_vec(), frame.bytes);
}

TEST_F(FecReceive, AStalledBlockIsAskedForThreeTimesRttApartThenGivenUp) {
    const auto frame = encode(20'000, 4);
    const std::uint8_t k = frame.plan.blocks[0].k;
    // Only the first five data shards arrive, at t0 .. t0 + 4 ms.
    feed_frame(frame, t0, [&](const proto::VideoShard& s) { return s.header.index < 5; });
    // With k at 5 or less the five shards would complete the block and nothing would stall.
    ASSERT_GT(k, 5);
    const Duration rtt = 40ms;  // answer 60 ms, retry 70 ms
    std::vector<Instant> asked;
    // The loop moves in steps of 5 ms and ends with the first loss notice; the 400 ms only bound a
    // run in which none comes.
    for (Instant now = t0; now <= t0 + 400ms && sink.lost.empty(); now += 5ms) {
        const auto before = sink.requests.size();
        const auto check = receiver.check_frames(now, frame_timeout, rtt, sink);
        if (sink.requests.size() > before) asked.push_back(now);
        if (sink.lost.empty()) {
            EXPECT_EQ(check.next_check, now + 5ms);
        }
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_GE(asked[0], t0 + 25ms);
    // The gap can be exact because 70 ms is a multiple of the 5 ms step: a first request at 25 ms
    // would be followed by others at 95 and 165 ms.
    EXPECT_EQ(asked[1] - asked[0], 70ms);
    EXPECT_EQ(asked[2] - asked[1], 70ms);
    EXPECT_EQ(sink.requests[0], encode_repair_request(4, 0, 5));  // the count of distinct shards received
    ASSERT_EQ(sink.lost.size(), 1u);
    EXPECT_EQ(sink.lost[0], (LostNotice{4, FrameLostReason::RepairFailed}));
    EXPECT_EQ(counters.frames_lost.load(), 1u);
    EXPECT_EQ(counters.repair_requests.load(), 3u);
    // With no frame left in progress there is nothing to wait for, so no next check is due.
    EXPECT_EQ(receiver.check_frames(t0 + 1s, frame_timeout, rtt, sink).next_check, std::nullopt);
    // The frame given up is finished: a late shard of it is stale and opens nothing.
    const auto ignored = counters.ignored_datagrams.load();
    feed(frame.shards[5], t0 + 1s);
    EXPECT_EQ(counters.ignored_datagrams.load(), ignored + 1);
    EXPECT_EQ(receiver.reassembly().filled(), 0u);
}

TEST_F(FecReceive, ABlockWhoseShardsKeepArrivingIsNotAskedFor) {
    // Two blocks arriving over about 70 ms, as a paced sender sends a large frame.
    const auto frame = encode(250'000, 12);
    ASSERT_EQ(frame.plan.block_count, 2);
    Instant now = t0;
    Instant next_check = t0;
    for (const auto& shard : frame.shards) {
        // Parity is left out, so a block stays short until its last data shard arrives and only
        // the steady arrival keeps requests away.
        if (shard.header.index >= shard.header.k) continue;
        feed(shard, now);
        if (now >= next_check) {
            receiver.check_frames(now, frame_timeout, 10ms, sink);
            next_check = now + 5ms;
        }
        now += 300us;
    }
    // At 300 us a shard this takes more than 200 data shards, and it goes far beyond the 25 ms
    // during which requests are held back anyway.
    ASSERT_GT(now - t0, 60ms);
    EXPECT_EQ(sink.complete.size(), 1u);
    EXPECT_TRUE(sink.requests.empty());
    EXPECT_EQ(counters.repair_requests.load(), 0u);
}

TEST_F(FecReceive, NoRequestInTheFirst25MsNorWhenTheAnswerWouldComeTooLate) {
    const auto first = encode(20'000, 5, 1);
    const auto second = encode(20'000, 6, 2);
    feed(first.shards[0], t0);
    feed(second.shards[0], t0 + 1ms);  // overtakes frame 5's block at once
    for (Instant now = t0; now < t0 + 25ms; now += 1ms) receiver.check_frames(now, frame_timeout, 40ms, sink);
    EXPECT_TRUE(sink.requests.empty());
    receiver.check_frames(t0 + 25ms, frame_timeout, 40ms, sink);
    // Only frame 5 is asked for: frame 6 began 1 ms later and is 24 ms old.
    EXPECT_EQ(sink.requests.size(), 1u);

    // A round trip so long that no answer can arrive before the 600 ms deadline.
    FecReceiver slow(t0, gate, counters);
    testing::RecordingSink quiet;
    slow.intake_shard(first.shards[0].header, first.shards[0].payload, t0, std::nullopt, quiet);
    // An answer takes at least one round trip, so it would come at 630 ms, past the deadline at
    // 600 ms.
    slow.check_frames(t0 + 30ms, std::nullopt, 600ms, quiet);
    EXPECT_TRUE(quiet.requests.empty());
}

TEST_F(FecReceive, TheRequestGateCanHoldRequestsBack) {
    const auto frame = encode(20'000, 7);
    feed(frame.shards[0], t0);
    gate.open = false;
    receiver.check_frames(t0 + 40ms, frame_timeout, 10ms, sink);
    EXPECT_TRUE(sink.requests.empty());
    gate.open = true;
    // The request held back at 40 ms is not lost: the next check after the gate opens sends it.
    receiver.check_frames(t0 + 45ms, frame_timeout, 10ms, sink);
    EXPECT_EQ(sink.requests.size(), 1u);
}

TEST_F(FecReceive, TheDeadlineGivesUpFramesOnlyWithAFrameTimeout) {
    const auto frame = encode(20'000, 8);
    feed(frame.shards[0], t0);
    gate.open = false;  // no requests: only the deadline decides
    receiver.check_frames(t0 + 700ms, std::nullopt, 0ms, sink);
    // Only the deadline is ruled out as a reason; a loss for another reason would not fail this
    // check.
    EXPECT_TRUE(std::none_of(sink.lost.begin(), sink.lost.end(),
                             [](const LostNotice& n) { return n.reason == FrameLostReason::DeadlinePassed; }));

    FecReceiver timed(t0, gate, counters);
    testing::RecordingSink timed_sink;
    timed.intake_shard(frame.shards[0].header, frame.shards[0].payload, t0, 200ms, timed_sink);
    timed.check_frames(t0 + 20ms, 200ms, 0ms, timed_sink);
    EXPECT_TRUE(timed_sink.lost.empty());
    // The deadline is inclusive: at exactly 200 ms the frame is given up.
    timed.check_frames(t0 + 200ms, 200ms, 0ms, timed_sink);
    EXPECT_EQ(timed_sink.lost, (std::vector<LostNotice>{{8, FrameLostReason::DeadlinePassed}}));

    // A frame timeout above 600 ms still gives a frame 600 ms.
    FecReceiver capped(t0, gate, counters);
    testing::RecordingSink capped_sink;
    capped.intake_shard(frame.shards[0].header, frame.shards[0].payload, t0, 2s, capped_sink);
    capped.check_frames(t0 + 580ms, 2s, 0ms, capped_sink);
    EXPECT_TRUE(capped_sink.lost.empty());
    capped.check_frames(t0 + 600ms, 2s, 0ms, capped_sink);
    EXPECT_EQ(capped_sink.lost, (std::vector<LostNotice>{{8, FrameLostReason::DeadlinePassed}}));
}

TEST_F(FecReceive, The511thFrameInASecondIsOverBudgetAndStrikesOnce) {
    // A 93-byte frame has a single data shard, so each shard fed below completes a frame by
    // itself.
    const auto frame = encode(93, 0);
    std::uint32_t strikes = 0;
    for (std::uint32_t id = 1; id <= 512; ++id) {
        auto shard = frame.shards[0];
        shard.header.frame_id = id;
        // The ids lie 1 us apart, which puts all 512 frames into the same one-second window.
        strikes += feed(shard, t0 + std::chrono::microseconds(id));
    }
    EXPECT_EQ(sink.complete.size(), 510u);
    EXPECT_EQ(sink.lost, (std::vector<LostNotice>{{511, FrameLostReason::OverBudget}, {512, FrameLostReason::OverBudget}}));
    // Both refused frames are reported and counted, but only the first refusal in the window
    // strikes.
    EXPECT_EQ(strikes, 1u);
    EXPECT_EQ(counters.budget_refusals.load(), 2u);
    auto shard = frame.shards[0];
    shard.header.frame_id = 600;
    feed(shard, t0 + 1s + 1ms);  // a new window
    EXPECT_EQ(sink.complete.size(), 511u);
}

TEST_F(FecReceive, RebuildWorkBeyondTenThousandShardUnitsInASecondIsOverBudget) {
    // The largest frame: four blocks of 218 + 37 shards, 1,020 units when every block needs a rebuild.
    const auto frame = encode(proto::kMaxShardedFrame, 0);
    ASSERT_EQ(frame.plan.block_count, 4);
    // One data shard is missing from each block and one parity shard replaces it, so every block
    // costs rebuild work.
    const auto lossy = [](const proto::VideoShard& s) { return s.header.index != 0 && s.header.index <= s.header.k; };
    std::uint32_t strikes = 0;
    Instant now = t0;
    for (std::uint32_t id = 1; id <= 11; ++id) {
        for (const auto& original : frame.shards) {
            if (!lossy(original)) continue;
            auto shard = original;
            shard.header.frame_id = id;
            strikes += feed(shard, now);
            // Eleven frames of 4 x 218 shards, 1 us apart, take under 10 ms, so they all draw on
            // one second's budget.
            now += 1us;
        }
    }
    // Nine frames use 9,180 units; the tenth's fourth block would make 10,200.
    EXPECT_EQ(sink.complete.size(), 9u);
    EXPECT_EQ(sink.lost, (std::vector<LostNotice>{{10, FrameLostReason::OverBudget}, {11, FrameLostReason::OverBudget}}));
    EXPECT_EQ(strikes, 1u);
    // A block is counted before its work is checked against the budget: 36 blocks of the nine
    // finished frames, all 4 of the tenth, whose last is refused, and the first of the eleventh,
    // which is refused at once.
    EXPECT_EQ(counters.blocks_recovered.load(), 4u * 9 + 4 + 1);
}

TEST_F(FecReceive, EvictedFramesAreLostAndThe17thEvictionInASecondStrikes) {
    // Eight frames in progress; each further, older frame pushes out the newest one.
    std::vector<EncodedFrame> frames;
    for (std::uint32_t id = 100; id < 108; ++id) frames.push_back(encode(20'000, id, id));
    for (const auto& f : frames) feed(f.shards[0], t0);
    std::uint32_t strikes = 0;
    for (std::uint32_t i = 1; i <= 17; ++i) {
        auto shard = frames[0].shards[0];
        // Ids 99 down to 83 are each older than all frames in progress. The first pushes out 107,
        // the eighth 100, and the ninth already pushes out 99, itself a newcomer.
        shard.header.frame_id = 100 - i;
        const std::uint32_t got = feed(shard, t0 + std::chrono::milliseconds(i));
        if (i <= 16) {
            EXPECT_EQ(got, 0u) << i;
        }
        strikes += got;
    }
    EXPECT_EQ(strikes, 1u);
    EXPECT_EQ(counters.frames_evicted.load(), 17u);
    ASSERT_EQ(sink.lost.size(), 17u);
    EXPECT_EQ(sink.lost[0], (LostNotice{107, FrameLostReason::Evicted}));
    EXPECT_EQ(receiver.reassembly().find(107), nullptr);  // the record went with the ledger's frame
    feed(frames[7].shards[1], t0 + 30ms);
    EXPECT_EQ(receiver.reassembly().find(107), nullptr);  // and later shards are stale
}

TEST_F(FecReceive, ContradictingShardsStrikeOncePerFrameAndBlock) {
    const auto frame = encode(20'000, 9);
    feed(frame.shards[0], t0);
    auto liar = frame.shards[1];
    // The first shard fixed the block's m, so a different m contradicts it.
    liar.header.m += 1;
    EXPECT_EQ(feed(liar, t0), 1u);
    // The repeat costs no second strike but still counts as unexpected, hence the 2 below.
    EXPECT_EQ(feed(liar, t0), 0u);
    EXPECT_EQ(counters.unexpected_datagrams.load(), 2u);
}

TEST_F(FecReceive, AFullFrameChannelLosesTheFrame) {
    const auto frame = encode(93, 10);
    // The sink now refuses finished frames, so the frame is complete and lost all the same, and
    // its record must not stay behind.
    sink.refuse_frames = true;
    feed(frame.shards[0], t0);
    EXPECT_EQ(counters.frames_lost.load(), 1u);
    EXPECT_EQ(receiver.reassembly().filled(), 0u);
}

TEST_F(FecReceive, TheWindowMakesDeliveredAndOlderFramesStale) {
    const auto a = encode(20'000, 20, 1);
    const auto b = encode(20'000, 30, 2);
    feed(a.shards[0], t0);
    feed(b.shards[0], t0);
    // Frame 20 is dropped although it is unfinished; frame 30 lies beyond 25 and keeps its record.
    receiver.advance_window(25);
    EXPECT_EQ(receiver.reassembly().find(20), nullptr);
    EXPECT_NE(receiver.reassembly().find(30), nullptr);
    feed(a.shards[1], t0);
    EXPECT_EQ(counters.ignored_datagrams.load(), 1u);
    receiver.advance_window(10);  // never moves back
    EXPECT_EQ(receiver.ledger().last_finished(), 25u);
    auto far = a.shards[0];
    // An id 513 past the last finished frame is too far ahead, so the shard is ignored and opens
    // no record.
    far.header.frame_id = 25 + 513;
    feed(far, t0);
    EXPECT_EQ(counters.ignored_datagrams.load(), 2u);
}

TEST(FecStreamChange, OnlyANewIdentityOrAnUnsetClears) {
    using T = FecStreamTag;
    struct Case {
        FecStreamSetting from, to;
        bool clear, new_stream;
    };
    // Clearing and starting a stream are separate answers: On to Off under the same number starts
    // a stream but keeps the state, while going to Unset clears without starting one.
    const Case cases[] = {
        {{T::Unset, 0}, {T::Unset, 0}, false, false}, {{T::Unset, 0}, {T::On, 1}, true, true},
        {{T::On, 1}, {T::Unset, 0}, true, false},     {{T::On, 1}, {T::Off, 1}, false, true},
        {{T::On, 1}, {T::On, 2}, true, true},
    };
    for (const Case& c : cases) {
        const auto change = decide_stream_change(c.from, c.to);
        EXPECT_EQ(change.clear, c.clear);
        EXPECT_EQ(change.new_stream, c.new_stream);
    }
}

}  // namespace
}  // namespace qm::transport::fec
