/*
 * Turns alarms from a clock into select sources: an alarm only wakes the waiters, and readiness is
 * decided when select_poll compares the clock with the stored instant. A Timer's poll leaves its
 * deadline in place, while an Interval's poll moves on to the next tick and schedules its alarm.
 * The sleep functions wait on a Timer local to their coroutine.
 */
#include "rt/timer.hpp"

namespace qm::rt {

namespace {
std::function<void()> waker_for(const std::shared_ptr<detail::TimeCore>& core) {
    // A weak pointer, so a waker that outlives its timer or interval finds nothing to wake and
    // does not keep the core alive.
    std::weak_ptr<detail::TimeCore> weak = core;
    return [weak] {
        if (auto alive = weak.lock()) alive->wake();
    };
}
}  // namespace

Timer::Timer(asio::any_io_executor executor) : Timer(executor, clock_for(executor)) {}

Timer::Timer(asio::any_io_executor executor, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)), core_(std::make_shared<detail::TimeCore>()) {}

void Timer::arm_at(Instant deadline) {
    alarm_.cancel();
    deadline_ = deadline;
    alarm_ = clock_->schedule(executor_, deadline, waker_for(core_));
    // Waiters already subscribed must look again: the new deadline may be earlier, or already due.
    core_->wake();
}

void Timer::disarm() noexcept {
    // No wake is needed here: a waiter that polls now finds no deadline and keeps waiting.
    alarm_.cancel();
    deadline_.reset();
}

std::optional<Instant> Timer::select_poll() {
    if (!deadline_ || clock_->now() < *deadline_) return std::nullopt;
    return *deadline_;
}

Interval::Interval(asio::any_io_executor executor, Duration period, MissedTicks mode)
    : Interval(executor, clock_for(executor), period, mode) {}

// No alarm is set yet: next_ is already due, so the first poll succeeds and schedules the second
// tick. A zero or negative period becomes one clock unit, which keeps the division in select_poll
// valid.
Interval::Interval(asio::any_io_executor executor, std::shared_ptr<Clock> clock, Duration period,
                   MissedTicks mode)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      core_(std::make_shared<detail::TimeCore>()),
      period_(period > Duration::zero() ? period : Duration(1)),
      mode_(mode),
      next_(clock_->now()) {}

void Interval::schedule() {
    alarm_.cancel();
    alarm_ = clock_->schedule(executor_, next_, waker_for(core_));
}

void Interval::reset() {
    next_ = saturating_add(clock_->now(), period_);
    schedule();
    core_->wake();
}

std::optional<Instant> Interval::select_poll() {
    Instant now = clock_->now();
    if (now < next_) return std::nullopt;
    Instant due = next_;
    if (mode_ == MissedTicks::Delay) {
        next_ = saturating_add(now, period_);
    } else {
        // The first grid point after now; on time that is simply one period on.
        auto missed = (now - due) / period_;
        // With a period of 20, due 20 and now 55, missed is 35 / 20 = 1, so the next tick is 20 +
        // 20 * 2 = 60.
        next_ = due + period_ * (missed + 1);
    }
    schedule();
    return due;
}

asio::awaitable<void> sleep_until(Instant deadline) {
    Timer timer(co_await asio::this_coro::executor);
    timer.arm_at(deadline);
    co_await timer.wait();
}

asio::awaitable<void> sleep_for(Duration delay) {
    auto executor = co_await asio::this_coro::executor;
    Timer timer(executor);
    timer.arm_after(delay);
    co_await timer.wait();
}

}  // namespace qm::rt
