// libx264 streams through the checker: what Debian's ffmpeg makes of each profile and option is accepted
// unit by unit, what the decoder cannot take is refused with its reason, and the parsed SPS fields agree
// with ffmpeg's own header trace.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "media/audio/support/tools.hpp"
#include "media/playback/h264_checker.hpp"
#include "media/playback/support/h264_clips.hpp"

namespace qm::media {
namespace {

using testing::Bytes;

// Encodes clips of four pictures with libx264, cuts them into access units and runs each clip
// through a fresh checker with walk_stream. The tests then look at the verdicts and at the state
// the walk leaves behind. Clips live in one folder for the whole suite, which lets the header
// trace read the very file that clip() wrote under the same name, so clip() must come first. As a
// side job, clip() saves each stream as a fuzz seed when QM_H264_SEED_DIR is set.
constexpr const char* kX264 = "-c:v libx264 -preset veryfast -x264-params repeat-headers=1";
const std::string kBaseline = std::string(kX264) + " -profile:v baseline";
// kX264 ends inside the value of -x264-params, so further x264 settings are joined with a colon
// and no space; ffmpeg's own options start after a space.
const std::string kHighCbrFiller =
    std::string(kX264) + ":nal-hrd=cbr:filler=1 -profile:v high -b:v 1000k -maxrate 1000k -bufsize 500k";

class H264CorpusTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testing::have_program("ffmpeg"))
            GTEST_FAIL() << "ffmpeg is needed (scripts/deps/media_playback.list)";
        folder_ = new testing::TempFolder();
    }
    static void TearDownTestSuite() {
        // Deleting the folder object here, and not at program exit, ends its life with the suite;
        // the null pointer marks it as gone.
        delete folder_;
        folder_ = nullptr;
    }

    static Bytes clip(const std::string& name, const std::string& size, const std::string& options) {
        std::string error;
        // The name is also the file name, so two clips under one name overwrite each other. The
        // tests that share "baseline" and "high_cbr_filler" use the same size and options.
        Bytes stream = testing::make_h264_clip(folder_->path() / (name + ".h264"), size, 4, options, &error);
        EXPECT_FALSE(stream.empty()) << name << ": " << error;
        if (const char* seeds = std::getenv("QM_H264_SEED_DIR")) write_seed(seeds, name, stream);
        return stream;
    }
    static std::filesystem::path path_of(const std::string& name) {
        return folder_->path() / (name + ".h264");
    }

    // A fuzz seed: a flags byte (synced off, format High 5.1), then the units joined by the separator the
    // checker's fuzz target splits at.
    static void write_seed(const std::string& folder, const std::string& name, const Bytes& stream) {
        std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
        out.put(0);
        bool first = true;
        for (const Bytes& unit : testing::split_access_units(stream)) {
            // The separator goes between units, not before the first or after the last. The length
            // 4 leaves out the zero that ends the literal.
            if (!first) out.write("\xFFQAU", 4);
            first = false;
            out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
        }
    }

    static testing::TempFolder* folder_;
};
testing::TempFolder* H264CorpusTest::folder_ = nullptr;

// The state is kept with the verdicts so that a test can look at the active SPS and the store
// after the last unit.
struct Walk {
    std::vector<CheckVerdict> verdicts;
    std::unique_ptr<CheckerState> state;
};

// Every unit through one checker, synced after the first accepted IDR picture, as the decoder does.
Walk walk_stream(const Bytes& stream, StreamLimits limits) {
    Walk walk{{}, make_checker_state(limits)};
    bool synced = false;
    for (const Bytes& unit : testing::split_access_units(stream)) {
        // The unit is judged with the sync from before it; its verdict changes the flag for the
        // next one.
        CheckVerdict verdict = check_access_unit(*walk.state, unit, synced);
        if (verdict.kind == VerdictKind::Accepted && verdict.accepted.idr) synced = true;
        // A rejected unit ends the sync until another IDR picture is accepted. A skipped unit
        // leaves the flag as it is.
        if (verdict.kind == VerdictKind::Rejected) synced = false;
        walk.verdicts.push_back(verdict);
    }
    return walk;
}

std::size_t count_nal_type(const Bytes& stream, unsigned type) {
    std::size_t count = 0;
    // Starts at 3, as three bytes before the header are read; a stream of three bytes or fewer
    // gives 0.
    for (std::size_t i = 3; i < stream.size(); ++i) {
        // Finds start codes of three and of four bytes, since both end in 00 00 01. Escaping keeps
        // that pattern out of the NAL units themselves. The low five bits are the type: 0x65 gives
        // 5.
        if (stream[i - 1] == 1 && stream[i - 2] == 0 && stream[i - 3] == 0 && (stream[i] & 0x1F) == type)
            ++count;
    }
    return count;
}

TEST_F(H264CorpusTest, AcceptedProfilesAndOptions) {
    struct Case {
        const char* name;
        std::string options;
        unsigned profile_idc;
    };
    // The limit below is profile 100 for each row, so Baseline and Main show that lower profiles
    // pass under a High limit.
    const std::vector<Case> cases = {
        {"baseline", kBaseline, 66},
        {"main_slices", std::string(kX264) + ":slices=4 -profile:v main", 77},
        {"high_slices", std::string(kX264) + ":slices=4 -profile:v high", 100},
        {"high_aud", std::string(kX264) + " -profile:v high -bsf:v h264_metadata=aud=insert", 100},
        {"high_cbr_filler", kHighCbrFiller, 100},
    };
    for (const Case& c : cases) {
        const Bytes stream = clip(c.name, "176x144", c.options);
        const Walk walk = walk_stream(stream, StreamLimits{kMaxAccessUnitBytes, 176, 144, 100, 51});
        // One verdict for each picture: extra slices, delimiters and filler must not split a
        // picture into more units.
        ASSERT_EQ(walk.verdicts.size(), 4u) << c.name;
        for (std::size_t i = 0; i < walk.verdicts.size(); ++i) {
            const CheckVerdict& v = walk.verdicts[i];
            ASSERT_EQ(v.kind, VerdictKind::Accepted)
                << c.name << " unit " << i
                << (v.reason ? ::testing::PrintToString(*v.reason) : std::string());
            EXPECT_EQ(v.accepted.width, 176);
            EXPECT_EQ(v.accepted.height, 144);
        }
        EXPECT_TRUE(walk.verdicts[0].accepted.idr);
        EXPECT_EQ(walk.verdicts[0].accepted.sps_status, SpsStatus::New);
        EXPECT_EQ(walk.state->active_sps->summary.profile_idc, c.profile_idc) << c.name;
        const std::string_view name = c.name;
        if (name == "high_aud") {
            // This and the next two checks make sure the encoder option took effect; without them
            // a row could pass on a plain stream.
            EXPECT_EQ(count_nal_type(stream, 9), 4u);
        }
        if (name == "high_cbr_filler") {
            EXPECT_GT(count_nal_type(stream, 12), 0u);
        }
        if (name == "main_slices") {
            // Type 5 is an IDR slice. Four of them are the four slices of the first picture, as
            // the other three pictures are not IDR pictures.
            EXPECT_EQ(count_nal_type(stream, 5), 4u);
        }
    }
}

TEST_F(H264CorpusTest, RefusedFormatsCarryTheirReasons) {
    struct Case {
        const char* name;
        std::string size;
        std::string options;
        CheckReason reason;
    };
    // profile_mismatch takes the allowed profile and then the stream's: 4:4:4 is coded as 244, ten
    // bits as 110. The last row has 3,600 macroblocks where level 3.0 allows 1,620, and its limit
    // is level 5.1, so it is the stream's own level that refuses it.
    const std::vector<Case> cases = {
        {"yuv444p", "176x144", std::string(kX264) + " -pix_fmt yuv444p",
         CheckReason::profile_mismatch(100, 244)},
        {"yuv420p10le", "176x144", std::string(kX264) + " -pix_fmt yuv420p10le",
         CheckReason::profile_mismatch(100, 110)},
        {"interlaced", "176x144", std::string(kX264) + " -flags +ildct+ilme",
         CheckReason::unsupported_format("interlaced")},
        {"bt470bg", "176x144", std::string(kX264) + " -colorspace bt470bg", CheckReason::colour_not_bt709()},
        {"full_range", "176x144", std::string(kX264) + " -color_range pc", CheckReason::colour_not_bt709()},
        {"level30_720p", "1280x720", std::string(kX264) + " -preset ultrafast -level 3.0",
         CheckReason::stream_violation("frame size above the level limit")},
    };
    for (const Case& c : cases) {
        const Bytes stream = clip(c.name, c.size, c.options);
        // The limits follow the size of the clip, so that no row is refused for its size before
        // its real reason is reached.
        const bool large = c.size == "1280x720";
        const Walk walk =
            walk_stream(stream, StreamLimits{kMaxAccessUnitBytes, std::uint16_t(large ? 1280 : 176),
                                             std::uint16_t(large ? 720 : 144), 100, 51});
        ASSERT_FALSE(walk.verdicts.empty()) << c.name;
        // Only the first unit is compared, as it carries the SPS with the fault. The units after
        // it fail or are skipped for want of an SPS.
        const CheckVerdict& first = walk.verdicts[0];
        EXPECT_EQ(first.kind, VerdictKind::Rejected) << c.name;
        ASSERT_TRUE(first.reason) << c.name;
        EXPECT_EQ(*first.reason, c.reason) << c.name << ": " << *first.reason;
        EXPECT_FALSE(walk.state->store.committed.sps[0]) << c.name;
    }
}

// The SPS fields ffmpeg's trace_headers prints for the first SPS of a stream, by name.
std::map<std::string, long> traced_sps_fields(const std::filesystem::path& clip_path) {
    // The stream is copied, not decoded, so the filter sees the headers as they were written. It
    // prints at info level to the error output, hence -v info and 2>&1.
    const testing::CommandResult result =
        testing::run_command("ffmpeg -nostdin -v info -i '" + clip_path.string() +
                             "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::map<std::string, long> fields;
    // Matches a bit position, a name, the bits and the value: "] 24 level_idc 00001010 = 10" gives
    // level_idc and 10. A name with an index in brackets does not match and is left out.
    const std::regex line(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+))");
    bool in_sps = false;
    std::istringstream lines(result.output);
    for (std::string text; std::getline(lines, text);) {
        if (text.find("Sequence Parameter Set") != std::string::npos) {
            // repeat-headers can bring the same SPS again, so a second heading ends the search.
            if (in_sps) break;
            in_sps = true;
            continue;
        }
        if (in_sps && text.find("Picture Parameter Set") != std::string::npos) break;
        std::smatch match;
        // emplace keeps the first value when a name comes twice.
        if (in_sps && std::regex_search(text, match, line)) fields.emplace(match[1], std::stol(match[2]));
    }
    return fields;
}

TEST_F(H264CorpusTest, SpsFieldsEqualTheHeaderTrace) {
    // One SPS with rate control data and one plain Baseline SPS, so both a long and a short layout
    // are compared.
    for (const auto& [name, options] :
         {std::pair{"high_cbr_filler", kHighCbrFiller}, std::pair{"baseline", kBaseline}}) {
        const Bytes stream = clip(name, "176x144", options);
        ASSERT_FALSE(stream.empty());
        const Walk walk = walk_stream(stream, StreamLimits{kMaxAccessUnitBytes, 176, 144, 100, 51});
        ASSERT_TRUE(walk.state->active_sps);
        const SpsSummary& sps = walk.state->active_sps->summary;
        const auto traced = traced_sps_fields(path_of(name));
        // Checked first: with an empty trace, at() would throw and not give a readable failure.
        ASSERT_TRUE(traced.contains("profile_idc")) << name;
        EXPECT_EQ(traced.at("profile_idc"), sps.profile_idc) << name;
        EXPECT_EQ(traced.at("level_idc"), sps.level_idc) << name;
        // constraint_set0_flag is the top bit of the byte, so constraint_set1_flag is bit 6.
        EXPECT_EQ(traced.at("constraint_set1_flag"), (sps.constraint_flags >> 6) & 1) << name;
        EXPECT_EQ(traced.at("seq_parameter_set_id"), sps.seq_parameter_set_id) << name;
        EXPECT_EQ(traced.at("log2_max_frame_num_minus4") + 4, sps.log2_max_frame_num) << name;
        EXPECT_EQ(traced.at("pic_order_cnt_type"), sps.pic_order_cnt_type) << name;
        EXPECT_EQ(traced.at("max_num_ref_frames"), sps.max_num_ref_frames) << name;
        // The trace shows the coded value and the summary the finished one: a width of 176 is
        // coded as 10 and means 11 macroblocks.
        EXPECT_EQ(traced.at("pic_width_in_mbs_minus1") + 1, sps.width_in_mbs) << name;
        // Map units equal macroblock rows only for progressive streams, which both clips are; 144
        // lines are 9 rows.
        EXPECT_EQ(traced.at("pic_height_in_map_units_minus1") + 1, sps.frame_height_in_mbs) << name;
        EXPECT_EQ(traced.at("frame_mbs_only_flag"), sps.frame_mbs_only_flag) << name;
        EXPECT_EQ(traced.at("bitstream_restriction_flag"), sps.bitstream_restriction_flag) << name;
        // The field exists in the stream only when the flag is set, and at() would throw without
        // it.
        if (sps.bitstream_restriction_flag) {
            EXPECT_EQ(traced.at("max_dec_frame_buffering"), sps.max_dec_frame_buffering) << name;
        }
        if (std::string_view(name) == "high_cbr_filler") {
            // The rate control data come before the bitstream restriction fields, so equal values
            // above also show that the parser steps over them correctly.
            EXPECT_EQ(traced.at("nal_hrd_parameters_present_flag"), 1);
        }
    }
}

}  // namespace
}  // namespace qm::media
