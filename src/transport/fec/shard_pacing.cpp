/*
 * Works out how many bytes a burst may add to the send buffer and how long to wait afterwards. The
 * budget and the bytes held give the allowance; with the held bytes read again, they give the
 * pause.
 */
#include "transport/fec/shard_pacing.hpp"

#include <algorithm>

namespace qm::transport::fec {

std::size_t burst_budget(std::uint32_t pacing_rate) noexcept {
    return std::clamp<std::size_t>(pacing_rate / 800, kMinBurstBytes, kMaxBurstBytes);
}

std::size_t send_buffer_held(std::size_t free_space) noexcept {
    return free_space >= kDatagramSendBuffer ? 0 : kDatagramSendBuffer - free_space;
}

std::size_t burst_allowance(std::size_t budget, std::size_t held) noexcept {
    return held >= budget ? 0 : budget - held;
}

PacingPause pause_after_burst(std::size_t budget, std::size_t held, bool sent_any, std::uint32_t pacing_rate) noexcept {
    const std::size_t third = budget / 3;
    // A budget of 60,000 with 35,000 held leaves 15,000 bytes of backlog; at 48,000,000 bits per
    // second they drain in 2,500 µs.
    const std::size_t backlog = held > third ? held - third : 0;
    if (backlog == 0) return sent_any ? PacingPause{true, {}} : PacingPause{false, kIdlePacingPause};
    // Keeps a zero rate out of the division below.
    if (pacing_rate == 0) return PacingPause{false, kPacingPauseWithoutRate};
    // Bits over bits per second, in microseconds: at most 2^20 × 8 × 10^6, far inside 64 bits.
    const std::uint64_t drain_us = std::uint64_t{backlog} * 8'000'000 / pacing_rate;
    const auto sleep = std::min<std::uint64_t>(drain_us, static_cast<std::uint64_t>(kMaxPacingPause.count()));
    return PacingPause{false, std::chrono::microseconds(static_cast<std::int64_t>(sleep))};
}

}  // namespace qm::transport::fec
