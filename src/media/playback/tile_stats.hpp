#pragma once
// A tile's statistics as the viewer sends them, and the five lines of text the overlay's statistics panel
// shows for them. Pure.
//
// Guarantees:
// - Times are whole milliseconds and one decimal, rounded at the half (8,450 µs is "8.5"); a missing time is
//   an en dash. The bitrate is in Mbps with one decimal, rounded the same way.
// - The frame rate is shown within 0 to 9999 with one decimal; NaN and infinite rates show as 0.0.
// - No input makes the text wrong-shaped: it always has five lines and no final line break.

#include <cstdint>
#include <optional>
#include <string>

namespace qm::media {

struct TileStats {
    std::optional<std::uint32_t> rtt_us;
    std::optional<std::uint32_t> encode_us;
    std::optional<std::uint32_t> network_us;
    std::optional<std::uint32_t> jitter_us;
    std::optional<std::uint32_t> decode_us;
    std::optional<std::uint32_t> present_us;
    std::optional<std::uint32_t> end_to_end_us;
    std::uint64_t lost{0};
    std::uint64_t late{0};
    std::uint64_t decode_errors{0};
    float fps{0.0F};
    std::uint32_t bitrate{0};  // bits per second
    std::uint16_t width{0};
    std::uint16_t height{0};
    bool direct{false};
    std::uint8_t codec{0};  // 0 none, 1 H.264, 2 HEVC, 3 AV1

    friend bool operator==(const TileStats&, const TileStats&) = default;
};

// The codec's name in the panel: "H.264", "HEVC", "AV1", else "video".
[[nodiscard]] const char* stats_codec_name(std::uint8_t codec);

// Writes the panel's text into `out` (replacing what it held; its capacity is reused).
void format_stats_text(const TileStats& stats, std::string& out);

}  // namespace qm::media
