#pragma once
// The mixer's and the audio output's small rules, kept apart so that they are tested without a sound
// server: the clamps of the per-tile settings, the packet sizes accepted, the underruns a tile reports,
// the device period chosen, and the frames played across device re-opens. Pure.

#include <cstddef>
#include <cstdint>

namespace qm::media {

inline constexpr std::size_t kMaxAudioPacketBytes = 500;
inline constexpr std::uint32_t kMaxTileMinDelayUs = 500'000;
inline constexpr std::uint32_t kTargetPeriodFrames = 240;  // 5 ms at 48 kHz

// A volume as stored: at most 100 %.
[[nodiscard]] std::uint8_t clamp_volume_percent(std::uint8_t percent);
// A minimum delay as stored: at most 500,000 µs.
[[nodiscard]] std::uint32_t clamp_min_delay_us(std::uint32_t us);
// A frame's packet of 1 to 500 bytes, with a copy of the one before of at most 500 bytes.
[[nodiscard]] bool audio_packet_sizes_ok(std::size_t current_bytes, std::size_t previous_bytes);
// Underruns since a tile was added: 0 when the count at its adding is the larger.
[[nodiscard]] std::uint64_t underruns_since(std::uint64_t now_total, std::uint64_t at_add);

// The period of a device whose own format is float stereo 48 kHz, from its engine periods in frames: the
// first multiple of the fundamental period that reaches 240 frames (240 for a fundamental of 0, the largest
// value on overflow), brought within [minimum, max(minimum, maximum)].
[[nodiscard]] std::uint32_t shared_stream_period(std::uint32_t fundamental, std::uint32_t minimum,
                                                 std::uint32_t maximum);

// A period given in 100 ns units, in 48 kHz frames (truncated; 0 when negative or too large for 32 bits).
[[nodiscard]] std::uint32_t period_frames_from_100ns(std::int64_t period_100ns);

// Frames played since the mixer started: those before the device was opened plus the device's position
// (in ticks of `frequency` per second) in 48 kHz frames, saturating.
[[nodiscard]] std::uint64_t played_frames(std::uint64_t base_frames, std::uint64_t position,
                                          std::uint64_t frequency);

}  // namespace qm::media
