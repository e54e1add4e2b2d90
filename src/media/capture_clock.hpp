#pragma once
// The capture clock: frame stamps mapped onto the pipeline clock.
//
// Every time that leaves a video pipeline is in microseconds since the pipeline's epoch (a monotonic
// instant the streamer chooses). Captured frames are stamped in 100 ns units on CLOCK_MONOTONIC (the
// "performance counter" here, frequency 10^9). A CaptureClock ties the two timelines together once per
// capture; a frame is never stamped before the epoch (0) nor in the future (now).

#include <cstdint>

#include "rt/clock.hpp"

namespace qm::media {

struct CaptureClock {
    std::int64_t qpc_us{0};     // the counter at the anchor instant, in microseconds
    std::uint64_t epoch_us{0};  // microseconds from the pipeline epoch to the same instant
    friend bool operator==(const CaptureClock&, const CaptureClock&) = default;
};

// Microseconds from `epoch` to `now`: 0 when `now` is earlier, the largest u64 on overflow.
std::uint64_t pipeline_time_at(rt::Instant epoch, rt::Instant now) noexcept;
std::uint64_t pipeline_time_now(rt::Instant epoch) noexcept;

// The anchor for a counter reading `counter` of `frequency` ticks a second taken `epoch_us` after the
// epoch: qpc_us = counter * 10^6 / frequency in 128 bits, held at the largest i64; 0 for a frequency <= 0.
CaptureClock capture_clock_from(std::int64_t counter, std::int64_t frequency, std::uint64_t epoch_us) noexcept;
// The anchor now: one reading of `clock` (CLOCK_MONOTONIC for the real one) serves as both the counter and
// the pipeline time.
CaptureClock capture_clock_anchor(rt::Instant epoch, const rt::Clock& clock) noexcept;

// The pipeline time of a frame stamped `stamp_100ns`, given the pipeline time `now_us`.
std::uint64_t capture_time_of(std::int64_t stamp_100ns, const CaptureClock& clock, std::uint64_t now_us) noexcept;

// CLOCK_MONOTONIC now, in 100 ns units: the stamp a frame grabbed now carries.
std::int64_t monotonic_stamp_100ns() noexcept;

}  // namespace qm::media
