#pragma once
// Timers and intervals on a task's clock (clock.hpp), so that a virtual clock drives them in tests.
//
// Timer: a one-shot deadline with an explicit "not armed" state. `arm_at` re-arms it to any instant (past
// instants are due at once); `disarm` forgets the deadline. As a select source it is ready once the clock
// has reached the deadline and hands out the deadline; it stays ready ("fires again at once") until it is
// re-armed or disarmed, so entries that share one deadline can leave one per turn without re-arming. A loop
// that must not see it again re-arms it, disarms it, or disables its branch. An unarmed timer is never ready.
//
// Interval: ticks on a period, the first tick at once. A late tick never bursts:
// - MissedTicks::Skip keeps the grid: after a stall the next tick is due at once, and the one after it on
//   the next grid point (a 20 ms interval stalled for 55 ms ticks once at 55 ms, then at 60 ms);
// - MissedTicks::Delay restarts the period: after a late tick the next one is a full period later (55 ms,
//   then 75 ms).
// A tick hands out the instant it was due.
//
// Timers and intervals belong to the thread of the executor they were made with.

#include <memory>
#include <mutex>
#include <optional>

#include "rt/clock.hpp"
#include "rt/select.hpp"

namespace qm::rt {

namespace detail {
// What an alarm wakes: the subscribed waiters of a timer or interval.
struct TimeCore {
    std::mutex mutex;
    WaitList waiters;
    void wake() {
        std::lock_guard lock(mutex);
        waiters.wake_all();
    }
};
}  // namespace detail

class Timer {
  public:
    // Unarmed, on the clock of the executor's io_context, or on `clock`.
    explicit Timer(asio::any_io_executor executor);
    Timer(asio::any_io_executor executor, std::shared_ptr<Clock> clock);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void arm_at(Instant deadline);
    void arm_after(Duration delay) { arm_at(saturating_add(clock_->now(), delay)); }
    void disarm() noexcept;
    bool armed() const noexcept { return deadline_.has_value(); }
    std::optional<Instant> deadline() const noexcept { return deadline_; }
    // Armed and due.
    bool expired() const noexcept { return deadline_ && clock_->now() >= *deadline_; }

    // Waits until the deadline (at once when it has passed); returns the deadline. An unarmed timer waits
    // until it is armed by another task or this one is aborted.
    asio::awaitable<Instant> wait() { co_return co_await next_from(*this); }

    std::optional<Instant> select_poll();
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

    const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<detail::TimeCore> core_;
    std::optional<Instant> deadline_;
    Alarm alarm_;
};

enum class MissedTicks : std::uint8_t { Skip, Delay };

class Interval {
  public:
    Interval(asio::any_io_executor executor, Duration period, MissedTicks mode);
    Interval(asio::any_io_executor executor, std::shared_ptr<Clock> clock, Duration period, MissedTicks mode);
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    asio::awaitable<Instant> tick() { co_return co_await next_from(*this); }
    // The next tick is due one period from now.
    void reset();
    Instant next_due() const noexcept { return next_; }
    Duration period() const noexcept { return period_; }

    std::optional<Instant> select_poll();
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    void schedule();

    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<detail::TimeCore> core_;
    Duration period_;
    MissedTicks mode_;
    Instant next_;
    Alarm alarm_;
};

// Waits until the task's clock reaches `deadline` / for `delay`.
asio::awaitable<void> sleep_until(Instant deadline);
asio::awaitable<void> sleep_for(Duration delay);

}  // namespace qm::rt
