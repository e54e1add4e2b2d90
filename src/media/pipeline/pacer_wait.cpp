/*
 * Waits on a timer, the stop event and optionally the frame event with a single ppoll. Each wait
 * arms the timer again, then tests the results in a fixed order, so a due timer is reported ahead
 * of a stop or a frame.
 */
#include "media/pipeline/pacer_wait.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace qm::media {

std::expected<std::unique_ptr<TimerfdWaiter>, MediaError> TimerfdWaiter::create(std::shared_ptr<StopSignal> stop,
                                                                                FrameEvent* frames) {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) {
        return std::unexpected(MediaError::hresult("CreateWaitableTimerExW", hresult::from_os_error(errno)));
    }
    return std::unique_ptr<TimerfdWaiter>(new TimerfdWaiter(timer, std::move(stop), frames));
}

TimerfdWaiter::~TimerfdWaiter() { ::close(timer_); }

PacerWake TimerfdWaiter::wait(std::uint64_t delay_us, bool frames) {
    // A zero time would disarm the timerfd instead of firing at once.
    if (delay_us == 0) delay_us = 1;
    itimerspec due{};
    // Split into seconds and nanoseconds: 1,250,000 us gives 1 s and 250,000,000 ns.
    due.it_value.tv_sec = static_cast<time_t>(delay_us / 1'000'000);
    due.it_value.tv_nsec = static_cast<long>(delay_us % 1'000'000) * 1000;
    (void)timerfd_settime(timer_, 0, &due, nullptr);  // a failure to arm leaves the 250 ms limit

    pollfd fds[3] = {{timer_, POLLIN, 0}, {stop_->event().fd(), POLLIN, 0}, {frames_ ? frames_->fd() : -1, POLLIN, 0}};
    const nfds_t count = frames && frames_ ? 3 : 2;
    const timespec limit{0, static_cast<long>(kPacerWaitLimitUs) * 1000};
    const int ready = ppoll(fds, count, &limit, nullptr);
    // An interrupting signal counts as a timeout, not as a failure.
    if (ready < 0) return errno == EINTR ? PacerWake::TimedOut : PacerWake::Failed;
    if (ready == 0) return PacerWake::TimedOut;
    if (fds[0].revents & POLLIN) {
        // Reading clears the expiry; otherwise the timer would stay readable.
        std::uint64_t expirations = 0;
        (void)::read(timer_, &expirations, sizeof expirations);
        return PacerWake::Timer;
    }
    // Left set, so later waits see the stop too.
    if (fds[1].revents & POLLIN) return PacerWake::Stop;
    if (count == 3 && (fds[2].revents & POLLIN)) {
        (void)frames_->try_consume();
        return PacerWake::Frame;
    }
    // Reached when only error flags came back.
    return PacerWake::Failed;
}

void TimerfdWaiter::pause_after_failure() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace qm::media
