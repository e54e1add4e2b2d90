/*
 * Checks alarms, timers, intervals and sleeps against a clock that moves only when a test advances
 * it. Nothing waits in real time, so an hour costs no more than a millisecond and times can be
 * compared exactly. The first tests drive a VirtualClock directly; the later ones go through a
 * Driver, whose advance moves the time and lets waiting tasks run.
 */
#include "rt/timer.hpp"

#include <gtest/gtest.h>

#include "driver.hpp"

namespace qm::rt {
namespace {

using testing::Driver;
using namespace std::chrono_literals;

TEST(VirtualClock, FiresAlarmsInDeadlineOrderWithTimeAtEachDeadline) {
    VirtualClock clock;
    asio::io_context context;
    Instant start = clock.now();
    std::vector<std::pair<int, Duration>> fired;
    // The later alarm is scheduled first, so the order of firing cannot come from the order of
    // scheduling. Each callback reads the clock: 10 ms and 20 ms show that a single advance of 25
    // ms stops at each deadline on its way.
    auto late = clock.schedule(context.get_executor(), start + 20ms, [&] {
        fired.push_back({2, clock.now() - start});
    });
    auto early = clock.schedule(context.get_executor(), start + 10ms, [&] {
        fired.push_back({1, clock.now() - start});
    });
    auto dropped = clock.schedule(context.get_executor(), start + 15ms, [&] { fired.push_back({9, 0ms}); });
    dropped.cancel();
    clock.advance(25ms);
    EXPECT_EQ(fired, (std::vector<std::pair<int, Duration>>{{1, 10ms}, {2, 20ms}}));
    EXPECT_EQ(clock.now() - start, 25ms);
    EXPECT_EQ(clock.pending_alarms(), 0u);
    // The system clock starts at a fixed offset from SystemTime{} and moves by the same 25 ms as
    // now().
    EXPECT_EQ(clock.system_now() - SystemTime{} - std::chrono::seconds(1767225600), 25ms);
}

TEST(VirtualClock, AlarmsOfOneDeadlineFireInTheOrderTheyWereScheduled) {
    VirtualClock clock;
    asio::io_context context;
    const Instant at = clock.now() + 5ms;
    std::vector<int> fired;
    std::vector<Alarm> alarms;
    // The number is captured by value, so each callback records its own. A reference would point
    // to a loop variable that is gone when the alarms fire.
    for (int i = 0; i < 4; ++i) alarms.push_back(clock.schedule(context.get_executor(), at, [&fired, i] { fired.push_back(i); }));
    clock.advance(5ms);
    EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3}));
}

TEST(VirtualClock, AnAlarmAlreadyDueIsPostedAndACancelBeforeItRunsStopsIt) {
    VirtualClock clock;
    asio::io_context context;
    int fired = 0;
    // The two callbacks add 1 and 10, so the sum tells which of them ran: 1 is the kept alarm
    // alone, 11 would be both.
    auto kept = clock.schedule(context.get_executor(), clock.now(), [&fired] { fired += 1; });
    auto dropped = clock.schedule(context.get_executor(), clock.now() - 1ms, [&fired] { fired += 10; });
    EXPECT_EQ(fired, 0);  // never inside the call that schedules it
    dropped.cancel();
    // Runs what was posted. The clock is not advanced here, since both deadlines were due when
    // they were scheduled.
    context.run();
    EXPECT_EQ(fired, 1);
}

TEST(Timer, FiresAtItsDeadlineAndNotBefore) {
    Driver d;
    Timer timer(d.executor());
    Instant start = d.now();
    timer.arm_after(100ms);
    auto task = d.spawn([](Timer& t) -> asio::awaitable<Instant> { co_return co_await t.wait(); }(timer));
    d.advance(99ms);
    EXPECT_FALSE(task.is_finished());
    d.advance(1ms);
    EXPECT_EQ(d.value(task), start + 100ms);
    EXPECT_EQ(timer.select_poll(), start + 100ms);  // stays due until re-armed: fires again at once
    timer.arm_after(1ms);
    EXPECT_FALSE(timer.select_poll());
}

TEST(Timer, ReArmingWhileWaitedOnMovesTheDeadline) {
    Driver d;
    Timer timer(d.executor());
    Instant start = d.now();
    timer.arm_at(start + 3600s);  // far ahead, as a loop does before it knows its next deadline
    auto task = d.spawn([](Timer& t) -> asio::awaitable<Instant> { co_return co_await t.wait(); }(timer));
    // Lets the task start its wait on the far deadline, so the next call moves a timer that is
    // already being waited on.
    d.run();
    timer.arm_at(start + 10ms);
    d.advance(10ms);
    EXPECT_EQ(d.value(task), start + 10ms);

    timer.arm_at(start + 50ms);
    timer.disarm();
    EXPECT_FALSE(timer.select_poll());
    // Passes the 50 ms deadline that was just disarmed, which must leave no trace.
    d.advance(100ms);
    EXPECT_FALSE(timer.select_poll());  // an unarmed timer is never ready
    timer.arm_at(start);                // an instant already past is due at once
    EXPECT_EQ(timer.select_poll(), start);
}

TEST(Timer, TheLongestDelayNeverComesDue) {
    Driver d;
    Timer timer(d.executor());
    timer.arm_after(Duration::max());  // "no deadline", not an instant that wrapped into the past
    EXPECT_FALSE(timer.select_poll());
    d.advance(3600s);
    EXPECT_FALSE(timer.select_poll());
    // The exact sum would lie 1 s below the smallest instant, so it stops at that limit. The next
    // line shows that a negative delay within range is simply added.
    EXPECT_EQ(saturating_add(Instant::min() + 1s, -2s), Instant::min());
    EXPECT_EQ(saturating_add(d.now(), -1s), d.now() - 1s);
}

// Notes when each tick is seen, measured from the start, and not when it was due. Polling directly
// keeps the stall exact, as no task wakes up in between.
std::vector<Duration> ticks_after_stall(MissedTicks mode) {
    Driver d;
    Instant start = d.now();
    Interval interval(d.executor(), 20ms, mode);
    std::vector<Duration> ticks;
    auto first = interval.select_poll();  // the first tick is at once
    EXPECT_EQ(first, start);
    ticks.push_back(*first - start);
    d.advance(55ms);  // the task stalls: it does not look at the interval for 55 ms
    while (auto due = interval.select_poll()) ticks.push_back(d.now() - start);
    // The loop above has taken what was due at 55 ms, so this is the first tick after the stall,
    // and the one where the two modes differ.
    Instant next = interval.next_due();
    d.advance_to(next);
    if (auto due = interval.select_poll()) ticks.push_back(d.now() - start);
    return ticks;
}

TEST(Interval, SkipModeTicksOnceAfterAStallAndKeepsItsGrid) {
    // The ticks due at 20 and 40 ms come as a single one at 55 ms. The next keeps to multiples of
    // 20 ms and falls at 60 ms.
    EXPECT_EQ(ticks_after_stall(MissedTicks::Skip), (std::vector<Duration>{0ms, 55ms, 60ms}));
}

TEST(Interval, DelayModeFollowsALateTickWithAFullPeriod) {
    // The next tick is counted from the late one: 55 + 20 = 75 ms, which leaves the grid.
    EXPECT_EQ(ticks_after_stall(MissedTicks::Delay), (std::vector<Duration>{0ms, 55ms, 75ms}));
}

TEST(Interval, TicksWakeAWaitingTaskOnTheGrid) {
    Driver d;
    Instant start = d.now();
    Interval interval(d.executor(), 20ms, MissedTicks::Skip);
    std::vector<Duration> seen;
    auto task = d.spawn([](Interval& i, std::vector<Duration>& out, Instant s) -> asio::awaitable<void> {
        // co_await binds tighter than the minus, so the start is subtracted from the instant of
        // the tick.
        for (;;) out.push_back(co_await i.tick() - s);
    }(interval, seen, start));
    d.advance(65ms);
    // The tick after 60 ms is due at 80 ms, beyond the 65 ms advanced.
    EXPECT_EQ(seen, (std::vector<Duration>{0ms, 20ms, 40ms, 60ms}));
    task.abort();
    d.run();  // unwind before the source it waits on goes
}

TEST(Sleep, SleepForReadsTheTaskClock) {
    Driver d;
    Instant start = d.now();
    // No clock is passed in, yet the sleep ends exactly when the driver's clock has moved 1 s.
    auto task = d.spawn([]() -> asio::awaitable<void> { co_await sleep_for(1s); }());
    d.advance(999ms);
    EXPECT_FALSE(task.is_finished());
    d.advance(1ms);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(d.now() - start, 1s);
}

TEST(Time, MicrosSinceSaturatesAtZeroForFutureOrigins) {
    Instant origin = Instant{} + 10s;
    EXPECT_EQ(micros_since(origin, origin + 1500us), 1500u);
    // The difference would be -1 us, which as an unsigned number would become huge; it gives 0
    // instead. A system time before SystemTime{} is treated the same way below.
    EXPECT_EQ(micros_since(origin, origin - 1us), 0u);
    EXPECT_EQ(unix_seconds(SystemTime{} - 1s), 0u);
    // 3 * 86400 + 5 seconds is three whole days, and the 5 seconds left over are dropped.
    EXPECT_EQ(unix_days(SystemTime{} + std::chrono::seconds(86400 * 3 + 5)), 3u);
}

}  // namespace
}  // namespace qm::rt
