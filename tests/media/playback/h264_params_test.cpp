// The parameter-set parsers: the SPS limits and formats that pass or are refused, the PPS and SEI rules,
// and the level table.

#include <gtest/gtest.h>

#include "media/playback/h264_params.hpp"
#include "media/playback/rbsp_reader.hpp"
#include "media/playback/support/h264_writer.hpp"

namespace qm::media {
namespace {

using testing::build_pps;
using testing::build_sps;
using testing::Bytes;
using testing::PpsFields;
using testing::SpsFields;

// The limits are positional: width and height share one integer type and so do profile and level,
// so a swapped pair would still compile. The rest of the store keeps its defaults, so a test
// begins without committed parameter sets unless it copies some in.
ParameterSetStore store_for(std::uint16_t width, std::uint16_t height, std::uint8_t profile,
                            std::uint8_t level) {
    ParameterSetStore store;
    store.limits = StreamLimits{kMaxAccessUnitBytes, width, height, profile, level};
    return store;
}

// The staging object is new on each call. Table cases can therefore all use the same SPS id
// without tripping the rule against repeating an id within one access unit.
CheckResult sps_result(const SpsFields& fields, const ParameterSetStore& store) {
    auto staging = std::make_unique<ParameterSetStaging>();
    return parse_sps(build_sps(fields), store, *staging);
}

// An SPS padded with offset_for_ref_frame codes to exactly `length` bytes.
Bytes sps_of_length(std::size_t length) {
    // A large offset takes many bits and a zero offset takes a single one, so the outer loop makes
    // coarse steps and the inner loop fine ones. Their total stays within 255, the most entries an
    // SPS can hold in this cycle. Each attempt is built in full and measured.
    for (unsigned big = 0; big < 200; ++big) {
        for (unsigned small = 0; big + small <= 255; ++small) {
            SpsFields f;
            f.poc_type = 1;
            f.poc_cycle_offsets.assign(big, 0x55555555u);
            f.poc_cycle_offsets.insert(f.poc_cycle_offsets.end(), small, 0);
            Bytes sps = build_sps(f);
            if (sps.size() == length) return sps;
            // More zeros can only make the SPS longer, so once it passes the target the search
            // goes on with the next number of large codes.
            if (sps.size() > length) break;
        }
    }
    // An empty result means that no combination had the wanted length; the caller has to check the
    // size before using it.
    return {};
}

TEST(RbspReaderTest, ExpGolombCodesAndEmulationPrevention) {
    // 1 | 010 | 011 | 00100 | 0...: ue 0, 1, 2, 3; then 00 00 03 01: the 0x03 is skipped.
    const Bytes bytes{0b10100110, 0b01000000, 0x00, 0x00, 0x03, 0x01};
    RbspReader reader(bytes);
    EXPECT_EQ(reader.read_ue(), 0u);
    EXPECT_EQ(reader.read_ue(), 1u);
    EXPECT_EQ(reader.read_ue(), 2u);
    EXPECT_EQ(reader.read_ue(), 3u);
    // The four codes take 1 + 3 + 3 + 5 = 12 bits. That leaves four bits of the second byte, then
    // the two zero bytes; the dropped 0x03 is not counted in the skip.
    reader.skip_bits(4 + 16);
    EXPECT_EQ(reader.read_bits(8), 0x01u);
    EXPECT_FALSE(reader.failed());
    // The input is used up here. Running out during a plain bit read is reported with the same
    // exp-golomb text, and the SEI cases below rely on that too.
    reader.read_bits(1);
    EXPECT_EQ(reader.error(), CheckReason::truncated("exp-golomb code"));

    // 32 leading zeros is a code longer than 31 zeros, even with its 1 and suffix present.
    const Bytes zeros{0, 0, 0, 0, 0x80, 0, 0, 0, 0};
    RbspReader long_code(zeros);
    long_code.read_ue();
    EXPECT_EQ(long_code.error(), CheckReason::bad_value("exp-golomb code"));
    const Bytes longest{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};  // 31 zeros: 2^31 - 1 + (2^31 - 1)
    RbspReader at_limit(longest);
    // This is the largest value a code with 31 leading zeros can carry, and it still fits in 32
    // bits. One bit of the last byte stays unread.
    EXPECT_EQ(at_limit.read_ue(), 0xFFFF'FFFEu);
    EXPECT_FALSE(at_limit.failed());

    const Bytes se{0b00110000};  // ue 5 → se +3
    RbspReader signed_reader(se);
    // The decoded +3 lies outside -2..2, so the call returns 0 and records an error under the name
    // it was given. A caller has to look at the error, since 0 is also a valid value.
    EXPECT_EQ(signed_reader.read_se_in(-2, 2, "field"), 0);
    EXPECT_EQ(signed_reader.error(), CheckReason::bad_value("field"));
}

TEST(RbspReaderTest, TrailingBits) {
    const Bytes good{0b11000000};
    RbspReader a(good);
    a.read_flag();
    // After the flag only 1000000 is left: the stop bit and its zero padding, so no payload
    // remains.
    EXPECT_FALSE(a.more_rbsp_data());
    EXPECT_TRUE(a.at_rbsp_trailing_bits());
    // The last set bit of the data is the stop bit. With 0x80 appended, the second 1 of the first
    // byte becomes payload, and the reader is no longer at the trailing bits.
    const Bytes extra{0b11000000, 0x80};
    RbspReader b(extra);
    b.read_flag();
    EXPECT_TRUE(b.more_rbsp_data());
    EXPECT_FALSE(b.at_rbsp_trailing_bits());
}

struct SpsCase {
    const char* name;
    SpsFields fields;
    std::optional<CheckReason> expected;  // nothing: parsed
};

// Starts from the default fields and applies one change, so each case spells out only what differs
// from an SPS that parses.
SpsFields with(auto change) {
    SpsFields f;
    change(f);
    return f;
}

TEST(ParseSpsTest, FieldsFormatsAndLimits) {
    const std::vector<SpsCase> cases = {
        {"default 720p High", {}, std::nullopt},
        {"width 8192 fails the format size", with([](SpsFields& f) { f.width_mbs_minus1 = 511; }),
         CheckReason::picture_larger_than_format(8192, 720)},
        {"width field above 511", with([](SpsFields& f) { f.width_mbs_minus1 = 512; }),
         CheckReason::bad_value("pic_width_in_mbs_minus1")},
        {"constrained baseline in High", with([](SpsFields& f) {
             // In 0xC0 the second constraint bit, 0x40, is set as well. It marks the stream as
             // constrained baseline, which a High format accepts although the profile numbers
             // differ.
             f.profile_idc = 66;
             f.constraint_flags = 0xC0;
         }),
         std::nullopt},
        {"plain baseline in High", with([](SpsFields& f) {
             // Without the 0x40 bit the same profile number 66 is refused, so the decision rests
             // on the constraint flag and not on 66 being below 100.
             f.profile_idc = 66;
             f.constraint_flags = 0x80;
         }),
         CheckReason::profile_mismatch(100, 66)},
        {"High 4:4:4 profile", with([](SpsFields& f) {
             // Both the profile and the chroma format are outside what the store allows; the
             // expected reason fixes that the profile is the one reported.
             f.profile_idc = 244;
             f.chroma_format_idc = 3;
         }),
         CheckReason::profile_mismatch(100, 244)},
        {"4:2:2 in High", with([](SpsFields& f) { f.chroma_format_idc = 2; }),
         CheckReason::unsupported_format("chroma format other than 4:2:0")},
        {"10 bits in High", with([](SpsFields& f) { f.bit_depth_luma_minus8 = 2; }),
         CheckReason::unsupported_format("bit depth other than 8")},
        {"bit depth field above 6", with([](SpsFields& f) { f.bit_depth_chroma_minus8 = 7; }),
         CheckReason::bad_value("bit_depth_chroma_minus8")},
        {"interlaced", with([](SpsFields& f) {
             // When frame_mbs_only is false, a map unit covers two macroblock rows: 23 units give
             // 46 rows, or 736 coded lines. The reason expected is the interlacing, not the
             // height.
             f.frame_mbs_only = false;
             f.height_map_units_minus1 = 22;
         }),
         CheckReason::unsupported_format("interlaced")},
        {"level above the format", with([](SpsFields& f) { f.level_idc = 32; }),
         CheckReason::level_above_format(31, 32)},
        {"level 31 at 720p with 5 refs", with([](SpsFields& f) { f.max_num_ref_frames = 5; }), std::nullopt},
        {"level 31 at 720p with 6 refs", with([](SpsFields& f) { f.max_num_ref_frames = 6; }),
         CheckReason::stream_violation("DPB above the level limit")},
        {"level 30 at 720p", with([](SpsFields& f) { f.level_idc = 30; }),
         CheckReason::stream_violation("frame size above the level limit")},
        {"level not in the table", with([](SpsFields& f) { f.level_idc = 14; }),
         CheckReason::bad_value("level_idc")},
        {"scaling lists are read", with([](SpsFields& f) { f.scaling_matrix = true; }), std::nullopt},
        {"too small", with([](SpsFields& f) {
             // One macroblock is 16 pixels wide and a horizontal crop unit is two pixels in 4:2:0,
             // so cropping one unit on the right leaves 14.
             f.width_mbs_minus1 = 0;
             f.crop = {{0, 1, 0, 0}};
         }),
         CheckReason::unsupported_format("picture smaller than 16x16")},
        {"cropped to nothing", with([](SpsFields& f) {
             // Four units on each side remove 2 × (4 + 4) = 16 pixels, the whole width. An empty
             // picture counts as a bad cropping value, not as a picture that is too small.
             f.width_mbs_minus1 = 0;
             f.crop = {{4, 4, 0, 0}};
         }),
         CheckReason::bad_value("frame_cropping")},
        {"crop overflow", with([](SpsFields& f) {
             // The two offsets add up to 0x17FFFFFEF, more than 32 bits hold. Cut to 32 bits and
             // doubled, they would act as -34 and turn a width of 1280 into 1314, so the sum must
             // not wrap before it is compared with the width.
             f.crop = {{0xFFFFFFF0u, 0x7FFFFFFFu, 0, 0}};
         }),
         CheckReason::bad_value("frame_cropping")},
        {"full range", with([](SpsFields& f) {
             f.vui = true;
             f.full_range = true;
         }),
         CheckReason::colour_not_bt709()},
        {"bt470bg matrix", with([](SpsFields& f) {
             // Primaries and transfer are the BT.709 values here; the third number, the matrix, is
             // enough for a refusal.
             f.vui = true;
             f.colour = {{1, 1, 5}};
         }),
         CheckReason::colour_not_bt709()},
        {"bt709 described", with([](SpsFields& f) {
             f.vui = true;
             f.colour = {{1, 1, 1}};
         }),
         std::nullopt},
        {"HRD and bitstream restriction", with([](SpsFields& f) {
             // A buffering value of 3 is accepted here, while 2 in the next case falls below the
             // default number of reference frames.
             f.vui = true;
             f.nal_hrd = true;
             f.max_dec_frame_buffering = 3;
         }),
         std::nullopt},
        {"max_dec_frame_buffering below the refs", with([](SpsFields& f) {
             f.vui = true;
             f.max_dec_frame_buffering = 2;
         }),
         CheckReason::bad_value("max_dec_frame_buffering")},
        {"poc type 3", with([](SpsFields& f) { f.poc_type = 3; }),
         CheckReason::bad_value("pic_order_cnt_type")},
        {"refs above 16", with([](SpsFields& f) { f.max_num_ref_frames = 17; }),
         CheckReason::bad_value("max_num_ref_frames")},
        {"sps id above 31", with([](SpsFields& f) { f.sps_id = 32; }),
         CheckReason::bad_value("seq_parameter_set_id")},
        {"not an SPS header", with([](SpsFields& f) { f.header = 0x68; }),
         CheckReason::bad_value("SPS header")},
        {"forbidden bit", with([](SpsFields& f) { f.header = 0xE7; }),
         CheckReason::forbidden_bit("SPS header")},
    };
    // These limits explain the expected reasons: 100 and 31 are the first arguments of the
    // mismatch errors. Level 30 is under the ceiling of 31, but 80 × 45 = 3600 macroblocks are too
    // many for level 30 itself.
    const ParameterSetStore store = store_for(1280, 720, 100, 31);
    for (const SpsCase& c : cases) {
        const CheckResult result = sps_result(c.fields, store);
        if (c.expected) {
            // The assertion leaves the test when a bad SPS parses, so error() below is read only
            // when there is one. The remaining cases then do not run.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name << ": " << result.error();
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        }
    }
}

TEST(ParseSpsTest, SizesSummaryAndStaging) {
    // 1920x1080 coded as 1088 lines with 4 lines (two crop units) cropped at the bottom.
    ParameterSetStore store = store_for(1920, 1080, 100, 40);
    SpsFields f;
    f.level_idc = 40;
    f.width_mbs_minus1 = 119;
    f.height_map_units_minus1 = 67;
    // Vertical crop units are two lines high for 4:2:0 frames, so 4 units remove 8 lines: 68 × 16
    // - 8 = 1080.
    f.crop = {{0, 0, 0, 4}};
    const Bytes nal = build_sps(f);
    auto staging = std::make_unique<ParameterSetStaging>();
    ASSERT_TRUE(parse_sps(nal, store, *staging));
    ASSERT_TRUE(staging->active);
    const SpsEntry& entry = *staging->tables.sps[0];
    EXPECT_EQ(entry.summary.cropped_width, 1920);
    EXPECT_EQ(entry.summary.cropped_height, 1080);
    EXPECT_EQ(entry.summary.frame_height_in_mbs, 68);
    EXPECT_EQ(entry.summary.profile_idc, 100);
    // This SPS describes no colour, and 2 is the code for unspecified. An SPS without a colour
    // description is therefore accepted, unlike one that names another matrix.
    EXPECT_EQ(entry.summary.matrix_coefficients, 2);
    EXPECT_EQ(Bytes(entry.raw_bytes().begin(), entry.raw_bytes().end()), nal);
    EXPECT_FALSE(store.committed.sps[0]) << "parsing never touches the committed tables";
    // No SPS with this id was committed before, and a first appearance does not count as a change.
    EXPECT_FALSE(staging->parameter_set_changed);

    // The same id again in one access unit is refused; with other bytes in a later unit it is a change.
    EXPECT_EQ(parse_sps(nal, store, *staging).error(),
              CheckReason::stream_violation("parameter set id repeated in an access unit"));
    // Plays the end of an access unit: the staged tables become the committed ones, and the reset
    // forgets which ids were seen. Without the reset the next parse would fail as a repeated id.
    store.committed = staging->tables;
    staging->reset();
    f.max_num_ref_frames = 2;
    ASSERT_TRUE(parse_sps(build_sps(f), store, *staging));
    EXPECT_TRUE(staging->parameter_set_changed);
}

TEST(ParseSpsTest, SizeLimitAt512Bytes) {
    const ParameterSetStore store = store_for(1280, 720, 100, 31);
    const Bytes at_limit = sps_of_length(512);
    const Bytes above = sps_of_length(513);
    // Catches the empty result of the helper, which would otherwise make the limit checks below
    // test the wrong input.
    ASSERT_EQ(at_limit.size(), 512u);
    ASSERT_EQ(above.size(), 513u);
    auto staging = std::make_unique<ParameterSetStaging>();
    EXPECT_TRUE(parse_sps(at_limit, store, *staging));
    staging->reset();
    EXPECT_EQ(parse_sps(above, store, *staging).error(), CheckReason::bad_value("SPS size"));
}

TEST(ParsePpsTest, RulesAndReferences) {
    ParameterSetStore store = store_for(1280, 720, 100, 31);
    auto staging = std::make_unique<ParameterSetStaging>();
    // A PPS before its SPS in the same unit does not know it.
    EXPECT_EQ(parse_pps(build_pps({.sps_id = 2}), store, *staging).error(), CheckReason::unknown_sps());
    staging->reset();
    // The SPS is committed and the staging then cleared, so the PPS cases find SPS 0 as one from
    // an earlier access unit. SPS 1 stays unknown.
    ASSERT_TRUE(parse_sps(build_sps({}), store, *staging));
    store.committed = staging->tables;
    staging->reset();

    struct Case {
        PpsFields fields;
        std::optional<CheckReason> expected;
    };
    // The header 0x88 still has NAL type 8 in its low five bits, so its top bit is the only thing
    // wrong. 0x67 has a clear top bit but type 7, which is an SPS.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{.cabac = true, .transform_8x8 = true, .extended = true}, std::nullopt},
        {{.slice_groups_minus1 = 1}, CheckReason::unsupported("slice groups (FMO)")},
        {{.redundant_pic_cnt = true}, CheckReason::unsupported("redundant pictures")},
        {{.weighted_bipred_idc = 3}, CheckReason::bad_value("weighted_bipred_idc")},
        {{.header = 0x88}, CheckReason::forbidden_bit("PPS header")},
        {{.header = 0x67}, CheckReason::bad_value("PPS header")},
        {{.sps_id = 1}, CheckReason::unknown_sps()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // No case sets a PPS id, so they all share the default one. Without the reset, a case
        // after a successful parse would meet the repeated-id rule.
        staging->reset();
        const CheckResult result = parse_pps(build_pps(cases[i].fields), store, *staging);
        if (cases[i].expected) {
            ASSERT_FALSE(result) << i;
            EXPECT_EQ(result.error(), *cases[i].expected) << i << ": " << result.error();
        } else {
            EXPECT_TRUE(result) << i << ": " << result.error();
        }
    }
    staging->reset();
    ASSERT_TRUE(parse_pps(build_pps({.pps_id = 7, .cabac = true}), store, *staging));
    EXPECT_EQ(staging->tables.pps[7]->entropy_coding_mode_flag, true);
    // The staging is deliberately not reset here. The second PPS has different content, since
    // cabac is not set, and is refused for its id alone.
    EXPECT_EQ(parse_pps(build_pps({.pps_id = 7}), store, *staging).error(),
              CheckReason::stream_violation("parameter set id repeated in an access unit"));
    // The bytes begin with a valid PPS header, so the size is what gets this input refused.
    EXPECT_EQ(parse_pps(Bytes(1025, 0x68), store, *staging).error(), CheckReason::bad_value("PPS size"));
}

TEST(WalkSeiTest, PayloadTypesAndFraming) {
    struct Case {
        Bytes nal;
        std::optional<CheckReason> expected;
    };
    // After the header each message is a type, a size and that many payload bytes, and 0x80 closes
    // the unit. A 0xFF type byte adds 255 and continues in the next byte: 255 + 45 = 300. The
    // second row holds two messages. In the fifth, size 4 meets only two remaining bytes; in the
    // sixth, the payload fits but nothing is left for the trailing bits.
    const std::vector<Case> cases = {
        {{0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80}, std::nullopt},
        {{0x06, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x80}, std::nullopt},
        {{0x06, 0x03, 0x01, 0xFF, 0x80}, CheckReason::unsupported("SEI payload type")},
        {{0x06, 0xFF, 0x2D, 0x01, 0x00, 0x80}, CheckReason::unsupported("SEI payload type")},  // type 300
        {{0x06, 0x05, 0x04, 0xAA, 0x80}, CheckReason::truncated("exp-golomb code")},
        {{0x06, 0x05, 0x01, 0xAA}, CheckReason::bad_value("SEI trailing bits")},
        {{0x06, 0xFF}, CheckReason::truncated("exp-golomb code")},
        {{}, CheckReason::truncated("SEI header")},
        {{0x86, 0x80}, CheckReason::forbidden_bit("SEI header")},
        {{0x07, 0x80}, CheckReason::bad_value("SEI header")},
        // Emulation prevention is taken out before the sizes count: 00 00 03 00 is a three-byte payload.
        {{0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x00, 0x80}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CheckResult result = walk_sei(cases[i].nal);
        if (cases[i].expected) {
            ASSERT_FALSE(result) << i;
            EXPECT_EQ(result.error(), *cases[i].expected) << i << ": " << result.error();
        } else {
            EXPECT_TRUE(result) << i << ": " << result.error();
        }
    }
    Bytes big(2049, 0x01);
    // Gives the oversized input a valid SEI header, so that it is not refused for its first byte.
    big[0] = 0x06;
    EXPECT_EQ(walk_sei(big).error(), CheckReason::bad_value("SEI size"));
}

TEST(LevelLimitsTest, TableRows) {
    SpsSummary sps;
    sps.level_idc = 31;
    sps.width_in_mbs = 80;
    sps.frame_height_in_mbs = 45;
    // Five frames of 80 × 45 macroblocks need 18000 in the picture buffer, which level 31 allows.
    sps.max_num_ref_frames = 5;
    EXPECT_TRUE(check_level_limits(sps));
    // With the flag set, max_dec_frame_buffering decides the buffer size in place of the reference
    // count: 6 × 3600 = 21600 is too much, though the five references alone passed.
    sps.bitstream_restriction_flag = true;
    sps.max_dec_frame_buffering = 6;
    EXPECT_EQ(check_level_limits(sps).error(), CheckReason::stream_violation("DPB above the level limit"));
    // A very wide picture within MaxFS still breaks the side limit (sqrt(8 x 3600) = 169).
    sps = SpsSummary{};
    sps.level_idc = 31;
    // The area is only 340 macroblocks, but 170² = 28900 exceeds 8 × 3600 = 28800. A width of 169
    // gives 28561 and passes below.
    sps.width_in_mbs = 170;
    sps.frame_height_in_mbs = 2;
    EXPECT_EQ(check_level_limits(sps).error(),
              CheckReason::stream_violation("frame size above the level limit"));
    sps.width_in_mbs = 169;
    EXPECT_TRUE(check_level_limits(sps));
    EXPECT_EQ(level_limits(62)->max_dpb_mbs, 696'320u);
    // A level without a row gives an empty result, so callers have to test it before reading
    // limits from it.
    EXPECT_FALSE(level_limits(33));
}

}  // namespace
}  // namespace qm::media
