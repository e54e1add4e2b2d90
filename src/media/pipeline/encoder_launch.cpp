/*
 * Picks a bitrate range from a fixed table by tier and codec and returns its midpoint.
 */
#include "media/pipeline/encoder_launch.hpp"

namespace qm::media {

std::uint32_t start_bitrate_for(std::uint8_t tier, VideoCodec codec) noexcept {
    struct Range {
        std::uint32_t low, high;
    };
    // Rows: tier 0, 1, 2; columns: H.264, HEVC, AV1.
    static constexpr Range kTable[3][3] = {
        {{4'000'000, 6'000'000}, {3'500'000, 5'000'000}, {3'000'000, 4'000'000}},
        {{10'000'000, 15'000'000}, {6'000'000, 9'000'000}, {5'000'000, 8'000'000}},
        {{15'000'000, 20'000'000}, {10'000'000, 14'000'000}, {8'000'000, 12'000'000}},
    };
    // A tier above 2 or a codec value past the last column falls back to index 0, so no input
    // reads outside the table.
    const auto row = tier == 1 || tier == 2 ? tier : 0;
    const auto column = static_cast<std::size_t>(codec) < 3 ? static_cast<std::size_t>(codec) : 0;
    const auto& r = kTable[row][column];
    return r.low + (r.high - r.low) / 2;
}

}  // namespace qm::media
