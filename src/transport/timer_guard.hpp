#pragma once
// The timer-resolution guard: finer timers for the engine while the user streams or watches.
//
// Guarantees:
// - Holders are counted process-wide (saturating at the largest u32, never below 0); every take and release
//   runs under one process-wide mutex, so the first-holder and last-holder steps never interleave.
// - A take raises the timer resolution once per holder. Linux timers (hrtimers, timerfd) are already
//   fine-grained, so raising and lowering are counted calls that succeed unless a test platform fails them.
// - The first holder saves the calling thread's timer slack (PR_GET_TIMERSLACK) and sets it to 1 ns
//   (PR_SET_TIMERSLACK), which stands in for opting out of power throttling; the last release restores the
//   saved slack, or the system default when nothing could be read. Slack belongs to one thread: it is the
//   slack of the thread that took the guard first that changes, and only that thread's (media threads keep
//   theirs; the pacer's timerfd is not subject to slack anyway). A release on another thread restores that
//   first thread through /proc/<tid>/timerslack_ns (which needs CAP_SYS_NICE; without it the
//   release logs that the restore failed).
// - Nothing is fatal: a resolution that cannot be raised gives no guard and logs nothing; slack failures
//   and a failed lowering are logged as WARN with target "transport::timer" and change nothing else.
//
// The engine's runtime task is the one holder in the application; it takes and releases on its own thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::transport {

inline constexpr std::string_view kTimerLogTarget = "transport::timer";
inline constexpr std::string_view kOptOutFailedText =
    "power-throttling opt-out failed; timers may be throttled while minimized";
inline constexpr std::string_view kLowerResolutionFailedText = "timeEndPeriod(1) failed";
inline constexpr std::string_view kRestoreFailedText = "restoring the power-throttling state failed";

// The slack a thread had before the first holder changed it.
struct SavedTimerSlack {
    std::uint64_t slack_ns{0};
};

// The operating-system side of the guard, replaceable in tests. Every call runs under the guard's mutex.
class TimerPlatform {
  public:
    virtual ~TimerPlatform() = default;
    virtual bool raise_resolution() noexcept = 0;
    virtual bool lower_resolution() noexcept = 0;
    // Reads the calling thread's slack.
    virtual std::optional<SavedTimerSlack> read_slack() noexcept = 0;
    // Sets the calling thread's slack to 1 ns.
    virtual bool opt_out() noexcept = 0;
    // Puts `saved` back on thread `tid` (the system default when `saved` is empty).
    virtual bool restore(pid_t tid, const std::optional<SavedTimerSlack>& saved) noexcept = 0;
};

// prctl on the calling thread, /proc/<tid>/timerslack_ns for another thread of this process.
TimerPlatform& linux_timer_platform() noexcept;

// Puts a test platform in place for its lifetime (not thread-safe against concurrent takes).
class ScopedTimerPlatform {
  public:
    explicit ScopedTimerPlatform(TimerPlatform& platform) noexcept;
    ~ScopedTimerPlatform();
    ScopedTimerPlatform(const ScopedTimerPlatform&) = delete;
    ScopedTimerPlatform& operator=(const ScopedTimerPlatform&) = delete;

  private:
    TimerPlatform* previous_;
};

// Take: returns whether the calling holder now holds the guard.
bool timer_resolution_guard() noexcept;
// Release one holder. Meant for a holder that holds the guard; with no holder it still lowers the resolution
// once and restores the slack.
void drop_timer_resolution_guard() noexcept;
// The number of holders now (for diagnostics and tests).
std::uint32_t timer_resolution_holders() noexcept;

// The same take and release as a move-only RAII value: dropping it releases.
class TimerResolutionGuard {
  public:
    // Empty when the resolution cannot be raised.
    [[nodiscard]] static std::optional<TimerResolutionGuard> acquire() noexcept;

    TimerResolutionGuard(TimerResolutionGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
    TimerResolutionGuard& operator=(TimerResolutionGuard&& other) noexcept;
    TimerResolutionGuard(const TimerResolutionGuard&) = delete;
    TimerResolutionGuard& operator=(const TimerResolutionGuard&) = delete;
    ~TimerResolutionGuard() { release(); }

    // Releases now; later calls and the destructor do nothing.
    void release() noexcept;

  private:
    TimerResolutionGuard() = default;
    bool held_{true};
};

}  // namespace qm::transport
