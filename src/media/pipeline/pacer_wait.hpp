#pragma once
// How the pacer loop sleeps: until its wake time, the stop event, or (when asked) the capture's
// frame-ready event, whichever comes first, and never longer than 250 ms.
//
// The real waiter arms a timerfd on CLOCK_MONOTONIC (high resolution, not subject to timer slack) with the
// time left, then polls the timer, the stop event and the frame event together; the lowest ready index
// wins, as in a multi-object wait, and only the event that won is consumed. A test waiter moves a virtual
// clock instead of sleeping.

#include <cstdint>
#include <expected>
#include <memory>

#include "media/capture_event.hpp"
#include "media/error.hpp"
#include "media/pipeline/records.hpp"

namespace qm::media {

inline constexpr std::uint64_t kPacerWaitLimitUs = 250'000;

enum class PacerWake : std::uint8_t { Timer, Stop, Frame, TimedOut, Failed };

class PacerWaiter {
  public:
    virtual ~PacerWaiter() = default;
    // Sleeps `delay_us` (at most 250 ms) unless the stop event, or with `frames` the frame event, comes
    // first.
    virtual PacerWake wait(std::uint64_t delay_us, bool frames) = 0;
    // After a failed wait: 1 ms.
    virtual void pause_after_failure() = 0;
};

class TimerfdWaiter final : public PacerWaiter {
  public:
    // Errors: Hresult "CreateWaitableTimerExW" with the system error as a 0x8007xxxx code.
    // `frames` must outlive the waiter (it is the capture's).
    static std::expected<std::unique_ptr<TimerfdWaiter>, MediaError> create(std::shared_ptr<StopSignal> stop,
                                                                            FrameEvent* frames);
    ~TimerfdWaiter() override;
    PacerWake wait(std::uint64_t delay_us, bool frames) override;
    void pause_after_failure() override;

  private:
    TimerfdWaiter(int timer, std::shared_ptr<StopSignal> stop, FrameEvent* frames)
        : timer_(timer), stop_(std::move(stop)), frames_(frames) {}
    int timer_;
    std::shared_ptr<StopSignal> stop_;
    FrameEvent* frames_;
};

}  // namespace qm::media
