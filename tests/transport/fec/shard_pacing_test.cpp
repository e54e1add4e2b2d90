// The pacing arithmetic of the serving side's shard bursts, as tables.
#include "transport/fec/shard_pacing.hpp"

#include <gtest/gtest.h>

namespace qm::transport::fec {
namespace {

using std::chrono::microseconds;

// Ten milliseconds at a rate are bits per second / 800 in bytes: 80,000,000 gives 100,000. The
// result is held between 40,960 and 131,072.
TEST(ShardPacingRules, TheBudgetIsTenMillisecondsAtTheRateWithinItsBounds) {
    struct Row {
        std::uint32_t bits_per_second;
        std::size_t bytes;
    };
    // 32,768,800 and 104,856,800 lie one byte inside the two bounds. UINT32_MAX must reach the
    // upper bound without wrapping on the way.
    for (const Row& r : {Row{80'000'000, 100'000}, Row{8'000'000, 40'960}, Row{200'000'000, 131'072},
                         Row{0, 40'960}, Row{32'768'000, 40'960}, Row{32'768'800, 40'961}, Row{104'857'600, 131'072},
                         Row{104'856'800, 131'071}, Row{UINT32_MAX, 131'072}})
        EXPECT_EQ(burst_budget(r.bits_per_second), r.bytes) << r.bits_per_second;
}

// The held bytes are 1,048,576 less the free space. More free space than that counts as an empty
// buffer.
TEST(ShardPacingRules, ABurstAddsTheBudgetLessWhatTheBufferHolds) {
    struct Row {
        std::size_t free_space;
        std::size_t budget;
        std::size_t held;
        std::size_t allowance;
    };
    // Where the buffer holds more than the budget, as with 100,001 against 100,000, the allowance
    // must be zero and not an unsigned value wrapped round.
    for (const Row& r : {Row{1'048'576, 100'000, 0, 100'000}, Row{2'000'000, 100'000, 0, 100'000},
                         Row{1'048'544, 100'000, 32, 99'968}, Row{948'576, 100'000, 100'000, 0},
                         Row{948'575, 100'000, 100'001, 0}, Row{448'576, 100'000, 600'000, 0},
                         Row{0, 40'960, 1'048'576, 0}}) {
        EXPECT_EQ(send_buffer_held(r.free_space), r.held) << r.free_space;
        EXPECT_EQ(burst_allowance(r.budget, r.held), r.allowance) << r.free_space;
    }
}

// The third is a whole number: 100,000 / 3 is 33,333, so 133,333 held leaves 100,000 bytes, or 10
// ms at 80 Mbit/s. Times are cut to whole microseconds and end at 40 ms.
TEST(ShardPacingRules, ThePauseIsTheDrainTimeOfTheBacklogBeyondAThirdOfTheBudget) {
    struct Row {
        const char* name;
        std::size_t budget;
        std::size_t held;
        bool sent_any;
        std::uint32_t rate;
        // The first member asks for a yield instead of a timed wait. One byte over the third gives
        // a wait of 0 µs, which is still not a yield.
        PacingPause pause;
    };
    // With nothing sent, a small backlog gives a 1 ms wait, as yielding again and again without
    // progress would spin. The last row's drain time, over eight million seconds, needs more than
    // 32 bits in microseconds before it is capped.
    const Row rows[] = {
        {"566,667 bytes at 80 Mbit/s would take 56.7 ms: capped", 100'000, 600'000, true, 80'000'000,
         {false, microseconds(40'000)}},
        {"100,000 bytes at 80 Mbit/s", 100'000, 133'333, true, 80'000'000, {false, microseconds(10'000)}},
        {"just under the cap", 100'000, 433'332, true, 80'000'000, {false, microseconds(39'999)}},
        {"at 200 Mbit/s", 131'072, 200'000, true, 200'000'000, {false, microseconds(6'252)}},
        {"at 8 Mbit/s", 40'960, 20'000, true, 8'000'000, {false, microseconds(6'347)}},
        {"held a third of the budget: a yield", 100'000, 33'333, true, 80'000'000, {true, {}}},
        {"an empty buffer: a yield", 100'000, 0, true, 80'000'000, {true, {}}},
        {"one byte over the third", 100'000, 33'334, true, 80'000'000, {false, microseconds(0)}},
        {"without a rate: 10 ms", 40'960, 600'000, true, 0, {false, microseconds(10'000)}},
        {"without a rate, a little backlog: 10 ms", 40'960, 13'654, true, 0, {false, microseconds(10'000)}},
        {"nothing sent, nothing held: 1 ms", 100'000, 0, false, 80'000'000, {false, microseconds(1'000)}},
        {"nothing sent, within the third: 1 ms", 100'000, 33'333, false, 0, {false, microseconds(1'000)}},
        {"nothing sent behind a backlog: its drain time", 100'000, 600'000, false, 80'000'000,
         {false, microseconds(40'000)}},
        {"a full buffer at the lowest rate", 40'960, 1'048'576, true, 1, {false, microseconds(40'000)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(pause_after_burst(r.budget, r.held, r.sent_any, r.rate), r.pause);
    }
}

}  // namespace
}  // namespace qm::transport::fec
