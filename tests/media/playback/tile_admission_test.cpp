/*
 * Runs a table of tile specs through check_new_tile and pins which ones are admitted and which
 * error text the refused ones carry. A row starts from a fresh 1080p60 H.264 spec, lets its
 * function change that, and passes the stage's state as plain numbers: the tiles present, their
 * summed pixel rate and the next id. No stage is built, so no row depends on the one before it.
 * Where a row breaks more than one rule, the expected text also fixes which check comes first.
 */
#include "media/playback/tile_admission.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qm::media {
namespace {

// A spec that is admitted on an empty stage, so a refusal comes from the row's change or its stage
// numbers.
TileSpec admission_stream_1080p60() {
    TileSpec stream;
    stream.name = "Alice";
    stream.width = 1920;
    stream.height = 1080;
    stream.fps = 60;
    stream.codec = VideoCodec::H264;
    stream.profile_idc = 100;
    stream.level_idc = 42;
    return stream;
}

TEST(TileAdmissionTest, AddTileRows) {
    constexpr const char* kOk = nullptr;
    constexpr const char* kDims = "bad tile dimensions or frame rate";
    constexpr const char* kFormat = "stream format has no bitstream checker";
    constexpr const char* kBudget = "stage pixel rate over budget";
    // 124,416,000 pixels a second. Three such tiles plus the new one make 497,664,000, so a sum
    // equal to the budget must pass.
    const std::uint64_t one_1080p60 = 1920ULL * 1080 * 60;
    struct Row {
        const char* what;
        void (*change)(TileSpec&);
        std::size_t tiles;
        std::uint64_t present_rate;
        std::uint32_t next_id;
        const char* error;
    };
    // The saturating row guards against wrap-around: the largest 64-bit value plus 124,416,000
    // would wrap to 124,415,999, which looks well within budget.
    const std::vector<Row> rows{
        {"plain", [](TileSpec&) {}, 0, 0, 1, kOk},
        {"15 tiles there", [](TileSpec&) {}, 15, 0, 16, kOk},
        {"16 tiles there, checked first", [](TileSpec& s) { s.fps = 0; }, 16, 0, 17, "too many tiles"},
        {"fps 0", [](TileSpec& s) { s.fps = 0; }, 0, 0, 1, kDims},
        {"fps 121", [](TileSpec& s) { s.fps = 121; }, 0, 0, 1, kDims},
        {"fps 1", [](TileSpec& s) { s.fps = 1; }, 0, 0, 1, kOk},
        {"fps 120", [](TileSpec& s) { s.fps = 120; }, 0, 0, 1, kOk},
        {"width 0", [](TileSpec& s) { s.width = 0; }, 0, 0, 1, kDims},
        {"width 8", [](TileSpec& s) { s.width = 8; }, 0, 0, 1, kFormat},
        {"width 16", [](TileSpec& s) { s.width = 16; }, 0, 0, 1, kOk},
        {"width 4096", [](TileSpec& s) { s.width = 4096; }, 0, 0, 1, kOk},
        {"width 4097", [](TileSpec& s) { s.width = 4097; }, 0, 0, 1, kFormat},
        {"height 4097", [](TileSpec& s) { s.height = 4097; }, 0, 0, 1, kFormat},
        {"profile 88", [](TileSpec& s) { s.profile_idc = 88; }, 0, 0, 1, kFormat},
        {"profile 66", [](TileSpec& s) { s.profile_idc = 66; }, 0, 0, 1, kOk},
        {"level 53", [](TileSpec& s) { s.level_idc = 53; }, 0, 0, 1, kFormat},
        {"level 9", [](TileSpec& s) { s.level_idc = 9; }, 0, 0, 1, kOk},
        {"level 62", [](TileSpec& s) { s.level_idc = 62; }, 0, 0, 1, kOk},
        {"HEVC", [](TileSpec& s) { s.codec = VideoCodec::Hevc; }, 0, 0, 1, kFormat},
        {"AV1", [](TileSpec& s) { s.codec = VideoCodec::Av1; }, 0, 0, 1, kFormat},
        // 3840 × 2160 × 60 exactly fits; one pixel a second more does not.
        {"four 1080p60 make 2160p60", [](TileSpec&) {}, 3, 3 * one_1080p60, 4, kOk},
        {"a fifth is over", [](TileSpec&) {}, 4, 4 * one_1080p60, 5, kBudget},
        {"2160p60 alone",
         [](TileSpec& s) {
             s.width = 3840;
             s.height = 2160;
         },
         0, 0, 1, kOk},
        {"2160p61",
         [](TileSpec& s) {
             // Both sides stay within 4096 and 61 is a valid frame rate, so the budget check is
             // the one that refuses: 3840 × 2160 × 61 is 505,958,400.
             s.width = 3840;
             s.height = 2160;
             s.fps = 61;
         },
         0, 0, 1, kBudget},
        {"saturating sum", [](TileSpec&) {}, 1, std::numeric_limits<std::uint64_t>::max(), 2, kBudget},
        {"ids exhausted", [](TileSpec&) {}, 0, 0, 0xFFFFFFFFU, "tile ids exhausted"},
        {"last id handed out", [](TileSpec&) {}, 0, 0, 0xFFFFFFFEU, kOk},
    };
    for (const auto& row : rows) {
        TileSpec stream = admission_stream_1080p60();
        row.change(stream);
        const auto result = check_new_tile(stream, row.tiles, row.present_rate, row.next_id);
        if (row.error == nullptr) {
            EXPECT_TRUE(result) << row.what << ": " << (result ? "" : result.error().text);
        } else {
            // The error is read next and exists only on a refusal, so a wrong admission has to end
            // the test here.
            ASSERT_FALSE(result) << row.what;
            EXPECT_EQ(result.error().kind, MediaErrorKind::InvalidConfig) << row.what;
            EXPECT_EQ(std::string(result.error().text), row.error) << row.what;
        }
    }
}

}  // namespace
}  // namespace qm::media
