// The impairment schedule on virtual time: what is lost, delayed, reordered, duplicated and rate-limited,
// and that a seed gives the same decisions every run.

#include "support/impair/link_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "rt/clock.hpp"

namespace qm::testing::impair {
namespace {

using namespace std::chrono_literals;

// The index goes into the first four bytes, lowest byte first: 300 becomes 44, 1, 0, 0. A datagram
// shorter than four bytes keeps only the low part.
Bytes datagram(std::uint32_t index, std::size_t size = 100) {
    Bytes out(size, 0);
    for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = static_cast<std::uint8_t>(index >> (8 * i));
    return out;
}

// The inverse of datagram(), for datagrams of at least four bytes.
std::uint32_t index_of(const Bytes& d) {
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

// Offers `count` datagrams one millisecond apart and returns the fates in order.
std::vector<Fate> fates(LinkSchedule& link, rt::VirtualClock& clock, std::uint32_t count) {
    std::vector<Fate> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(link.offer(clock.now(), datagram(i)).fate);
        // The clock moves after each offer, so the first datagram arrives at the link's start and
        // the caller's clock ends up count milliseconds later.
        clock.advance(1ms);
    }
    return out;
}

bool lost(Fate fate) {
    return fate != Fate::Passed;
}

TEST(LinkSchedule, ASeedRepeatsItsDecisionsAndEachKindDrawsFromItsOwnStream) {
    Impairment lossy;
    lossy.loss = 0.1;
    // fates() advances the clock it is given, so each link has its own and all see the same
    // arrival instants.
    rt::VirtualClock clock_a, clock_b, clock_c, clock_d;
    LinkSchedule a(lossy, 42, clock_a.now());
    LinkSchedule b(lossy, 42, clock_b.now());
    LinkSchedule other_seed(lossy, 43, clock_c.now());
    // Duplication and reordering on as well: the losses must stay where they were.
    Impairment more = lossy;
    more.duplicate = 0.3;
    more.reorder = 0.2;
    more.jitter = 5ms;
    LinkSchedule with_more(more, 42, clock_d.now());

    const auto first = fates(a, clock_a, 2000);
    EXPECT_EQ(first, fates(b, clock_b, 2000));
    EXPECT_NE(first, fates(other_seed, clock_c, 2000));
    // This holds because a lost datagram still uses up its jitter, reorder and duplicate draws.
    // Nothing is taken out here, but even 2000 datagrams with a copy each come to 400,000 bytes,
    // well under the default hold limit, so no HoldFull disturbs the comparison.
    EXPECT_EQ(first, fates(with_more, clock_d, 2000));
    EXPECT_GT(with_more.counters().duplicated, 0u);
}

TEST(LinkSchedule, TheDirectionsOfOneSeedDecideApart) {
    Impairment lossy;
    lossy.loss = 0.5;
    rt::VirtualClock clock_a, clock_b;
    // The same seed with stream 0 and stream 1 gives the two links separate ranges of draws.
    LinkSchedule to_server(lossy, 7, clock_a.now(), 0);
    LinkSchedule to_client(lossy, 7, clock_b.now(), 1);
    EXPECT_NE(fates(to_server, clock_a, 200), fates(to_client, clock_b, 200));
}

struct LossRun {
    double rate;
    double mean_run;
};

LossRun measure_losses(const Impairment& impairment, std::uint32_t count) {
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 2026, clock.now());
    // Nothing is released during the run, so count times 100 bytes must stay under the hold limit,
    // or HoldFull would count as loss. The 100,000 used below hold at most 10 MB against 64 MiB.
    const auto all = fates(link, clock, count);
    std::uint64_t losses = 0, runs = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!lost(all[i])) continue;
        ++losses;
        // A run starts at a loss that is first or follows a datagram that passed. Passed, lost,
        // lost, passed, lost has 3 losses in 2 runs, a mean of 1.5.
        if (i == 0 || !lost(all[i - 1])) ++runs;
    }
    return {static_cast<double>(losses) / count, runs ? static_cast<double>(losses) / static_cast<double>(runs) : 0};
}

TEST(LinkSchedule, RandomLossIsSpreadAndBurstLossComesInRunsAtTheSameRate) {
    Impairment random;
    random.loss = 0.02;
    const auto spread = measure_losses(random, 100'000);
    EXPECT_NEAR(spread.rate, 0.02, 0.002);
    // Independent losses at 2% still fall side by side now and then, for a mean run of 1 / 0.98,
    // about 1.02.
    EXPECT_LT(spread.mean_run, 1.1);

    Impairment bursty;
    bursty.burst = GilbertElliott::bursts(0.02, 5);
    const auto runs = measure_losses(bursty, 100'000);
    EXPECT_NEAR(runs.rate, 0.02, 0.004);
    // The margin is wide because 2000 expected losses in runs of 5 make only about 400 runs to
    // average over.
    EXPECT_NEAR(runs.mean_run, 5, 0.75);
}

TEST(LinkSchedule, GilbertElliottCountsLossesInEachStateByKind) {
    Impairment impairment;
    // With both transitions certain the state flips after each datagram, and the losses are fixed
    // by the state, so the seed has no influence.
    impairment.burst = {.good_to_bad = 1, .bad_to_good = 1, .loss_in_good = 0, .loss_in_bad = 1};
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 1, clock.now());
    // It alternates good, bad, good, …: every second datagram is lost.
    EXPECT_EQ(fates(link, clock, 6), (std::vector<Fate>{Fate::Passed, Fate::LostBurst, Fate::Passed, Fate::LostBurst,
                                                        Fate::Passed, Fate::LostBurst}));
    EXPECT_EQ(link.counters().lost_burst, 3u);
    EXPECT_EQ(link.counters().lost_random, 0u);
}

TEST(LinkSchedule, DelayAndJitterKeepOrderAndStayInTheirWindow) {
    Impairment impairment;
    impairment.delay = 200ms;
    impairment.jitter = 30ms;
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 5, clock.now());
    rt::Instant previous{};
    bool varied = false;
    for (std::uint32_t i = 0; i < 500; ++i) {
        const auto verdict = link.offer(clock.now(), datagram(i));
        ASSERT_EQ(verdict.fate, Fate::Passed);
        // The lower bound is the delay less the jitter, 200 - 30 ms. Waiting for the datagram
        // before can only make a release later.
        EXPECT_GE(verdict.release, clock.now() + 170ms);
        EXPECT_GE(verdict.release, previous);
        // Order is kept by waiting for the one before, which may itself have drawn the largest delay.
        EXPECT_LE(verdict.release, std::max(previous, clock.now() + 230ms));
        // Without jitter the releases would be exactly 1 ms apart, as the offers are. The first
        // round has no earlier release to compare with and is left out.
        varied |= previous != rt::Instant{} && verdict.release - previous != 1ms;
        previous = verdict.release;
        clock.advance(1ms);
    }
    EXPECT_TRUE(varied);

    // Jitter wider than the delay never releases before the arrival.
    Impairment wide;
    wide.delay = 1ms;
    wide.jitter = 50ms;
    LinkSchedule wild(wide, 5, clock.now());
    // The clock stands still here, so a negative total delay would show as a release before now.
    // An offset of -20 ms on the 1 ms delay must count as 0.
    for (std::uint32_t i = 0; i < 200; ++i) EXPECT_GE(wild.offer(clock.now(), datagram(i)).release, clock.now());
}

TEST(LinkSchedule, ReleasesComeOutWhenDueInReleaseOrder) {
    Impairment impairment;
    impairment.delay = 200ms;
    impairment.reorder = 0.25;
    impairment.reorder_gap = 5ms;
    impairment.duplicate = 0.25;
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 11, clock.now());
    // A multimap keeps equal keys in insertion order, which is the link's own rule for ties. They
    // do occur: a datagram held 5 ms longer is due together with the one offered 5 ms after it.
    std::multimap<rt::Instant, std::uint32_t> expected;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const auto verdict = link.offer(clock.now(), datagram(i));
        ASSERT_EQ(verdict.fate, Fate::Passed);
        // The release can be checked exactly because there is no jitter, and a reordered datagram
        // does not push back those after it.
        EXPECT_EQ(verdict.release, clock.now() + 200ms + (verdict.reordered ? 5ms : 0ms));
        expected.emplace(verdict.release, i);
        if (verdict.duplicated) expected.emplace(verdict.release, i);
        clock.advance(1ms);
    }
    // About 100 of the 400 are expected at a chance of 0.25, so 60 leaves ample room.
    EXPECT_GT(link.counters().reordered, 60u);
    EXPECT_GT(link.counters().duplicated, 60u);

    // Nothing is due a nanosecond early.
    EXPECT_TRUE(link.take_due(*link.next_release() - 1ns).empty());
    std::vector<std::uint32_t> out;
    // Each pass takes out at least the datagram whose instant was just returned, so the loop ends
    // once the link is empty.
    while (auto next = link.next_release()) {
        for (const auto& d : link.take_due(*next)) out.push_back(index_of(d));
    }
    std::vector<std::uint32_t> want;
    for (const auto& [at, i] : expected) want.push_back(i);
    EXPECT_EQ(out, want);
    // A reordered datagram is overtaken: some index comes out after a larger one.
    EXPECT_FALSE(std::is_sorted(out.begin(), out.end()));
    const auto& counters = link.counters();
    // All 400 originals passed, so what came out is those plus one for each duplicate.
    EXPECT_EQ(counters.released, 400 + counters.duplicated);
    EXPECT_EQ(counters.offered, counters.passed + counters.lost());
}

TEST(LinkSchedule, TheHoldLimitDropsWhatDoesNotFitAndFreesWithReleases) {
    Impairment impairment;
    impairment.delay = 10ms;
    // Room for two datagrams of 100 bytes; a third would make 300.
    impairment.hold_limit_bytes = 250;
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 1, clock.now());
    EXPECT_EQ(link.offer(clock.now(), datagram(0)).fate, Fate::Passed);
    EXPECT_EQ(link.offer(clock.now(), datagram(1)).fate, Fate::Passed);
    EXPECT_EQ(link.offer(clock.now(), datagram(2)).fate, Fate::HoldFull);
    // Time alone frees nothing: the bytes count as held until take_due() removes them.
    clock.advance(10ms);
    EXPECT_EQ(link.take_due(clock.now()).size(), 2u);
    EXPECT_EQ(link.offer(clock.now(), datagram(3)).fate, Fate::Passed);
    EXPECT_EQ(link.counters().hold_full, 1u);
}

TEST(LinkSchedule, ReconfiguringKeepsTheReleasesOfHeldDatagrams) {
    Impairment slow;
    slow.delay = 200ms;
    rt::VirtualClock clock;
    LinkSchedule link(slow, 1, clock.now());
    const auto held = link.offer(clock.now(), datagram(0)).release;
    // The new settings have no delay, yet the next datagram may not overtake the one still held,
    // since the order floor outlives the change.
    link.configure({}, clock.now());
    EXPECT_EQ(link.offer(clock.now(), datagram(1)).release, held);  // waits for the one before it
    EXPECT_EQ(link.next_release(), held);
}

// The rate limit inside the schedule: queued datagrams wait, and a full queue drops.
TEST(LinkSchedule, ARateLimitDelaysAndDropsAtTheBottleneck) {
    Impairment impairment;
    // 8,000,000 bits are 1,000,000 bytes a second, so a datagram of 1000 bytes needs 1000 µs of
    // tokens.
    impairment.rate = {.bits_per_second = 8'000'000, .bucket_bytes = 1000, .queue_bytes = 2000};  // a byte a µs
    impairment.delay = 50ms;
    rt::VirtualClock clock;
    LinkSchedule link(impairment, 1, clock.now());
    const auto t0 = clock.now();
    std::vector<Verdict> verdicts;
    // All four arrive at once. The first spends the full bucket, the second waits 1000 µs and the
    // third 2000 µs, which fills the 2000 byte queue and leaves no room for the fourth.
    for (std::uint32_t i = 0; i < 4; ++i) verdicts.push_back(link.offer(t0, datagram(i, 1000)));
    EXPECT_EQ(verdicts[0].release, t0 + 50ms);
    // The wait for tokens and the link's delay add up, as the delay starts when the datagram
    // leaves the bucket.
    EXPECT_EQ(verdicts[1].release, t0 + 50ms + 1000us);
    EXPECT_EQ(verdicts[2].release, t0 + 50ms + 2000us);
    EXPECT_EQ(verdicts[3].fate, Fate::QueueFull);
    EXPECT_EQ(link.counters().queue_full, 1u);
}

}  // namespace
}  // namespace qm::testing::impair
