#pragma once
// The presenter's two clocks on timerfd (CLOCK_MONOTONIC): the wake-up timer, armed for an absolute stage
// time so that a late wake-up never drifts the deadline, and the refresh ticker that stands in for the
// display's vertical blank in smooth mode (the monitor's refresh rate, 60 Hz where the server reports none).
//
// Guarantees:
// - Both descriptors are non-blocking and close-on-exec; `take` reads what expired without waiting.
// - `arm` with a stage time already past fires at once; a saturated time arms the furthest the kernel takes.
//
// Errors (`MediaError`): Hresult "timerfd_create" with the errno as a status code.

#include <cstdint>
#include <expected>

#include "media/error.hpp"
#include "rt/clock.hpp"

namespace qm::media {

class StageTimer {
  public:
    static std::expected<StageTimer, MediaError> create();
    StageTimer(StageTimer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StageTimer& operator=(StageTimer&&) = delete;
    ~StageTimer();

    // Fires once at `epoch` + `stage_us`.
    void arm(rt::Instant epoch, std::uint64_t stage_us) noexcept;
    // Fires every `period_ns` from now on.
    void arm_periodic(std::uint64_t period_ns) noexcept;
    void cancel() noexcept;
    // The expirations since the last call (0 when none).
    std::uint64_t take() noexcept;
    int fd() const noexcept { return fd_; }

  private:
    explicit StageTimer(int fd) : fd_(fd) {}
    int fd_;
};

// The refresh period for a rate in hertz: 1/60 s when the rate is unknown, zero or below 1 Hz.
[[nodiscard]] std::uint64_t refresh_period_ns(double hertz) noexcept;

}  // namespace qm::media
