/*
 * Builds the statistics text by appending to a string the caller owns, so repeated calls can reuse
 * its capacity. Values shown with a decimal are first rounded to an integer count of tenths and
 * then split into whole part and last digit, which keeps the output free of locale and
 * floating-point formatting. Times pass through one helper that also handles a missing value.
 */
#include "media/playback/tile_stats.hpp"

#include <cmath>
#include <utility>

namespace qm::media {

namespace {

constexpr const char* kDot = " \u00B7 ";
constexpr const char* kEnDash = "\u2013";

// Whole units and one decimal of `value` tenths.
void append_tenths(std::string& out, std::uint64_t tenths) {
    out += std::to_string(tenths / 10);
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
}

void append_time(std::string& out, const std::optional<std::uint32_t>& us) {
    if (!us) {
        out += kEnDash;
        return;
    }
    // A tenth of a millisecond is 100 µs, and adding 50 rounds at the half: 1,249 µs gives 1,299 /
    // 100 = 12, shown as "1.2". Widening first keeps the addition from wrapping near the 32-bit
    // maximum.
    append_tenths(out, (static_cast<std::uint64_t>(*us) + 50) / 100);
}

}  // namespace

const char* stats_codec_name(std::uint8_t codec) {
    switch (codec) {
        case 1:
            return "H.264";
        case 2:
            return "HEVC";
        case 3:
            return "AV1";
        default:
            return "video";
    }
}

void format_stats_text(const TileStats& s, std::string& out) {
    out.clear();
    out += stats_codec_name(s.codec);
    out += kDot;
    out += std::to_string(s.width);
    out += "\u00D7";
    out += std::to_string(s.height);
    out += kDot;
    // NaN must go before the clamp, because its comparisons are all false and it would reach
    // llround unchanged.
    float fps = std::isfinite(s.fps) ? s.fps : 0.0F;
    fps = fps < 0.0F ? 0.0F : (fps > 9999.0F ? 9999.0F : fps);
    append_tenths(out, static_cast<std::uint64_t>(std::llround(static_cast<double>(fps) * 10.0)));
    out += " fps";
    out += kDot;
    // 100,000 bit/s is a tenth of a megabit: 2,350,000 becomes 2,400,000 / 100,000 = 24, shown as
    // "2.4".
    append_tenths(out, (static_cast<std::uint64_t>(s.bitrate) + 50'000) / 100'000);
    out += " Mbps\nRTT ";
    append_time(out, s.rtt_us);
    out += " ms";
    out += kDot;
    out += s.direct ? "direct" : "relayed";
    out += "\nencode ";
    append_time(out, s.encode_us);
    // Encode is written ahead of this table because it opens the line and takes no leading dot;
    // the unit follows once, after the last entry.
    const std::pair<const char*, const std::optional<std::uint32_t>*> rest[] = {{"network ", &s.network_us},
                                                                                {"jitter ", &s.jitter_us},
                                                                                {"decode ", &s.decode_us},
                                                                                {"present ", &s.present_us}};
    for (const auto& [label, value] : rest) {
        out += kDot;
        out += label;
        append_time(out, *value);
    }
    out += " ms\nend-to-end ";
    append_time(out, s.end_to_end_us);
    out += " ms\nlost ";
    out += std::to_string(s.lost);
    out += kDot;
    out += "late ";
    out += std::to_string(s.late);
    out += kDot;
    out += "decode errors ";
    out += std::to_string(s.decode_errors);
}

}  // namespace qm::media
