/*
 * Exercises the streamer's small limiters, logs and bounded tables directly, without a session or
 * a real clock: time is a plain microsecond number passed into each call. The objects carry their
 * state from one call to the next, so within a test the order of the calls and their stamps is
 * part of what is checked. Limits are mostly probed right at the edge, one step before and exactly
 * on it, and the tables are filled to capacity to see which entry gives way.
 */
#include "session/streamer/limiters.hpp"

#include <gtest/gtest.h>

#include "session/streamer/bounded_map.hpp"
#include "session/streamer/invite_log.hpp"
#include "session/streamer/keyframe_gate.hpp"
#include "session/streamer/viewer_registry.hpp"

namespace qm::session::streamer {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;

// All bytes are equal, so keys sort in the order of `n`. The eviction test relies on this when it
// expects the smaller key to go.
proto::PeerId key(std::uint8_t n) {
    proto::PeerId id;
    id.bytes.fill(n);
    return id;
}

InviteCode code(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    return InviteCode(bytes);
}

// Starts with a full bucket of 20. A tenth of a second earns one token, and refusals are reported
// at most once a second, with the quiet answer in between.
TEST(TokenBucket, BurstsOfTwentyThenTenASecondAndOneReportASecond) {
    TokenBucket bucket;
    std::uint64_t now = 5 * kSecond;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bucket.take(now), BucketAnswer::Granted) << i;
    EXPECT_EQ(bucket.take(now), BucketAnswer::RefusedReported);
    EXPECT_EQ(bucket.take(now), BucketAnswer::RefusedQuietly);
    now += 100'000;  // one message's worth
    EXPECT_EQ(bucket.take(now), BucketAnswer::Granted);
    EXPECT_EQ(bucket.take(now), BucketAnswer::RefusedQuietly) << "reported less than a second ago";
    // It is now exactly 1 s after the first reported refusal. The 0.9 s since the last grant
    // earned nine tokens, so the tenth take is refused, and this refusal may be reported again.
    now += kSecond - 100'000;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bucket.take(now), BucketAnswer::Granted) << i;
    EXPECT_EQ(bucket.take(now), BucketAnswer::RefusedReported);
    EXPECT_EQ(bucket.take(now - 2 * kSecond), BucketAnswer::RefusedQuietly) << "a stamp in the past adds nothing";
}

// One take leaves 19 tokens. An hour at ten a second would add 36,000, but the bucket stops at 20,
// so the 21st take is refused.
TEST(TokenBucket, ALongSilenceRefillsOnlyUpToTheBurst) {
    TokenBucket bucket;
    std::uint64_t now = 5 * kSecond;
    EXPECT_EQ(bucket.take(now), BucketAnswer::Granted);
    now += 3600 * kSecond;  // an hour of silence earns no more than a full bucket
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bucket.take(now), BucketAnswer::Granted) << i;
    EXPECT_EQ(bucket.take(now), BucketAnswer::RefusedReported);
}

// The window opened at 500 covers times up to 500 + 1 s, not including that instant, which opens
// the next one. A full counter stays at UINT32_MAX, because wrapping to 0 would lift the limit it
// serves.
TEST(SecondCounter, OpensAWindowAtTheFirstEventAfterThePreviousOneClosed) {
    SecondCounter counter;
    EXPECT_EQ(counter.count_one(500), 1u);
    EXPECT_EQ(counter.count_one(500 + kSecond - 1), 2u);
    EXPECT_EQ(counter.count_one(500 + kSecond), 1u);
    counter.count = UINT32_MAX;
    EXPECT_EQ(counter.count_one(500 + kSecond), UINT32_MAX);
}

// The arguments are the time, the number of strikes, the limit and the window. At 60 s the strike
// from 0 has aged out, leaving those of 59 and 60; at 61 s there are three and the limit is
// reached. Adding 1000 at once still stores only three times, so a large count cannot grow the
// log.
TEST(StrikeLog, CountsWithinTheWindowAndStaysBounded) {
    StrikeLog log;
    EXPECT_FALSE(log.add(0, 1, 3, 60 * kSecond));
    EXPECT_FALSE(log.add(59 * kSecond, 1, 3, 60 * kSecond));
    EXPECT_FALSE(log.add(60 * kSecond, 1, 3, 60 * kSecond)) << "the first strike is a minute old";
    EXPECT_TRUE(log.add(61 * kSecond, 1, 3, 60 * kSecond));
    EXPECT_TRUE(log.add(61 * kSecond, 1000, 3, 60 * kSecond));
    EXPECT_EQ(log.times.size(), 3u);
}

TEST(BoundedKeyMap, EvictsTheOldestStampAndOnTiesTheSmallerKey) {
    BoundedKeyMap<int> map(3);
    map.touch(key(5), 10);
    map.touch(key(2), 10);
    map.touch(key(9), 5);
    // Without the new stamp this key, at 5, would be the oldest and the first to be evicted.
    map.touch(key(9), 20);  // re-stamped, not a new key
    EXPECT_EQ(map.size(), 3u);
    map.touch(key(7), 30);
    EXPECT_FALSE(map.contains(key(2))) << "equal stamps: the smaller key goes";
    EXPECT_TRUE(map.contains(key(5)));
    map.touch(key(8), 30);
    EXPECT_FALSE(map.contains(key(5)));
    EXPECT_EQ(map.size(), 3u);
}

// An invite is issued with its expiry and its number of uses, here two. The second consuming check
// is accepted and reports `used_up`; the third is refused. Issuing another invite revokes the one
// before it, and numbers count from 0 in order of issue, so the third invite is number 2.
TEST(InviteLog, ChecksUsesExpiryRevocationAndNumbers) {
    InviteLog log;
    log.issue(code(1), 100, 2);
    EXPECT_EQ(log.check(50, code(9), {.consume = true}).accepted, false);
    InviteCheck first = log.check(50, code(1), {.consume = true});
    EXPECT_TRUE(first.accepted);
    EXPECT_FALSE(first.used_up);
    EXPECT_TRUE(log.check(50, code(1), {.consume = true}).used_up);
    EXPECT_FALSE(log.check(50, code(1), {.consume = true}).accepted) << "used up";
    EXPECT_TRUE(log.check(50, code(1), {.approved = true, .consume = true}).accepted) << "approved keys pass";
    EXPECT_EQ(log.entries().front().uses, 2u) << "without consuming";
    EXPECT_FALSE(log.check(100, code(1), {}).accepted) << "expired at expires_us";

    log.issue(code(2), 100, 0);
    EXPECT_FALSE(log.check(50, code(2), {}).accepted == false);
    EXPECT_TRUE(log.entries().front().revoked);
    log.issue(code(3), 100, 0);
    EXPECT_FALSE(log.check(50, code(2), {.consume = true}).accepted) << "revoked";
    EXPECT_TRUE(log.check(50, code(2), {.consume = true, .allow_revoked = true}).accepted);
    EXPECT_EQ(log.check(50, code(3), {}).number, 2u);
}

// The invite has no set limit on uses and the checks do not consume, so the rows are independent
// of each other. The same code passes at 99 and fails at 100, which leaves the expiry as the only
// cause.
TEST(InviteLog, EveryByteOfTheCodeCountsAndAnInviteWithUsesLeftExpiresAtItsInstant) {
    InviteLog log;
    log.issue(code(7), 100, 0);
    struct Case {
        const char* name;
        std::size_t changed_byte;  // 16: the code as issued
        std::uint64_t now;
        bool accepted;
    };
    const Case cases[] = {
        {"the code as issued", 16, 99, true},
        {"the first byte differs", 0, 99, false},
        {"a middle byte differs", 8, 99, false},
        {"the last byte differs", 15, 99, false},
        {"at the expiry instant", 16, 100, false},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(7);
        // An index of 16 lies past the end and leaves the code as issued. Otherwise a single bit
        // changes, turning a 7 into a 6.
        if (c.changed_byte < bytes.size()) bytes[c.changed_byte] ^= 0x01;
        EXPECT_EQ(log.check(c.now, InviteCode(bytes), {}).accepted, c.accepted) << c.name;
    }
}

// The loop consumes 65,534 uses, so the next check takes number 65,535 and is the one that reports
// `used_up`.
TEST(InviteLog, ZeroMaxUsesAllows65535AndTheLastMatchWins) {
    InviteLog log;
    log.issue(code(1), 100, 0);
    for (int i = 0; i < 65'534; ++i) ASSERT_TRUE(log.check(0, code(1), {.consume = true}).accepted);
    const InviteCheck last = log.check(0, code(1), {.consume = true});
    EXPECT_TRUE(last.accepted);
    EXPECT_TRUE(last.used_up);
    EXPECT_FALSE(log.check(0, code(1), {.consume = true}).accepted);
    log.issue(code(1), 100, 1);  // the same code again
    // Both entries hold this code, and the older one, number 0, is spent. The search must settle
    // on the later entry, or the reissued code would be refused.
    EXPECT_EQ(log.check(0, code(1), {}).number, 1u);
}

// Of the numbers 0 to 69, the oldest six are dropped. An invite keeps its number, and its position
// is that number minus base(): 69 sits at 63, the last place.
TEST(InviteLog, KeepsSixtyFourAndCountsTheDroppedInBase) {
    InviteLog log;
    for (std::uint8_t i = 0; i < 70; ++i) log.issue(code(i), 100, 0);
    EXPECT_EQ(log.entries().size(), kMaxInvites);
    EXPECT_EQ(log.base(), 6u);
    EXPECT_EQ(log.find_number(5), nullptr);
    ASSERT_NE(log.find_number(69), nullptr);
    EXPECT_EQ(log.find_number(69)->code, code(69));
    EXPECT_EQ(log.find_number(70), nullptr);
}

// A refused request is remembered, not lost. The tick that serves it counts as a grant, so the
// request half a second later is refused again.
TEST(KeyframeGate, GrantsASecondApartAndTheTickServesTheRequestHeldInBetween) {
    KeyframeGate gate;
    const std::uint64_t start = 10 * kSecond;
    EXPECT_TRUE(gate.request(start));
    EXPECT_FALSE(gate.request(start + kSecond / 2));
    EXPECT_FALSE(gate.request(start + kSecond - 1));
    EXPECT_TRUE(gate.pending);
    EXPECT_FALSE(gate.tick(start + kSecond - 1));
    EXPECT_TRUE(gate.tick(start + kSecond)) << "the held request, a second after the grant";
    EXPECT_FALSE(gate.request(start + kSecond + kSecond / 2));
}

// Each connection `c` gets the stamp 1000 + c in slot c. Once connection 0 is moved to 5000,
// connection 1 is the oldest; the last entry fills its slot and the new one is appended.
TEST(KeyframeGate, AFullTableLosesTheLeastRecentEntryToTheLastOne) {
    KeyframeGate gate;
    for (std::uint64_t c = 0; c < kKeyframeTableSize; ++c) gate.window_for(c, 1000 + c);
    gate.table[0].last_us = 5000;  // conn 1 now has the smallest last_us
    gate.window_for(999, 9000);
    ASSERT_EQ(gate.table.size(), kKeyframeTableSize);
    EXPECT_EQ(gate.table[1].conn_id, kKeyframeTableSize - 1) << "the last entry took the evicted place";
    EXPECT_EQ(gate.table.back().conn_id, 999u);
    // Forgetting shifts the rest down by one, so the entry from slot 1 arrives in slot 0. Moving
    // the last entry in, as eviction does, would put 999 there.
    gate.forget(0);
    EXPECT_EQ(gate.table[0].conn_id, kKeyframeTableSize - 1) << "the others keep their order";
}

TEST(ViewerRegistry, TrustSetsRefuseNewKeysBeyond1024AndWatchEvictsTheLeastWatched) {
    CappedKeySet set;
    for (int i = 0; i < 1024; ++i) {
        // Two bytes hold the counter, so all 1024 keys differ. None equals key(0xEE), whose second
        // byte is far above the 0 to 3 used here.
        proto::PeerId id;
        id.bytes[0] = static_cast<std::uint8_t>(i);
        id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(set.insert(id));
    }
    EXPECT_FALSE(set.insert(key(0xEE)));
    EXPECT_EQ(set.size(), 1024u);

    ViewerRegistry registry;
    for (std::uint8_t i = 0; i < 64; ++i) {
        registry.start_watch(key(i), 0);
        registry.stop_watch(key(i), 100 + i);
    }
    // key(0) has the shortest watch time, 100 µs, and would be the one evicted. While it is active
    // the choice falls on key(1), with 101 µs.
    registry.start_watch(key(0), 0);  // active again: not evictable
    registry.start_watch(key(200), 0);
    EXPECT_EQ(registry.watch.size(), 64u);
    EXPECT_TRUE(registry.watch.contains(key(0)));
    EXPECT_FALSE(registry.watch.contains(key(1))) << "the inactive entry with the least watch time";
    // The table is full, but key(200) has shown that a new key gets a place anyway, so it is the
    // two stored sets that keep this one out.
    registry.stored_seen.insert(key(201));
    registry.stored_trusted.insert(key(201));
    registry.start_watch(key(201), 0);
    EXPECT_FALSE(registry.watch.contains(key(201))) << "seen and known before: nothing to count";
}

}  // namespace
}  // namespace qm::session::streamer
