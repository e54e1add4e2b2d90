// The access-unit checker: framing, NAL order and slice rules, the end checks and what is committed.

#include <gtest/gtest.h>

#include "media/playback/h264_checker.hpp"
#include "media/playback/support/h264_writer.hpp"

namespace qm::media {
namespace {

using testing::annex_b;
using testing::build_pps;
using testing::build_slice;
using testing::build_sps;
using testing::Bytes;
using testing::idr_slice;
using testing::p_slice;
using testing::PpsFields;
using testing::SpsFields;

// Feeds hand-built access units to the checker and looks at the verdict and at what the state
// holds afterwards. The state carries over between calls: an accepted unit commits its parameter
// sets and later units lean on them, while a rejected or skipped one leaves the store as it was.
// Many tests therefore begin with an accepted IDR picture, and the order of their checks matters.
// Whether the stream is synced is passed in with each call; the caller has to keep track of it. A
// rejection may come without a reason, so kind is the field to decide on.
class CheckerTest : public ::testing::Test {
  protected:
    // Built anew for each test, so each starts with nothing committed. The limits are High profile
    // (100) and level 3.1 at 1280x720, which is 80 x 45 = 3,600 macroblocks.
    std::unique_ptr<CheckerState> state =
        make_checker_state(StreamLimits{kMaxAccessUnitBytes, 1280, 720, 100, 31});
    const Bytes sps = build_sps({});
    const Bytes pps = build_pps({});

    CheckVerdict check(const Bytes& unit, bool synced) { return check_access_unit(*state, unit, synced); }
    void commit_first_idr() {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with an empty
        // store.
        ASSERT_EQ(check(annex_b({sps, pps, idr_slice()}), false).kind, VerdictKind::Accepted);
    }
};

TEST_F(CheckerTest, FirstIdrIsAcceptedAndCommitted) {
    Bytes unit = annex_b({sps, pps, idr_slice()});
    // annex_b writes four-byte start codes, so the second one begins at 4 + the size of the SPS.
    // Taking its first zero away turns 00 00 00 01 into 00 00 01, and both lengths must be
    // understood in one unit.
    unit.erase(unit.begin() + 4 +
               static_cast<std::ptrdiff_t>(sps.size()));  // a 3-byte start code for the PPS
    const CheckVerdict verdict = check(unit, false);
    ASSERT_EQ(verdict.kind, VerdictKind::Accepted);
    EXPECT_EQ(verdict.accepted, (AcceptedUnit{1280, 720, true, SpsStatus::New, false}));
    EXPECT_TRUE(state->store.committed.sps[0]);
    EXPECT_TRUE(state->store.committed.pps[0]);
    ASSERT_TRUE(state->active_sps);

    // Later units use the committed sets; the same SPS again is Same, one with other bytes is Changed.
    EXPECT_EQ(check(annex_b({p_slice()}), true).accepted.sps_status, SpsStatus::Same);
    // The id is still 0 but the bytes differ.
    const Bytes other = build_sps({.max_num_ref_frames = 2});
    // The active SPS may change only at an IDR picture. The refusal must also forget the new SPS,
    // or the next line would not see it as a change.
    EXPECT_EQ(check(annex_b({other, pps, p_slice()}), true).kind, VerdictKind::Rejected);
    EXPECT_EQ(check(annex_b({other, pps, idr_slice()}), true).accepted.sps_status, SpsStatus::Changed);
}

TEST_F(CheckerTest, SwitchingToAnotherCommittedSpsNeedsAnIdrPicture) {
    commit_first_idr();
    // SPS 1 and its PPS arrive with a picture that still uses SPS 0: committed, not active.
    const Bytes sps1 = build_sps({.sps_id = 1, .max_num_ref_frames = 2});
    // A slice names just a PPS, and the PPS names the SPS. PPS 1 is thus the way for the slices
    // below to reach SPS 1.
    const Bytes pps1 = build_pps({.pps_id = 1, .sps_id = 1});
    ASSERT_EQ(check(annex_b({sps1, pps1, p_slice()}), true).accepted.sps_status, SpsStatus::Same);
    ASSERT_TRUE(state->store.committed.sps[1]);
    // A P picture on SPS 1 would change the active SPS: refused; an IDR picture on it is a change.
    EXPECT_EQ(check(annex_b({p_slice(0, 1)}), true).kind, VerdictKind::Rejected);
    EXPECT_EQ(check(annex_b({idr_slice(0, 1)}), true).accepted.sps_status, SpsStatus::Changed);
    EXPECT_EQ(state->active_sps->summary.seq_parameter_set_id, 1);
}

TEST_F(CheckerTest, ParameterSetsOfARefusedUnitAreForgotten) {
    // Both sets are well formed, but the unit fails at its end for want of a slice, after they
    // have been read.
    EXPECT_EQ(check(annex_b({sps, pps}), false).kind, VerdictKind::Rejected);  // no slice
    EXPECT_FALSE(state->store.committed.sps[0]);
    EXPECT_FALSE(state->store.committed.pps[0]);
    // A non-IDR unit while unsynced is skipped, its parameter sets forgotten too.
    EXPECT_EQ(check(annex_b({sps, pps, p_slice()}), false).kind, VerdictKind::Skipped);
    EXPECT_FALSE(state->store.committed.sps[0]);
    // Without parameter sets: skipped while unsynced, rejected while synced or for an IDR picture.
    EXPECT_EQ(check(annex_b({p_slice()}), false).kind, VerdictKind::Skipped);
    EXPECT_EQ(check(annex_b({p_slice()}), true).kind, VerdictKind::Rejected);
    EXPECT_EQ(check(annex_b({idr_slice()}), false).kind, VerdictKind::Rejected);
}

TEST_F(CheckerTest, StructuralRefusals) {
    EXPECT_EQ(check({}, false).kind, VerdictKind::Rejected);
    // Zeros alone never reach the 01 that completes a start code.
    EXPECT_EQ(check({0, 0, 0}, false).kind, VerdictKind::Rejected);
    EXPECT_EQ(check({0, 1, 0x65}, false).kind, VerdictKind::Rejected);  // one zero before 0x01
    EXPECT_EQ(check({0, 0, 2, 0x65}, false).kind, VerdictKind::Rejected);
    Bytes forbidden = annex_b({sps, pps, idr_slice()});
    // Index 4 is the header byte of the SPS, right behind the start code; 0x80 is the forbidden
    // bit, which must be 0.
    forbidden[4] |= 0x80;
    const CheckVerdict verdict = check(forbidden, false);
    EXPECT_EQ(verdict.kind, VerdictKind::Rejected);
    // Broken framing is refused without a reason, unlike the rows of the table below.
    EXPECT_FALSE(verdict.reason);
}

TEST_F(CheckerTest, ReasonTable) {
    // The P slices in the table need committed parameter sets, and this unit supplies them.
    commit_first_idr();
    const Bytes aud{0x09, 0xF0};
    // Type 11, end of stream, while 0x0A would be type 10, end of sequence. The checker holds both
    // to the rule that nothing may follow.
    const Bytes eos{0x0B};
    struct Case {
        const char* name;
        Bytes unit;
        bool synced;
        std::optional<CheckReason> reason;  // nothing: accepted
    };
    Bytes with_02 = p_slice();
    // Inserted behind the header byte and one byte of the slice header. The bytes go in after the
    // NAL unit was built, so no writer escapes them.
    with_02.insert(with_02.begin() + 2, {0x00, 0x00, 0x02});
    Bytes with_0304 = p_slice();
    // After 00 00 03 a byte from 00 to 03 may follow. 04 needs no escape, so this 03 has no right
    // to be there.
    with_0304.insert(with_0304.begin() + 2, {0x00, 0x00, 0x03, 0x04});
    Bytes with_0301 = p_slice();
    // Put just before the last byte, which places a proper escape inside the slice data and not in
    // the header.
    with_0301.insert(with_0301.end() - 1, {0x00, 0x00, 0x03, 0x01});
    const std::vector<Case> cases = {
        {"delimiter first", annex_b({aud, p_slice()}), true, std::nullopt},
        {"delimiter after a slice", annex_b({p_slice(), aud}), true,
         CheckReason::stream_violation("NAL after picture data")},
        {"SPS after a slice", annex_b({idr_slice(), sps}), true,
         CheckReason::stream_violation("NAL after picture data")},
        {"SEI after a slice", annex_b({p_slice(), {0x06, 0x05, 0x00, 0x80}}), true,
         CheckReason::stream_violation("NAL after picture data")},
        {"end of sequence last", annex_b({p_slice(), eos}), true, std::nullopt},
        {"NAL after end of sequence", annex_b({p_slice(), eos, aud}), true,
         CheckReason::stream_violation("NAL after end of sequence")},
        {"00 00 02", annex_b({with_02}), true, CheckReason::stream_violation("emulation prevention")},
        {"00 00 03 04", annex_b({with_0304}), true, CheckReason::stream_violation("emulation prevention")},
        {"00 00 03 01 inside slice data", annex_b({with_0301}), true, std::nullopt},
        {"slice extension", annex_b({{0x74, 0x80}, p_slice()}), true, CheckReason::unsupported_nal_type(20)},
        {"data partition A", annex_b({{0x22, 0x80}}), true, CheckReason::unsupported_nal_type(2)},
        {"SEI with nal_ref_idc 1", annex_b({{0x26, 0x05, 0x00, 0x80}, p_slice()}), true,
         CheckReason::stream_violation("nal_ref_idc")},
        {"PPS with nal_ref_idc 0", annex_b({build_pps({.header = 0x08}), p_slice()}), true,
         CheckReason::stream_violation("nal_ref_idc")},
        {"IDR with nal_ref_idc 0", annex_b({build_slice(0x05, 0, 7)}), true,
         CheckReason::stream_violation("nal_ref_idc")},
        {"filler FF FF 80", annex_b({p_slice(), {0x0C, 0xFF, 0xFF, 0x80}}), true, std::nullopt},
        {"filler 80", annex_b({p_slice(), {0x0C, 0x80}}), true, std::nullopt},
        {"lone filler header", annex_b({p_slice(), {0x0C}}), true, CheckReason::bad_value("filler data")},
        {"filler FF FE 80", annex_b({p_slice(), {0x0C, 0xFF, 0xFE, 0x80}}), true,
         CheckReason::bad_value("filler data")},
        {"two pictures", annex_b({p_slice(0), p_slice(0)}), true,
         CheckReason::stream_violation("more than one picture")},
        {"four slices", annex_b({p_slice(0), p_slice(900), p_slice(1800), p_slice(2700)}), true,
         std::nullopt},
        {"first mb outside", annex_b({p_slice(3600)}), true,
         CheckReason::stream_violation("first_mb_in_slice outside the picture")},
        {"IDR and non-IDR mixed", annex_b({idr_slice(0), p_slice(10)}), true,
         CheckReason::stream_violation("IDR and non-IDR slices mixed")},
        {"P slice in IDR", annex_b({build_slice(0x65, 0, 5)}), true,
         CheckReason::stream_violation("non-intra slice in an IDR picture")},
        {"SP slice", annex_b({build_slice(0x41, 0, 3)}), true, CheckReason::stream_violation("SP/SI slice")},
        {"slice_type 10", annex_b({build_slice(0x41, 0, 10)}), true, CheckReason::bad_value("slice_type")},
        {"pps id 256", annex_b({build_slice(0x41, 0, 5, 256)}), true,
         CheckReason::bad_value("pic_parameter_set_id")},
        {"truncated slice header", annex_b({{0x41, 0x00}}), true, CheckReason::truncated("exp-golomb code")},
        {"slices of different SPS",
         annex_b(
             {build_sps({.sps_id = 1}), build_pps({.pps_id = 1, .sps_id = 1}), p_slice(0), p_slice(10, 1)}),
         true, CheckReason::stream_violation("slices refer to different SPS")},
        {"no slice at macroblock 0", annex_b({p_slice(10)}), true, std::nullopt /* bare rejection */},
    };
    // The rows share one state. This works because a rejected row commits nothing: SPS 1 from the
    // row with two SPS, for instance, is gone afterwards.
    for (const Case& c : cases) {
        const CheckVerdict verdict = check(c.unit, c.synced);
        // An empty reason means accepted in the other rows, so this one is picked out by its name.
        // If the row is renamed, this string has to change with it.
        if (std::string_view(c.name) == "no slice at macroblock 0") {
            EXPECT_EQ(verdict.kind, VerdictKind::Rejected);
            EXPECT_FALSE(verdict.reason);
            continue;
        }
        if (c.reason) {
            EXPECT_EQ(verdict.kind, VerdictKind::Rejected) << c.name;
            // Stops before an empty reason is read on the next line.
            ASSERT_TRUE(verdict.reason) << c.name;
            EXPECT_EQ(*verdict.reason, *c.reason) << c.name << ": " << *verdict.reason;
        } else {
            EXPECT_EQ(verdict.kind, VerdictKind::Accepted) << c.name;
            if (verdict.reason) {
                ADD_FAILURE() << c.name << ": " << *verdict.reason;
            }
        }
    }
}

TEST_F(CheckerTest, ProfileToolsAndBaseline) {
    // A state of its own, limited to profile 66, because the fixture's also admits Main and High.
    auto baseline = make_checker_state(StreamLimits{kMaxAccessUnitBytes, 1280, 720, 66, 31});
    // The two top bits are constraint_set0 and constraint_set1; the Main SPS further down sets
    // just the second, 0x40.
    const Bytes base_sps = build_sps({.profile_idc = 66, .constraint_flags = 0xC0});
    // CABAC is not among the Baseline tools, so the PPS contradicts the SPS it belongs to.
    const Bytes cabac = build_pps({.cabac = true});
    EXPECT_EQ(*check_access_unit(*baseline, annex_b({base_sps, cabac, idr_slice()}), false).reason,
              CheckReason::unsupported_format("PPS tools outside the SPS profile"));
    const Bytes plain = build_pps({});
    // The refused CABAC unit committed nothing, so a plain IDR picture has to go in before the B
    // slice can be judged by its type.
    ASSERT_EQ(check_access_unit(*baseline, annex_b({base_sps, plain, idr_slice()}), false).kind,
              VerdictKind::Accepted);
    EXPECT_EQ(*check_access_unit(*baseline, annex_b({build_slice(0x01, 0, 6)}), true).reason,
              CheckReason::stream_violation("B slice in Baseline"));
    // transform_8x8 needs High.
    const Bytes main_sps = build_sps({.profile_idc = 77, .constraint_flags = 0x40});
    EXPECT_EQ(
        *check(annex_b({main_sps, build_pps({.transform_8x8 = true, .extended = true}), idr_slice()}), false)
             .reason,
        CheckReason::unsupported_format("PPS tools outside the SPS profile"));
}

TEST_F(CheckerTest, EndOfSequenceAndResetChecker) {
    const CheckVerdict verdict = check(annex_b({sps, pps, idr_slice(), {0x0A}}), false);
    ASSERT_EQ(verdict.kind, VerdictKind::Accepted);
    EXPECT_TRUE(verdict.accepted.end_of_sequence);
    reset_checker(*state);
    EXPECT_FALSE(state->store.committed.sps[0]);
    EXPECT_FALSE(state->active_sps);
    // The same slice without its sets is refused, which shows that the reset emptied the store.
    EXPECT_EQ(check(annex_b({idr_slice()}), false).kind, VerdictKind::Rejected);
    // New and not Same, although the bytes equal those from before the reset: no active SPS is
    // left to compare with.
    EXPECT_EQ(check(annex_b({sps, pps, idr_slice()}), false).accepted.sps_status, SpsStatus::New);
}

TEST_F(CheckerTest, AccessUnitSizeLimit) {
    commit_first_idr();
    Bytes unit = annex_b({p_slice()});
    Bytes at_limit = unit;
    at_limit.resize(kMaxAccessUnitBytes, 0);  // trailing zeros belong to no NAL unit
    // The limit itself is still allowed; one byte more is refused, and without a reason.
    EXPECT_EQ(check(at_limit, true).kind, VerdictKind::Accepted);
    at_limit.push_back(0);
    const CheckVerdict above = check(at_limit, true);
    EXPECT_EQ(above.kind, VerdictKind::Rejected);
    EXPECT_FALSE(above.reason);
}

}  // namespace
}  // namespace qm::media
