/*
 * Replays histories of relayed and direct phases into a `DirectPathTimer` and checks the verdict
 * it gives at chosen times. `run` builds a fresh timer for each history, so no case inherits state
 * from another. The table asks just before and exactly at a threshold, which pins both limits as
 * inclusive; the second test covers repeated questions and a change with an old stamp.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "session/viewer/direct_path_timer.hpp"

namespace qm::session::viewer {
namespace {

// The small stamps in the cases (5, 10, 20, 30) stand for short relay phases only while they stay
// far below this limit.
constexpr std::uint64_t kLimit = 9'000'000;
constexpr std::uint64_t kSettle = 2'000'000;

struct Change {
    std::uint64_t at;
    bool relay_only;
};

// A timer created at 0 and given the path changes in order.
DirectPathTimer run(std::initializer_list<Change> changes) {
    DirectPathTimer timer(0, kLimit, kSettle);
    for (const Change& c : changes) timer.update(c.at, c.relay_only);
    return timer;
}

TEST(DirectPathTimer, VerdictsAlongThePathsHistory) {
    struct Case {
        const char* what;
        std::initializer_list<Change> changes;
        std::uint64_t asked_at;
        PathVerdict verdict;
    };
    // In the case relayed again at 30, the relay phase still counts from 10, so RelayOnly is due
    // at 9'000'010 and not at 9'000'030: an unfinished settling does not restart the limit.
    const Case cases[] = {
        {"direct from the start", {{0, false}}, 0, PathVerdict::Accept},
        {"relayed, short", {{0, true}}, kLimit - 1, PathVerdict::Pending},
        {"relayed too long", {{0, true}}, kLimit, PathVerdict::RelayOnly},
        {"direct after a long relay phase, settling",
         {{0, true}, {kLimit, false}},
         kLimit + kSettle - 1,
         PathVerdict::RelayOnly},
        {"direct after a long relay phase, settled",
         {{0, true}, {kLimit, false}},
         kLimit + kSettle,
         PathVerdict::Accept},
        {"first direct path after a short relay phase needs no settling",
         {{0, true}, {5, false}},
         5,
         PathVerdict::Accept},
        {"a blip after a direct phase must settle",
         {{0, false}, {10, true}, {20, false}},
         20 + kSettle - 1,
         PathVerdict::Pending},
        {"and then counts", {{0, false}, {10, true}, {20, false}}, 20 + kSettle, PathVerdict::Accept},
        {"relayed again while settling continues the relay phase",
         {{0, false}, {10, true}, {20, false}, {30, true}},
         10 + kLimit,
         PathVerdict::RelayOnly},
        {"relayed again while settling after a long phase",
         {{0, true}, {kLimit, false}, {kLimit + 1, true}},
         kLimit + 1,
         PathVerdict::RelayOnly},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.changes).verdict_at(c.asked_at), c.verdict) << c.what;
    }
}

TEST(DirectPathTimer, AskingChangesNothingAndTheFutureCountsAsNoTime) {
    DirectPathTimer timer = run({{0, false}, {10, true}, {20, false}});
    EXPECT_EQ(timer.verdict_at(20 + kSettle), PathVerdict::Accept);
    // The question above was already answered with Accept, yet the stored phase is still settling:
    // `verdict_at` works the verdict out without advancing the timer.
    EXPECT_EQ(timer.phase(), PathPhase::SettlingAfterShortRelay);
    // A path change stamped before the settling began does not shorten it.
    timer.update(5, false);
    // Had the stamp 5 replaced 20 as the start, settling would have ended at 2'000'005 and this
    // question at 2'000'019 would get Accept.
    EXPECT_EQ(timer.verdict_at(20 + kSettle - 1), PathVerdict::Pending);
}

}  // namespace
}  // namespace qm::session::viewer
