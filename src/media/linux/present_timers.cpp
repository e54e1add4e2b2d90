/*
 * Puts one timerfd behind each StageTimer. Arming, in either mode, replaces the previous setting,
 * and an expiry makes the descriptor readable until `take` reads it. The results of setting the
 * timer are ignored, so a rejected setting is not reported.
 */
#include "media/linux/present_timers.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

namespace qm::media {

namespace {

timespec to_timespec(std::chrono::nanoseconds since_boot) {
    // An all-zero expiry would disarm the timer, so zero and negative times become 1 ns, which for
    // an absolute time is already past.
    if (since_boot.count() <= 0) since_boot = std::chrono::nanoseconds(1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
    // 2,500,000,000 ns splits into 2 s and 500,000,000 ns; the kernel wants the second part below
    // one second.
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((since_boot - seconds).count())};
}

}  // namespace

std::expected<StageTimer, MediaError> StageTimer::create() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return std::unexpected(MediaError::hresult("timerfd_create", hresult::from_os_error(errno)));
    return StageTimer(fd);
}

StageTimer::~StageTimer() {
    if (fd_ >= 0) ::close(fd_);
}

void StageTimer::arm(rt::Instant epoch, std::uint64_t stage_us) noexcept {
    // The steady clock is CLOCK_MONOTONIC here, so its epoch is the kernel's.
    constexpr auto kMaxUs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2000);
    // The cap comes before the cast and the conversion to nanoseconds. It equals half the signed
    // 64-bit range in nanoseconds, which leaves the other half for the epoch added next.
    const auto offset = std::chrono::microseconds(static_cast<std::int64_t>(std::min(stage_us, kMaxUs)));
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(epoch.time_since_epoch()) + offset;
    itimerspec setting{};
    setting.it_value = to_timespec(at);
    (void)timerfd_settime(fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void StageTimer::arm_periodic(std::uint64_t period_ns) noexcept {
    itimerspec setting{};
    setting.it_interval = to_timespec(std::chrono::nanoseconds(static_cast<std::int64_t>(period_ns)));
    // The first expiry comes one full period from now, not at once.
    setting.it_value = setting.it_interval;
    (void)timerfd_settime(fd_, 0, &setting, nullptr);
}

void StageTimer::cancel() noexcept {
    // A zero `it_value` is what disarms a timerfd.
    itimerspec setting{};
    (void)timerfd_settime(fd_, 0, &setting, nullptr);
}

std::uint64_t StageTimer::take() noexcept {
    std::uint64_t expirations = 0;
    // A read returns the 8-byte count and resets it; with nothing expired it fails at once, which
    // becomes 0.
    if (::read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return 0;
    return expirations;
}

std::uint64_t refresh_period_ns(double hertz) noexcept {
    // The finite check also catches NaN, for which `hertz < 1.0` would be false. The fallback
    // gives 16,666,667 ns.
    if (!std::isfinite(hertz) || hertz < 1.0) hertz = 60.0;
    return static_cast<std::uint64_t>(std::llround(1e9 / hertz));
}

}  // namespace qm::media
