#pragma once
// The arithmetic that paces one frame's shards into the QUIC layer's datagram send buffer (1,048,576 bytes):
// bursts that never put more than a budget of 10 ms at the link's pacing rate into the buffer beyond what it
// already holds, and after each burst a pause as long as that rate needs to drain what the buffer holds
// beyond a third of the budget. Pure functions of their arguments; the sender reads the clock and the buffer.
//
// Guarantees:
// - The budget is pacing rate / 800 bytes, kept between 40,960 and 131,072 (a rate of 0 gets 40,960).
// - A burst may add budget − held bytes, never less than 0.
// - The pause after a burst: none (a yield) when the buffer holds at most a third of the budget and the burst
//   sent something; 1 ms when it sent nothing; otherwise the excess's drain time at the rate, at most 40 ms
//   (10 ms without a rate). The sender still ends every pause at the frame's deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::transport::fec {

inline constexpr std::size_t kDatagramSendBuffer = 1'048'576;
inline constexpr std::size_t kMinBurstBytes = 40'960;
inline constexpr std::size_t kMaxBurstBytes = 131'072;
inline constexpr std::chrono::microseconds kMaxPacingPause{40'000};
inline constexpr std::chrono::microseconds kPacingPauseWithoutRate{10'000};
inline constexpr std::chrono::microseconds kIdlePacingPause{1'000};

// Bytes a burst may start from: 10 ms at `pacing_rate` bits per second, within the bounds above.
std::size_t burst_budget(std::uint32_t pacing_rate) noexcept;

// Bytes the send buffer holds, from the free space the connection reports (more free space than the buffer
// holds in all counts as an empty buffer).
std::size_t send_buffer_held(std::size_t free_space) noexcept;

// Bytes the next burst may add: budget − held, at least 0.
std::size_t burst_allowance(std::size_t budget, std::size_t held) noexcept;

struct PacingPause {
    bool yield_only{false};  // give the other tasks a turn, and go on at once
    std::chrono::microseconds sleep{0};
    friend bool operator==(const PacingPause&, const PacingPause&) = default;
};

// The pause after a burst, from what the buffer holds once the burst is in.
PacingPause pause_after_burst(std::size_t budget, std::size_t held, bool sent_any, std::uint32_t pacing_rate) noexcept;

}  // namespace qm::transport::fec
