#pragma once
// Reading the table-of-contents byte of an Opus packet (RFC 6716, section 3.1): how much sound it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::media {

// The total duration of the packet in microseconds (2.5 ms frames give 2500), or nothing when the packet is
// empty or its frame count cannot be read (a code-3 packet of one byte).
std::optional<std::uint32_t> opus_packet_duration_us(std::span<const std::uint8_t> packet) noexcept;

}  // namespace qm::media
