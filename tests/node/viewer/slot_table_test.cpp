#include "node/viewer/slot_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qm::node::viewer {
namespace {

using namespace std::chrono_literals;

const rt::Instant kT0 = rt::Instant{} + 5000s;

struct RecordingTile final : AccessUnitSink {
    std::vector<ReleasedAccessUnit> units;
    SubmitAnswer answer = SubmitAnswer::Accepted;
    SubmitAnswer submit(ReleasedAccessUnit unit) override {
        units.push_back(std::move(unit));
        return answer;
    }
    std::vector<std::uint32_t> numbers() const {
        std::vector<std::uint32_t> out;
        for (const auto& u : units) out.push_back(u.number);
        return out;
    }
};

// A frame of `payload` bytes after its header; the header's first byte holds 0xAA, the payload's 0x55.
HeldFrameInput frame(std::uint32_t number, bool key = false, std::size_t payload = 10) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kFrameHeaderSize + payload, std::uint8_t{0x55});
    (*bytes)[0] = 0xAA;
    HeldFrameInput f;
    f.bytes = transport::FrameView{bytes, std::span<const std::uint8_t>(*bytes)};
    f.capture_time_us = 1000 + number;
    f.first_arrival_us = 2000;
    f.last_arrival_us = 2500;
    f.number = number;
    f.flags = key ? kKeyFrameFlag : 0;
    return f;
}

struct SlotTableTest : ::testing::Test {
    FrameSlotTable table;
    RecordingTile tile;
};

TEST_F(SlotTableTest, AKeyFrameStartsTheStreamAndGoesOutWithoutItsHeader) {
    table.accept_frame(frame(5), kT0, &tile);
    table.accept_frame(frame(6), kT0, &tile);
    EXPECT_TRUE(tile.units.empty());  // nothing expected yet: held
    table.accept_frame(frame(7, true, 30), kT0 + 1ms, &tile);
    EXPECT_EQ(table.counters().frames_dropped, 2u);  // every held frame below the key frame
    ASSERT_EQ(tile.numbers(), (std::vector<std::uint32_t>{7}));
    const auto& unit = tile.units[0];
    ASSERT_EQ(unit.payload.size(), 30u);
    EXPECT_EQ(unit.payload.bytes[0], 0x55);
    EXPECT_EQ(unit.capture_time_us, 1007u);
    EXPECT_EQ(unit.first_arrival_us, 2000u);
    EXPECT_EQ(unit.last_arrival_us, 2500u);
    EXPECT_EQ(unit.flags, kKeyFrameFlag);
    EXPECT_EQ(table.expected_frame(), 8u);
    EXPECT_EQ(table.take_last_released(), 7u);
    EXPECT_EQ(table.take_last_released(), std::nullopt);
    EXPECT_EQ(table.held_bytes(), 0u);
    EXPECT_FALSE(table.next_frame_deadline().has_value());  // no gap

    table.accept_frame(frame(6), kT0 + 2ms, &tile);  // below the expected frame: late, never released
    EXPECT_EQ(table.counters().frames_late, 1u);
    table.accept_frame(frame(7), kT0 + 3ms, &tile);  // the one just released, again: late as well
    EXPECT_EQ(table.counters().frames_late, 2u);
    EXPECT_EQ(table.held_frames(), 0u);
    EXPECT_EQ(tile.units.size(), 1u);
}

TEST_F(SlotTableTest, FramesBeforeAnyKeyFrameAreDroppedAtTheFirstDeadline) {
    table.accept_frame(frame(3), kT0, &tile);
    ASSERT_EQ(table.next_frame_deadline(), kT0 + 100ms);
    table.expire_step(kT0 + 99ms, 0);  // not yet due
    EXPECT_EQ(table.held_frames(), 1u);
    table.expire_step(kT0 + 100ms, 0);
    EXPECT_EQ(table.held_frames(), 0u);
    EXPECT_EQ(table.counters().frames_dropped, 1u);
    EXPECT_FALSE(table.next_frame_deadline().has_value());
}

// Frame 10 released, 12 held, 11 missing. The wait is extended every 25 ms while no data arrives and a slot
// is free, up to the completion limit; data arriving, or a held key frame past the wait limit, ends it
// sooner.
TEST_F(SlotTableTest, AGapIsWaitedForThenGivenUp) {
    struct Row {
        const char* name;
        bool key;
        std::uint64_t progress_after_first;  // the progress count at every run after the gap began with 0
        rt::Duration wait_limit;
        rt::Duration given_up_at;  // after 12 was held
    };
    const Row rows[] = {
        {"no data: the completion limit", false, 0, 100ms, 300ms},
        {"data arrives: at the first deadline", false, 1, 100ms, 100ms},
        {"a key frame: at the wait limit", true, 0, 100ms, 100ms},
        {"a key frame: at the first run past a longer wait limit", true, 0, 140ms, 150ms},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FrameSlotTable t;
        RecordingTile sink;
        t.set_limits(300ms, r.wait_limit);
        t.accept_frame(frame(10, true), kT0, &sink);
        t.accept_frame(frame(12, r.key), kT0 + 10ms, &sink);
        t.set_gap_progress(0);
        const rt::Instant held = kT0 + 10ms;
        std::vector<rt::Duration> runs;
        while (t.expected_frame() == 11u && runs.size() < 50) {
            const auto deadline = t.next_frame_deadline();
            ASSERT_TRUE(deadline.has_value());
            runs.push_back(*deadline - held);
            t.expire_step(*deadline, r.progress_after_first);
        }
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front(), 100ms);
        EXPECT_EQ(runs.back(), r.given_up_at);
        for (std::size_t i = 1; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i] - runs[i - 1], 25ms);
        }
        EXPECT_EQ(t.expected_frame(), 12u);
        EXPECT_EQ(t.take_last_released(), 11u);  // the error-correction receiver gives 11 up
        t.release_due_frames(held + r.given_up_at, &sink);
        EXPECT_EQ(sink.numbers(), (std::vector<std::uint32_t>{10, 12}));
        EXPECT_EQ(t.counters().frames_dropped, 0u);  // nothing held lay below 12
    }
}

TEST_F(SlotTableTest, AtMostEightGoOutPerCallAndTheRestFourMillisecondsLater) {
    table.accept_frame(frame(0, true), kT0, nullptr);  // no tile yet: held
    for (std::uint32_t n = 1; n < 9; ++n) table.accept_frame(frame(n), kT0, nullptr);
    EXPECT_EQ(table.held_frames(), 9u);
    table.release_due_frames(kT0 + 1ms, &tile);  // the tile is assigned
    EXPECT_EQ(tile.units.size(), 8u);
    EXPECT_EQ(table.second_deadline(), kT0 + 5ms);
    EXPECT_FALSE(table.gap_start().has_value());  // stopped at the limit with the next frame held
    table.release_due_frames(kT0 + 5ms, &tile);
    EXPECT_EQ(tile.numbers(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(table.second_deadline().has_value());
}

TEST_F(SlotTableTest, RoomIsMadeByEvictingTheLowestOlderFrameButNeverTheExpectedOne) {
    table.accept_frame(frame(100, true), kT0, nullptr);  // expected 100, held: no tile
    for (std::uint32_t n = 101; n < 164; ++n) table.accept_frame(frame(n), kT0, nullptr);
    ASSERT_EQ(table.held_frames(), 64u);
    table.accept_frame(frame(200), kT0, nullptr);  // evicts 101, passing over the expected 100
    EXPECT_EQ(table.counters().frames_dropped, 1u);
    EXPECT_EQ(table.oldest_pending_frame(), 100u);
    table.accept_frame(frame(150), kT0, nullptr);  // 102 goes
    EXPECT_EQ(table.counters().frames_dropped, 2u);
    // Every held frame newer than the one that arrives: it is dropped itself.
    FrameSlotTable full;
    for (std::uint32_t n = 11; n < 75; ++n) full.accept_frame(frame(n), kT0, nullptr);
    full.accept_frame(frame(5), kT0, nullptr);
    EXPECT_EQ(full.counters().frames_dropped, 1u);
    EXPECT_EQ(full.held_frames(), 64u);

    table.release_due_frames(kT0, &tile);
    EXPECT_EQ(tile.units.front().number, 100u);
    EXPECT_EQ(table.expected_frame(), 101u);  // 101 was evicted: the gap waits for it
    EXPECT_TRUE(table.gap_start().has_value());
}

TEST_F(SlotTableTest, HeldBytesStayWithinTwentyFourMebibytes) {
    constexpr std::size_t kBig = 10 * 1024 * 1024;
    table.accept_frame(frame(1, true), kT0, nullptr);
    table.accept_frame(frame(2, false, kBig), kT0, nullptr);
    table.accept_frame(frame(3, false, kBig), kT0, nullptr);
    EXPECT_EQ(table.counters().frames_dropped, 0u);
    table.accept_frame(frame(4, false, kBig), kT0, nullptr);  // 2 is evicted for it
    EXPECT_EQ(table.counters().frames_dropped, 1u);
    EXPECT_LE(table.held_bytes(), kHeldBytesLimit);
    // Too large even beside the expected frame alone: the older ones go, then the frame itself.
    table.accept_frame(frame(5, false, kHeldBytesLimit), kT0, nullptr);
    EXPECT_EQ(table.counters().frames_dropped, 4u);  // 3 and 4 evicted, then 5 dropped
    EXPECT_LE(table.held_bytes(), kHeldBytesLimit);
    EXPECT_EQ(table.held_frames(), 1u);
    EXPECT_EQ(table.oldest_pending_frame(), 1u);
}

TEST_F(SlotTableTest, TheLastFrameNumberLeavesNoExpectedFrame) {
    table.accept_frame(frame(4'294'967'295u, true), kT0, &tile);
    EXPECT_EQ(tile.numbers(), (std::vector<std::uint32_t>{4'294'967'295u}));
    EXPECT_FALSE(table.expected_frame().has_value());
}

TEST_F(SlotTableTest, StageRefusalsAreCountedAndTheFrameIsGone) {
    tile.answer = SubmitAnswer::QueueFull;
    table.accept_frame(frame(1, true), kT0, &tile);
    tile.answer = SubmitAnswer::Refused;
    table.accept_frame(frame(2), kT0, &tile);
    EXPECT_EQ(table.counters().stage_refusals, 1u);
    EXPECT_EQ(table.held_frames(), 0u);
    EXPECT_EQ(table.expected_frame(), 3u);
}

TEST_F(SlotTableTest, ResetEmptiesWithoutCountingAndKeepsThePlayoutDelay) {
    table.playout().bound_by(100ms);
    table.accept_frame(frame(1, true), kT0, nullptr);
    table.accept_frame(frame(3), kT0, nullptr);
    table.reset_frame_slots();
    EXPECT_EQ(table.held_frames(), 0u);
    EXPECT_EQ(table.held_bytes(), 0u);
    EXPECT_EQ(table.counters(), SlotTableCounters{});
    EXPECT_FALSE(table.expected_frame().has_value());
    EXPECT_FALSE(table.next_frame_deadline().has_value());
    EXPECT_EQ(table.playout().candidate(), 100ms);
}

TEST_F(SlotTableTest, AFrameOverDatagramsAfterOneOverAStreamResetsTheDelayStatistics) {
    auto stream = frame(1, true);
    stream.sample_kind = 0;
    table.accept_frame(stream, kT0, &tile);
    EXPECT_EQ(table.playout().fast_histogram().total(), 1u);
    auto shards = frame(2);
    shards.over_datagrams = 1;
    table.accept_frame(shards, kT0 + 1ms, &tile);
    // The statistics were emptied, then this frame added its sample (0: it came over datagrams).
    EXPECT_EQ(table.playout().fast_histogram().total(), 1u);
    EXPECT_EQ(table.playout().fast_histogram().current[0], 1u);
}

// Frames 1 (key), 3 and 2 arrive at 0, 1 and 13 ms: 1 goes at once, then 2 and 3 together, and 3, held
// since 1 ms, adds a 12 ms sample unless it came as shards. Each frame is given as {datagram flag, byte}.
TEST_F(SlotTableTest, HowFramesCameDecidesTheirSamplesAndTheResetOnTheMoveToShards) {
    struct How {
        std::uint8_t datagram;
        std::uint8_t byte;
    };
    constexpr How kStream{0, 2}, kShards{1, 0}, kRepaired{1, 1}, kShardsNoByte{1, 2};
    struct Case {
        const char* name;
        How frames[3];  // of frames 1, 2, 3
        std::uint64_t resets;
        std::uint64_t from_shards;
        std::uint32_t samples;          // in the fast histogram after frame 3
        std::uint32_t samples_of_zero;  // in its first counter
    };
    const Case cases[] = {
        {"streams only", {kStream, kStream, kStream}, 0, 0, 3, 2},
        {"the move to shards at frame 3", {kStream, kStream, kShards}, 1, 1, 1, 1},
        {"shards from the start", {kShards, kRepaired, kShards}, 0, 3, 3, 3},
        {"shards without the byte are sampled", {kShardsNoByte, kShardsNoByte, kShardsNoByte}, 0, 3, 3, 2},
        {"back to a stream", {kStream, kShards, kStream}, 1, 1, 2, 1},
        {"shards, a stream, shards", {kShards, kStream, kRepaired}, 1, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSlotTable fresh;
        RecordingTile sink;
        const auto with = [&](HeldFrameInput f, How how) {
            f.over_datagrams = how.datagram;
            f.sample_kind = how.byte;
            return f;
        };
        fresh.accept_frame(with(frame(1, true), c.frames[0]), kT0, &sink);
        fresh.accept_frame(with(frame(3), c.frames[2]), kT0 + 1ms, &sink);
        fresh.accept_frame(with(frame(2), c.frames[1]), kT0 + 13ms, &sink);
        ASSERT_EQ(sink.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(fresh.counters().statistics_resets, c.resets);
        EXPECT_EQ(fresh.counters().released_from_shards, c.from_shards);
        const auto& fast = fresh.playout().fast_histogram();
        EXPECT_EQ(fast.total(), c.samples);
        EXPECT_EQ(fast.current[0], c.samples_of_zero);
        EXPECT_EQ(fast.current[0] + fast.current[2], c.samples) << "the 12 ms sample lands in counter 2";
    }
}

}  // namespace
}  // namespace qm::node::viewer

namespace qm::node::viewer {
namespace {

TEST_F(SlotTableTest, WithADelayAFrameIsDueItsExcessSpreadSoonerThanTheDelay) {
    auto& delay = table.playout();
    delay.bound_by(300ms);
    for (rt::Instant at = kT0 - 3s; at < kT0; at += 10ms)
        delay.on_released(at, ReleasedTiming{at, at, 117ms, false, false});
    ASSERT_EQ(delay.target(), 120ms);

    table.accept_frame(frame(1, true), kT0, &tile);  // spread 500 µs, the minimum
    EXPECT_TRUE(tile.units.empty());
    EXPECT_EQ(table.second_deadline(), kT0 + 120ms);
    auto slow = frame(2);
    slow.last_arrival_us = slow.first_arrival_us + 100'500;  // 100 ms above the minimum
    table.accept_frame(slow, kT0 + 10ms, &tile);
    table.release_due_frames(kT0 + 119ms, &tile);
    EXPECT_TRUE(tile.units.empty());
    // Frame 2 was due at its arrival + 20 ms, so it follows frame 1 at once.
    table.release_due_frames(kT0 + 120ms, &tile);
    EXPECT_EQ(tile.numbers(), (std::vector<std::uint32_t>{1, 2}));

    auto very_slow = frame(3);
    very_slow.last_arrival_us = very_slow.first_arrival_us + 400'000;  // more excess than delay: due at once
    table.accept_frame(very_slow, kT0 + 130ms, &tile);
    EXPECT_EQ(tile.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qm::node::viewer
