#pragma once
// Time for every task: a clock interface with a real and a virtual implementation.
//
// Monotonic instants are std::chrono::steady_clock time points, so that values from either clock can be
// stored, compared and handed to libraries that count nanoseconds. Wall time is a system_clock time point.
//
// A clock also schedules alarms: `schedule` arranges for a callback to run once the clock reaches an
// instant. Timers and intervals (timer.hpp) are built on alarms, so a virtual clock drives them without any
// real waiting: tests call `advance` and the due alarms fire in deadline order.
//
// The clock of a runtime is found from any executor of its io_context (`clock_for`); an io_context that
// never had one installed uses the real clock.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qm::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

namespace detail {
struct AlarmState;
}

// A scheduled call, cancelled when the Alarm is dropped or `cancel` is called. After `cancel` returns the
// callback does not start any more (a callback already running on another thread may still finish).
class Alarm {
  public:
    Alarm() = default;
    explicit Alarm(std::shared_ptr<detail::AlarmState> state) : state_(std::move(state)) {}
    Alarm(Alarm&&) noexcept = default;
    Alarm& operator=(Alarm&& other) noexcept;
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    ~Alarm() { cancel(); }

    void cancel() noexcept;
    bool scheduled() const noexcept { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::AlarmState> state_;
};

// One callback armed again and again at changing instants, for a driver that re-arms at packet rates.
// `fire` always runs on the executor given, never inside arm_at. Arming replaces the previous deadline;
// cancel and destruction forget it. The real clock keeps one steady_timer for it, so re-arming creates no
// timer object.
class RearmableAlarm {
  public:
    virtual ~RearmableAlarm() = default;
    virtual void arm_at(Instant at) = 0;
    virtual void cancel() noexcept = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // A re-armable alarm on this clock. The default schedules a fresh alarm per arming and posts `fire` to
    // `executor`.
    virtual std::unique_ptr<RearmableAlarm> rearmable(const asio::any_io_executor& executor,
                                                      std::function<void()> fire);
    // Monotonic time; never goes back.
    virtual Instant now() const noexcept = 0;
    // Wall time (may jump when the system clock is set).
    virtual SystemTime system_now() const noexcept = 0;
    // Runs `fire` once when now() reaches `at`: on `executor` for the real clock; for a virtual clock on the
    // thread that advances it. An instant already reached fires soon, posted to `executor`, never inside this
    // call. `fire` must be safe to call from another thread. The real clock's alarm must be cancelled on the
    // executor's thread (timers belong to their task's thread).
    [[nodiscard]] virtual Alarm schedule(const asio::any_io_executor& executor, Instant at,
                                         std::function<void()> fire) = 0;
};

// steady_clock and system_clock, alarms through asio's steady_timer.
class RealClock final : public Clock {
  public:
    Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const noexcept override { return std::chrono::system_clock::now(); }
    Alarm schedule(const asio::any_io_executor& executor, Instant at, std::function<void()> fire) override;
    std::unique_ptr<RearmableAlarm> rearmable(const asio::any_io_executor& executor,
                                              std::function<void()> fire) override;
};

// The one real clock of the process.
std::shared_ptr<Clock> real_clock();

// Time that moves only when told. Thread-safe: tests may advance it from their own thread while a runtime
// thread reads it.
class VirtualClock final : public Clock {
  public:
    // Starts at an arbitrary fixed instant (one hour after the steady epoch) and at 2026-01-01T00:00:00Z.
    VirtualClock();
    VirtualClock(Instant start, SystemTime system_start);
    ~VirtualClock() override;

    Instant now() const noexcept override;
    SystemTime system_now() const noexcept override;
    Alarm schedule(const asio::any_io_executor& executor, Instant at, std::function<void()> fire) override;

    // Moves time forward, firing every alarm due on the way in deadline order (alarms of equal deadline in
    // the order they were scheduled), with now() equal to each alarm's deadline while it fires. Alarms
    // scheduled by the callbacks are fired too when they fall inside the step. Never moves time back.
    void advance(Duration step);
    void advance_to(Instant target);
    // The earliest pending alarm, if any: lets a test driver step from alarm to alarm.
    std::optional<Instant> next_alarm() const;
    std::size_t pending_alarms() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The clock that timers on `executor` use. Installing replaces the clock for later timers only.
std::shared_ptr<Clock> clock_for(const asio::any_io_executor& executor);
void install_clock(asio::execution_context& context, std::shared_ptr<Clock> clock);

// `at` moved by `delay`, held at the ends of the range instead of wrapping: a limit such as Duration::max()
// then means "no limit" rather than an instant in the past.
Instant saturating_add(Instant at, Duration delay) noexcept;

// Microseconds from `origin` to `now`: 0 when `origin` lies in the future, saturating at the maximum.
std::uint64_t micros_since(Instant origin, Instant now) noexcept;
// Whole seconds since 1970 (0 before), and days since 1970 (0 before).
std::uint64_t unix_seconds(SystemTime time) noexcept;
std::uint32_t unix_days(SystemTime time) noexcept;

}  // namespace qm::rt
