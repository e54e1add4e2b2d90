/*
 * Checks the text that format_stats_text makes from a TileStats: five lines, split by four line
 * breaks, with none at the end. Times come in microseconds and are shown in milliseconds with one
 * decimal, and a time that is not set becomes an en dash. The tests start from one plausible set
 * of numbers and change a few fields, so a failure points at the field that was changed.
 */
#include "media/playback/tile_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace qm::media {
namespace {

// The present time of 8,449 µs must show as 8.4 ms: rounding first to 8.45 and then to one decimal
// would give 8.5.
TileStats example_tile_stats() {
    TileStats s;
    s.rtt_us = 23'400;
    s.encode_us = 3'100;
    s.network_us = 11'700;
    s.jitter_us = 1'200;
    s.decode_us = 2'000;
    s.present_us = 8'449;
    s.end_to_end_us = 41'000;
    s.lost = 0;
    s.late = 2;
    s.decode_errors = 0;
    s.fps = 59.94F;
    s.bitrate = 12'345'678;
    s.width = 1920;
    s.height = 1080;
    s.direct = true;
    s.codec = 1;
    return s;
}

TEST(TileStatsTest, FiveLinesAsThePanelShowsThem) {
    // The string starts filled to show that the formatter replaces its content and does not
    // append.
    std::string text = "left over";
    format_stats_text(example_tile_stats(), text);
    EXPECT_EQ(text,
              "H.264 \u00B7 1920\u00D71080 \u00B7 59.9 fps \u00B7 12.3 Mbps\n"
              "RTT 23.4 ms \u00B7 direct\n"
              "encode 3.1 \u00B7 network 11.7 \u00B7 jitter 1.2 \u00B7 decode 2.0 \u00B7 present 8.4 ms\n"
              "end-to-end 41.0 ms\n"
              "lost 0 \u00B7 late 2 \u00B7 decode errors 0");
}

TEST(TileStatsTest, NumbersAtTheirEdges) {
    struct Row {
        const char* what;
        void (*change)(TileStats&);
        // A null line is not compared, so a row names just the line its change affects.
        const char* line1;
        const char* line2;
    };
    // The largest time is 4,294,967,295 µs, or 4294967.3 ms when rounded. Adding a rounding half
    // of 50 in 32 bits would wrap and show 0.0. An unset time and a time of zero also differ: a
    // dash against 0.0.
    const std::vector<Row> rows{
        {"nothing yet", [](TileStats& s) { s = TileStats{}; },
         "video \u00B7 0\u00D70 \u00B7 0.0 fps \u00B7 0.0 Mbps", "RTT \u2013 ms \u00B7 relayed"},
        {"rounded at the half", [](TileStats& s) { s.rtt_us = 8'450; }, nullptr, "RTT 8.5 ms \u00B7 direct"},
        {"just under the half", [](TileStats& s) { s.rtt_us = 8'449; }, nullptr, "RTT 8.4 ms \u00B7 direct"},
        {"zero", [](TileStats& s) { s.rtt_us = 0; }, nullptr, "RTT 0.0 ms \u00B7 direct"},
        {"largest time", [](TileStats& s) { s.rtt_us = std::numeric_limits<std::uint32_t>::max(); }, nullptr,
         "RTT 4294967.3 ms \u00B7 direct"},
        {"NaN fps, largest bitrate",
         [](TileStats& s) {
             // NaN fails ordered comparisons, so a plain clamp may let it through; the expected
             // text is 0.0.
             s.fps = std::numeric_limits<float>::quiet_NaN();
             s.bitrate = std::numeric_limits<std::uint32_t>::max();
             s.codec = 3;
         },
         "AV1 \u00B7 1920\u00D71080 \u00B7 0.0 fps \u00B7 4295.0 Mbps", nullptr},
        {"infinite and negative fps",
         [](TileStats& s) {
             // Infinity shows as 0.0, unlike a huge finite rate, which is clamped to 9999.0.
             s.fps = std::numeric_limits<float>::infinity();
             s.codec = 2;
         },
         "HEVC \u00B7 1920\u00D71080 \u00B7 0.0 fps \u00B7 12.3 Mbps", nullptr},
        {"fps clamped",
         [](TileStats& s) {
             s.fps = 1e9F;
             // A codec number without a name shows as "video", as the default value does.
             s.codec = 99;
         },
         "video \u00B7 1920\u00D71080 \u00B7 9999.0 fps \u00B7 12.3 Mbps", nullptr},
        {"below zero fps", [](TileStats& s) { s.fps = -3.0F; },
         "H.264 \u00B7 1920\u00D71080 \u00B7 0.0 fps \u00B7 12.3 Mbps", nullptr},
    };
    for (const auto& row : rows) {
        TileStats s = example_tile_stats();
        row.change(s);
        std::string text;
        format_stats_text(s, text);
        const auto first_break = text.find('\n');
        const auto second_break = text.find('\n', first_break + 1);
        if (row.line1) {
            EXPECT_EQ(text.substr(0, first_break), row.line1) << row.what;
        }
        if (row.line2) {
            // The length leaves out both breaks: with breaks at 40 and 60, the line is the 19
            // characters from 41 to 59.
            EXPECT_EQ(text.substr(first_break + 1, second_break - first_break - 1), row.line2) << row.what;
        }
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << row.what;
        EXPECT_NE(text.back(), '\n') << row.what;
    }
}

// Dashes must not disturb the units: encode has none of its own, while present closes its line and
// keeps the "ms". The second search spans the line break, so it also checks that the end-to-end
// line follows directly.
TEST(TileStatsTest, MissingTimesAreEnDashes) {
    TileStats s = example_tile_stats();
    s.encode_us.reset();
    s.present_us.reset();
    s.end_to_end_us.reset();
    std::string text;
    format_stats_text(s, text);
    EXPECT_NE(text.find("encode \u2013 \u00B7 network 11.7"), std::string::npos) << text;
    EXPECT_NE(text.find("present \u2013 ms\nend-to-end \u2013 ms\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::media
