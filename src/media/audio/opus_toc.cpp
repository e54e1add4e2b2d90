/*
 * Computes a packet's duration as frame count times frame duration, reading at most its first two
 * bytes.
 */
#include "media/audio/opus_toc.hpp"

namespace qm::media {

namespace {
// Frame duration of a configuration (the top five bits of the TOC byte), in microseconds.
std::uint32_t frame_duration_us(unsigned config) noexcept {
    if (config < 12) {
        static constexpr std::uint32_t silk[] = {10'000, 20'000, 40'000, 60'000};
        return silk[config & 3];
    }
    // Configurations 12 to 15 know just two durations, chosen by the lowest bit.
    if (config < 16) return (config & 1) != 0 ? 20'000 : 10'000;
    static constexpr std::uint32_t celt[] = {2'500, 5'000, 10'000, 20'000};
    return celt[config & 3];
}
}  // namespace

std::optional<std::uint32_t> opus_packet_duration_us(std::span<const std::uint8_t> packet) noexcept {
    if (packet.empty()) return std::nullopt;
    unsigned toc = packet[0];
    unsigned frames = 0;
    switch (toc & 3) {
        case 0: frames = 1; break;
        case 1:
        case 2: frames = 2; break;
        default:
            if (packet.size() < 2) return std::nullopt;
            // The low six bits hold the count; a count of 0 gives a duration of 0, not an empty
            // result.
            frames = packet[1] & 0x3F;
            break;
    }
    // A first byte of 0xF0 means configuration 30 and one frame: 10,000.
    return frames * frame_duration_us(toc >> 3);
}

}  // namespace qm::media
