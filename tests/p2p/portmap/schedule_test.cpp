/*
 * Checks when RenewalSchedule wants to act, with no thread or clock: the tests pass in the
 * instants themselves. After start(), the outcome of a request is reported through mapped() or
 * failed(), and next_request() then says when to ask again. lease_end() runs beside it, and
 * next_wakeup() is the earlier of the two. Using up the allowed attempts ends the schedule for
 * good.
 */
#include "p2p/portmap/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::p2p::portmap {
namespace {

using namespace std::chrono_literals;

// Differs from a default-constructed instant, so a time left unset cannot pass for t0.
const rt::Instant t0 = rt::Instant{} + 1h;

TEST(RenewalSchedule, FirstRequestIsDueAtStartAndNoneBefore) {
    RenewalSchedule schedule({}, 3600s);
    EXPECT_FALSE(schedule.next_wakeup());
    schedule.start(t0);
    EXPECT_EQ(schedule.next_request(), t0);
    EXPECT_FALSE(schedule.holds_lease());
}

TEST(RenewalSchedule, RenewsAtHalfTheGrantedLease) {
    struct Case {
        const char* name;
        std::chrono::seconds requested, granted;
        rt::Duration renew_after;
        std::optional<rt::Duration> ends_after;
    };
    // Half of 7 s is 3500 ms, which whole seconds would cut to 3. Half of 1 s is raised to 1 s, so
    // renewal and lease end coincide. A grant of 0 s means no end, and half of the requested 3600
    // s is used.
    const std::vector<Case> cases{
        {"as asked", 3600s, 3600s, 1800s, 3600s},
        {"shorter than asked", 3600s, 120s, 60s, 120s},
        {"odd lifetime keeps its half second", 3600s, 7s, 3500ms, 7s},
        {"tiny lease is not renewed in a tight loop", 3600s, 1s, 1s, 1s},
        {"no expiry: half of what was asked", 3600s, 0s, 1800s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalSchedule schedule({}, c.requested);
        schedule.start(t0);
        schedule.mapped(t0, c.granted);
        EXPECT_TRUE(schedule.holds_lease());
        EXPECT_EQ(schedule.next_request(), t0 + c.renew_after);
        EXPECT_EQ(schedule.lease_end(), c.ends_after ? std::optional(t0 + *c.ends_after) : std::nullopt);
        EXPECT_EQ(schedule.next_wakeup(), t0 + c.renew_after);
    }
}

TEST(RenewalSchedule, FailuresBackOffDoublingToTheCeilingThenGiveUp) {
    RenewalSchedule schedule({.first_retry = 10s, .longest_retry = 35s, .attempts = 5}, 3600s);
    schedule.start(t0);
    auto now = t0;
    // The third delay would be 40 s and is held at 35 s. These are four failures; the fifth below
    // reaches `attempts`.
    for (auto delay : {10s, 20s, 35s, 35s}) {
        schedule.failed(now);
        ASSERT_TRUE(schedule.next_request());
        EXPECT_EQ(*schedule.next_request() - now, delay);
        now = *schedule.next_request();
    }
    schedule.failed(now);
    EXPECT_TRUE(schedule.gave_up());
    EXPECT_FALSE(schedule.next_wakeup());
    // Nothing brings a schedule that gave up back.
    schedule.start(now);
    schedule.failed(now);
    EXPECT_FALSE(schedule.next_wakeup());
}

TEST(RenewalSchedule, ASuccessResetsTheBackOff) {
    RenewalSchedule schedule({.first_retry = 10s, .longest_retry = 600s, .attempts = 3}, 100s);
    schedule.start(t0);
    schedule.failed(t0);
    schedule.failed(t0 + 10s);
    schedule.mapped(t0 + 30s, 100s);
    EXPECT_EQ(schedule.consecutive_failures(), 0);
    // Without the reset this would be the third failure and end the schedule. Instead the delay is
    // back at 10 s: 80 + 10 = 90.
    schedule.failed(t0 + 80s);
    EXPECT_EQ(schedule.next_request(), t0 + 90s);
    EXPECT_FALSE(schedule.gave_up());
}

TEST(RenewalSchedule, AFailedRenewalKeepsTheLeaseUntilItEnds) {
    RenewalSchedule schedule({.first_retry = 40s, .longest_retry = 600s, .attempts = 5}, 100s);
    schedule.start(t0);
    schedule.mapped(t0, 100s);
    schedule.failed(t0 + 50s);  // renewal failed; retry at 90 s, lease still good until 100 s
    EXPECT_TRUE(schedule.holds_lease());
    EXPECT_EQ(schedule.next_wakeup(), t0 + 90s);
    schedule.failed(t0 + 90s);  // retry at 170 s, but the lease ends first
    EXPECT_EQ(schedule.next_wakeup(), t0 + 100s);
    // The lease counts as ended at its last instant, 100 s, and not before.
    EXPECT_FALSE(schedule.expire(t0 + 99s));
    EXPECT_TRUE(schedule.expire(t0 + 100s));
    EXPECT_FALSE(schedule.holds_lease());
    // Expiry leaves the pending retry alone: the delay doubled to 80 s, so it stays at 90 + 80 =
    // 170 s.
    EXPECT_EQ(schedule.next_wakeup(), t0 + 170s);
}

TEST(RenewalSchedule, GivingUpForgetsTheLease) {
    RenewalSchedule schedule({.first_retry = 10s, .longest_retry = 10s, .attempts = 2}, 100s);
    schedule.start(t0);
    schedule.mapped(t0, 100s);
    schedule.failed(t0 + 50s);
    // The second failure in a row uses up both attempts at 60 s, so the lease is dropped although
    // it would have run to 100 s.
    schedule.failed(t0 + 60s);
    EXPECT_TRUE(schedule.gave_up());
    EXPECT_FALSE(schedule.holds_lease());
    EXPECT_FALSE(schedule.lease_end());
}

}  // namespace
}  // namespace qm::p2p::portmap
