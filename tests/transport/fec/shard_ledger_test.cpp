/*
 * Tests the receiver's bookkeeping of shards: which are admitted, when a block has enough of them,
 * and which frame gives way when slots or bytes run out. A test feeds bare headers to insert(),
 * with the current time and the deadline a new frame gets, and checks the verdict. Bytes are
 * reserved for a frame's whole data at its first shard, and each parity shard adds its own on top.
 * A block is freed by complete_block(), a whole frame by advance_window() or by eviction.
 */
#include "transport/fec/shard_ledger.hpp"

#include <gtest/gtest.h>

namespace qm::transport::fec {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1h;

// A frame of ten 1084-byte data shards in one block with seven parity shards.
proto::VideoShardHeader shard(std::uint32_t frame, std::uint8_t index, std::uint32_t frame_len = 10'840) {
    // Ten shards of 1084 bytes are exactly the default length of 10,840, so k, frame_len and
    // shard_len agree.
    return proto::VideoShardHeader{frame, 0, 1, 10, 7, index, frame_len, 1084};
}

// The window covers the 512 ids after the last one given up: after 100 it runs from 101 to 612.
TEST(ShardLedger, StaleAndTooFarAroundTheWindow) {
    ShardLedger ledger;
    ledger.advance_window(100);
    struct Case {
        std::uint32_t frame;
        InsertVerdict verdict;
    };
    const Case cases[] = {
        {99, InsertVerdict::Stale},   {100, InsertVerdict::Stale},    {101, InsertVerdict::Inserted},
        {612, InsertVerdict::Inserted}, {613, InsertVerdict::TooFar},
    };
    for (const Case& c : cases) EXPECT_EQ(ledger.insert(shard(c.frame, 0), t0, t0).verdict, c.verdict) << c.frame;

    ledger.advance_window(50);  // an older frame given up late moves the window back for nothing
    EXPECT_EQ(ledger.insert(shard(611, 0), t0, t0).verdict, InsertVerdict::Inserted);
    EXPECT_EQ(ledger.insert(shard(100, 0), t0, t0).verdict, InsertVerdict::Stale);

    ShardLedger high;
    // 4,294,967,000 + 512 does not fit in 32 bits and would wrap to 216. The largest id is only
    // 295 ahead and must still be admitted.
    high.advance_window(4'294'967'000u);
    EXPECT_EQ(high.insert(shard(UINT32_MAX, 0), t0, t0).verdict, InsertVerdict::Inserted);
}

TEST(ShardLedger, RepeatsAndShardsBeyondKAreDuplicates) {
    ShardLedger ledger;
    const auto first = ledger.insert(shard(1, 0), t0, t0);
    EXPECT_EQ(first.verdict, InsertVerdict::Inserted);
    EXPECT_TRUE(first.new_frame);
    // One shard has arrived, but the data of the whole frame is reserved already.
    EXPECT_EQ(ledger.held_bytes(), 10'840u);
    EXPECT_EQ(ledger.insert(shard(1, 0), t0, t0).verdict, InsertVerdict::Duplicate);
    // Indices 0 to 8 make nine shards, one short of k, so none of these may report the block
    // complete.
    for (std::uint8_t x = 1; x < 9; ++x) EXPECT_FALSE(ledger.insert(shard(1, x), t0, t0).block_complete);
    const auto parity = ledger.insert(shard(1, 12), t0, t0);  // the tenth distinct shard, a parity one
    EXPECT_TRUE(parity.block_complete);
    // Parity lies outside the frame's own data, so it needs 1084 bytes more.
    EXPECT_EQ(ledger.held_bytes(), 10'840u + 1084);
    EXPECT_EQ(ledger.insert(shard(1, 9), t0, t0).verdict, InsertVerdict::Duplicate);  // the (k + 1)-th
    ledger.complete_block({1, 0});
    // Completing the block releases its parity bytes. The data stays reserved until the frame is
    // given up.
    EXPECT_EQ(ledger.held_bytes(), 10'840u);
    EXPECT_EQ(ledger.insert(shard(1, 9), t0, t0).verdict, InsertVerdict::Stale);
}

// With k = 1 the first shard both opens the block and completes it, so a caller has to look at
// block_complete even for a new frame.
TEST(ShardLedger, ABlockOfOneShardCompletesWithIt) {
    ShardLedger ledger;
    const auto r = ledger.insert({5, 0, 1, 1, 5, 0, 93, 94}, t0, t0);
    EXPECT_TRUE(r.admitted());
    EXPECT_TRUE(r.block_complete);
}

TEST(ShardLedger, ANinthFrameEvictsTheNewerOneOrTheOldestOnceItsDeadlinePassed) {
    ShardLedger ledger;
    for (std::uint32_t id = 10; id < 18; ++id) ASSERT_TRUE(ledger.insert(shard(id, 0), t0, t0 + 600ms).admitted());

    // An older frame is needed sooner, so the newest one, 17, gives way at once, although its
    // deadline is still 600 ms off.
    const auto older = ledger.insert(shard(5, 0), t0, t0 + 600ms);
    EXPECT_EQ(older.verdict, InsertVerdict::InsertedAfterEviction);
    EXPECT_EQ(older.evicted, 17u);
    EXPECT_EQ(ledger.insert(shard(17, 1), t0, t0).verdict, InsertVerdict::Stale);  // finished, not forgotten

    // A newer frame has to wait for the oldest one's deadline. The refusal leaves no trace, so the
    // same shard gets in one millisecond later, when that deadline is reached.
    EXPECT_EQ(ledger.insert(shard(20, 0), t0 + 599ms, t0).verdict, InsertVerdict::NoRoom);  // oldest still live
    const auto newer = ledger.insert(shard(20, 0), t0 + 600ms, t0 + 1s);
    EXPECT_EQ(newer.verdict, InsertVerdict::InsertedAfterEviction);
    EXPECT_EQ(newer.evicted, 5u);
    EXPECT_EQ(ledger.frames_in_progress(), 8u);
}

// Here bytes run out, not frame slots: four of the largest frames hold 3,780,992 bytes.
TEST(ShardLedger, TheByteCapRefusesAFrameUnlessAnEvictionMakesRoom) {
    ShardLedger ledger;
    const std::uint32_t big = proto::kMaxShardedFrame;  // reserves 945,248 bytes
    const auto big_shard = [&](std::uint32_t id) { return proto::VideoShardHeader{id, 0, 4, 218, 37, 0, big, 1084}; };
    for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_TRUE(ledger.insert(big_shard(id), t0, std::nullopt).admitted());
    EXPECT_EQ(ledger.held_bytes(), 4u * big);
    // The fifth would hold 4,726,240 bytes; no frame has a deadline, so nothing can be evicted.
    EXPECT_EQ(ledger.insert(big_shard(5), t0, t0).verdict, InsertVerdict::NoRoom);
    // An older frame makes the newest give way.
    const auto r = ledger.insert(big_shard(0), t0, t0);
    EXPECT_EQ(r.verdict, InsertVerdict::InsertedAfterEviction);
    EXPECT_EQ(r.evicted, 4u);
    EXPECT_LE(ledger.held_bytes(), kMaxHeldBytes);
}

// The order of eviction is the same as for frame slots: at 99 ms the oldest frame is still
// protected, at 100 ms it is not.
TEST(ShardLedger, ANewerFrameOverTheCapEvictsTheOldestOnlyOnceItsDeadlinePassed) {
    ShardLedger ledger;
    const std::uint32_t big = proto::kMaxShardedFrame;
    const auto big_shard = [&](std::uint32_t id) { return proto::VideoShardHeader{id, 0, 4, 218, 37, 0, big, 1084}; };
    for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_TRUE(ledger.insert(big_shard(id), t0, t0 + 100ms).admitted());
    EXPECT_EQ(ledger.insert(big_shard(5), t0 + 99ms, t0).verdict, InsertVerdict::NoRoom);
    const auto r = ledger.insert(big_shard(5), t0 + 100ms, t0 + 1s);
    EXPECT_EQ(r.verdict, InsertVerdict::InsertedAfterEviction);
    EXPECT_EQ(r.evicted, 1u);
    EXPECT_EQ(ledger.held_bytes(), 4u * big);
}

TEST(ShardLedger, ADeliveredFrameReleasesItsSlotAndBytes) {
    ShardLedger ledger;
    ASSERT_TRUE(ledger.insert(shard(40, 0), t0, t0).admitted());
    ASSERT_TRUE(ledger.insert(shard(41, 0), t0, t0).admitted());
    // Giving up frame 40 makes its later shards stale, so a straggler cannot open the frame again
    // and reserve its bytes twice.
    ledger.advance_window(40);
    EXPECT_EQ(ledger.frames_in_progress(), 1u);
    EXPECT_EQ(ledger.held_bytes(), 10'840u);  // frame 41's reservation only
    EXPECT_EQ(ledger.insert(shard(40, 1), t0, t0).verdict, InsertVerdict::Stale);
}

TEST(ShardLedger, TheByteCapAlsoHoldsForParityOfABlockInProgress) {
    ShardLedger ledger;
    const std::uint32_t big = proto::kMaxShardedFrame;
    for (std::uint32_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(ledger.insert({id, 0, 4, 218, 37, 0, big, 1084}, t0, std::nullopt).admitted());
    }
    // A fifth frame of 380 shards leaves 1,392 bytes: room for one parity shard of its block, not two.
    const std::uint32_t fifth = 380 * 1084;
    // 2 * 190 data shards are 411,920 bytes. This frame uses only the fifth of the eight frame
    // slots, so the byte cap alone decides what follows.
    ASSERT_TRUE(ledger.insert({5, 0, 2, 190, 30, 0, fifth, 1084}, t0, std::nullopt).admitted());
    EXPECT_EQ(ledger.held_bytes(), 4u * big + fifth);
    EXPECT_EQ(ledger.insert({5, 0, 2, 190, 30, 190, fifth, 1084}, t0, std::nullopt).verdict, InsertVerdict::Inserted);
    // The first parity shard took 1084 of the 1,392 bytes left. The remaining 308 are too few, and
    // without deadlines nothing can be evicted.
    EXPECT_EQ(ledger.insert({5, 0, 2, 190, 30, 191, fifth, 1084}, t0, std::nullopt).verdict, InsertVerdict::NoRoom);
    EXPECT_LE(ledger.held_bytes(), kMaxHeldBytes);
}

// The limit met here is on open blocks, and frame 4, which asks for a third block, is itself the
// newest. Evicting the newest would throw away the frame being served, so the oldest one's
// deadline decides.
TEST(ShardLedger, ANewBlockOfTheNewestFrameNeverEvictsThatFrame) {
    ShardLedger ledger;
    const std::uint32_t big = proto::kMaxShardedFrame;
    const auto block_of = [&](std::uint32_t id, std::uint8_t b) {
        return proto::VideoShardHeader{id, b, 4, 218, 37, 0, big, 1084};
    };
    // Four frames with two blocks each fill the eight block slots.
    for (std::uint32_t id = 1; id <= 4; ++id) {
        for (std::uint8_t b = 0; b < 2; ++b) ASSERT_TRUE(ledger.insert(block_of(id, b), t0, t0 + 100ms).admitted());
    }
    EXPECT_EQ(ledger.insert(block_of(4, 2), t0 + 99ms, t0).verdict, InsertVerdict::NoRoom);
    const auto r = ledger.insert(block_of(4, 2), t0 + 100ms, t0);
    EXPECT_EQ(r.verdict, InsertVerdict::InsertedAfterEviction);
    EXPECT_EQ(r.evicted, 1u);  // the oldest, its deadline passed
    // The new block must really be open after the eviction, beside the two that frame 4 had
    // before.
    EXPECT_TRUE(ledger.block_in_progress({4, 2}));
}

TEST(ShardLedger, MismatchesAreReportedOncePerFrameAndBlock) {
    ShardLedger ledger;
    ASSERT_TRUE(ledger.insert(shard(1, 0), t0, t0).admitted());
    // Inside the block in progress: another m.
    auto wrong_m = shard(1, 1);
    // Index 1 has not arrived yet, so the shard cannot be taken for a duplicate before its m is
    // compared.
    wrong_m.m = 6;
    EXPECT_TRUE(ledger.insert(wrong_m, t0, t0).first_report);
    const auto again = ledger.insert(wrong_m, t0, t0);
    EXPECT_EQ(again.verdict, InsertVerdict::Mismatch);
    EXPECT_FALSE(again.first_report);
    // Against the frame: another frame length, for a block not yet open.
    auto other_block = shard(1, 0, 10'000);
    other_block.block = 1;
    other_block.blocks = 1;
    // The refused shard does not open block 1, yet the report is remembered for it, so the second
    // one stays quiet.
    EXPECT_TRUE(ledger.insert(other_block, t0, t0).first_report);
    EXPECT_FALSE(ledger.insert(other_block, t0, t0).first_report);
    // Another block of the same frame gets a first report of its own.
    other_block.block = 2;
    EXPECT_TRUE(ledger.insert(other_block, t0, t0).first_report);
}

}  // namespace
}  // namespace qm::transport::fec
