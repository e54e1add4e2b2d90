/*
 * Decides, one access unit at a time, whether its bytes may go on to the decoder.
 * check_access_unit splits the unit at its start codes and hands each NAL unit to check_nal, which
 * checks the framing and passes it on by type, slices to check_slice and parameter sets and SEI to
 * the parsers. What the slices must agree on gathers in a UnitWalk that lives for one call, while
 * parameter sets gather in the state's staging area. The staged tables are committed and the
 * active SPS replaced only after the last check.
 */
#include "media/playback/h264_checker.hpp"

#include "media/playback/rbsp_reader.hpp"

namespace qm::media {

namespace {

enum class PictureKind : std::uint8_t { Undecided, Idr, NonIdr };

// What the checker learns of one access unit as it walks its NAL units.
struct UnitWalk {
    // Counts slices of a skipped unit too, since a nonzero count also bars later SEI, parameter
    // sets and delimiters.
    std::uint32_t slices{0};
    std::uint32_t slices_at_zero{0};
    PictureKind picture{PictureKind::Undecided};
    bool sps_recorded{false};
    std::uint8_t sps_id{0};
    // Set when a slice's PPS or SPS is absent before the stream is synced. The walk still goes on,
    // so a later fault rejects the unit instead of skipping it.
    bool skip{false};
    bool end_of_sequence{false};
};

// The next start code (00 00 01) at or after `from`: the index of its 0x01 byte, or `size` when none.
std::size_t find_start_code(std::span<const std::uint8_t> bytes, std::size_t from) {
    // i stands on the candidate for the 0x01 byte, hence the lead of two. In 00 00 00 01, i = 2
    // sees a zero and i = 3 matches.
    for (std::size_t i = from + 2; i < bytes.size(); ++i) {
        if (bytes[i] == 0x01 && bytes[i - 1] == 0 && bytes[i - 2] == 0) return i;
        if (bytes[i] > 0x01) i += 2;  // no start code can end within the next two bytes
    }
    return bytes.size();
}

// Counts zeros in a row over the raw bytes, header included. After 00 00, a 03 is an escape that
// only a byte up to 03, or the end, may follow: 00 00 03 01 holds, 00 00 03 04 does not. 00 00 01
// needs no case, because the caller would have split the NAL unit there.
bool emulation_prevention_holds(std::span<const std::uint8_t> nal) {
    unsigned zeros = 0;
    bool after_escape = false;
    for (const std::uint8_t byte : nal) {
        if (after_escape && byte > 0x03) return false;
        after_escape = false;
        if (zeros >= 2) {
            if (byte == 0x00 || byte == 0x02) return false;
            if (byte == 0x03) {
                zeros = 0;
                after_escape = true;
                continue;
            }
        }
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return true;
}

bool ref_idc_holds(unsigned type, unsigned ref_idc) {
    switch (type) {
        case 6:
        case 9:
        case 10:
        case 11:
        case 12:
            return ref_idc == 0;
        case 5:
        case 7:
        case 8:
            return ref_idc != 0;
        default:
            return true;
    }
}

// Expects any number of FF bytes and then one 80, so a lone 80 passes. The caller has already
// trimmed trailing zeros, which would otherwise hide the 80 from back().
bool filler_holds(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.back() != 0x80) return false;
    for (std::size_t i = 0; i + 1 < payload.size(); ++i) {
        if (payload[i] != 0xFF) return false;
    }
    return true;
}

// Checked for each slice and not when the PPS is parsed, because a later SPS with the same id can
// bring another profile to a PPS that is already stored.
bool pps_tools_fit(const PpsEntry& pps, std::uint8_t profile) {
    if (pps.transform_8x8_mode_flag && (profile == 66 || profile == 77)) return false;
    if (profile == 66 && (pps.entropy_coding_mode_flag || pps.weighted_pred_flag ||
                          pps.weighted_bipred_idc != 0 || pps.pic_scaling_matrix_present_flag)) {
        return false;
    }
    if (profile == 77 && pps.pic_scaling_matrix_present_flag) return false;
    return true;
}

// One coded slice (nal_unit_type 1 or 5). Nothing on success; a reason, or a bare rejection, otherwise.
std::optional<CheckVerdict> check_slice(CheckerState& state, UnitWalk& walk,
                                        std::span<const std::uint8_t> nal, bool idr_nal, bool synced) {
    RbspReader reader(nal.subspan(1));
    const std::uint32_t first_mb = reader.read_ue();
    const std::uint32_t slice_type = reader.read_ue_at_most(9, "slice_type");
    const std::uint32_t pps_id = reader.read_ue_at_most(255, "pic_parameter_set_id");
    if (reader.failed()) return CheckVerdict::rejected(*reader.error());
    // Stops at the maximum, since wrapping to 0 would read as a unit without slices.
    if (walk.slices < UINT32_MAX) ++walk.slices;

    const ParameterSetTables& tables = state.staging.current(state.store);
    const auto& pps = tables.pps[pps_id];
    const auto* sps = pps ? &tables.sps[pps->seq_parameter_set_id] : nullptr;
    // *sps is read only when pps is present, so the null pointer is never followed.
    if (!pps || !*sps) {
        if (idr_nal || synced) return CheckVerdict::rejected();
        walk.skip = true;
        return std::nullopt;
    }
    const SpsSummary& summary = (*sps)->summary;
    if (!pps_tools_fit(*pps, summary.profile_idc)) {
        return CheckVerdict::rejected(CheckReason::unsupported_format("PPS tools outside the SPS profile"));
    }
    // Types 5 to 9 repeat 0 to 4 and add that the whole picture has that type, so each test names
    // a pair: 1 and 6 are B, 2 and 7 are I.
    if ((slice_type == 1 || slice_type == 6) && summary.profile_idc == 66) {
        return CheckVerdict::rejected(CheckReason::stream_violation("B slice in Baseline"));
    }
    if (slice_type == 3 || slice_type == 4 || slice_type == 8 || slice_type == 9) {
        return CheckVerdict::rejected(CheckReason::stream_violation("SP/SI slice"));
    }
    if (idr_nal && slice_type != 2 && slice_type != 7) {
        return CheckVerdict::rejected(CheckReason::stream_violation("non-intra slice in an IDR picture"));
    }
    if (first_mb >= std::uint32_t{summary.width_in_mbs} * summary.frame_height_in_mbs) {
        return CheckVerdict::rejected(CheckReason::stream_violation("first_mb_in_slice outside the picture"));
    }
    const PictureKind kind = idr_nal ? PictureKind::Idr : PictureKind::NonIdr;
    if (walk.picture == PictureKind::Undecided) {
        walk.picture = kind;
    } else if (walk.picture != kind) {
        return CheckVerdict::rejected(CheckReason::stream_violation("IDR and non-IDR slices mixed"));
    }
    if (!walk.sps_recorded) {
        walk.sps_recorded = true;
        walk.sps_id = pps->seq_parameter_set_id;
    } else if (walk.sps_id != pps->seq_parameter_set_id) {
        return CheckVerdict::rejected(CheckReason::stream_violation("slices refer to different SPS"));
    }
    // Redundant pictures are refused in parse_pps, so a second slice at macroblock 0 can only
    // begin another picture.
    if (first_mb == 0 && ++walk.slices_at_zero == 2) {
        return CheckVerdict::rejected(CheckReason::stream_violation("more than one picture"));
    }
    return std::nullopt;
}

// One NAL unit of the access unit. Nothing when the walk goes on.
std::optional<CheckVerdict> check_nal(CheckerState& state, UnitWalk& walk, std::span<const std::uint8_t> nal,
                                      bool synced) {
    const std::uint8_t header = nal[0];
    if (header & 0x80) return CheckVerdict::rejected();
    if (walk.end_of_sequence) {
        return CheckVerdict::rejected(CheckReason::stream_violation("NAL after end of sequence"));
    }
    const unsigned ref_idc = (header >> 5) & 0x03;
    const unsigned type = header & 0x1F;
    if (!emulation_prevention_holds(nal)) {
        return CheckVerdict::rejected(CheckReason::stream_violation("emulation prevention"));
    }
    if (!ref_idc_holds(type, ref_idc))
        return CheckVerdict::rejected(CheckReason::stream_violation("nal_ref_idc"));

    const auto after_picture = [&] {
        return CheckVerdict::rejected(CheckReason::stream_violation("NAL after picture data"));
    };
    const auto result = [](CheckResult r) -> std::optional<CheckVerdict> {
        if (r) return std::nullopt;
        return CheckVerdict::rejected(r.error());
    };
    switch (type) {
        case 1:
        case 5:
            return check_slice(state, walk, nal, type == 5, synced);
        case 6:
            if (walk.slices > 0) return after_picture();
            return result(walk_sei(nal));
        case 7:
            if (walk.slices > 0) return after_picture();
            return result(parse_sps(nal, state.store, state.staging));
        case 8:
            if (walk.slices > 0) return after_picture();
            return result(parse_pps(nal, state.store, state.staging));
        case 9:
            if (walk.slices > 0) return after_picture();
            return std::nullopt;
        case 10:
        case 11:
            // Any further NAL unit is now refused, even a type 11 after a type 10.
            walk.end_of_sequence = true;
            return std::nullopt;
        case 12:
            if (!filler_holds(nal.subspan(1)))
                return CheckVerdict::rejected(CheckReason::bad_value("filler data"));
            return std::nullopt;
        default:
            return CheckVerdict::rejected(CheckReason::unsupported_nal_type(type));
    }
}

}  // namespace

std::unique_ptr<CheckerState> make_checker_state(const StreamLimits& limits) {
    auto state = std::make_unique<CheckerState>();
    state->store.limits = limits;
    return state;
}

void reset_checker(CheckerState& state) noexcept {
    state.store.committed.pps.fill(std::nullopt);
    state.store.committed.sps.fill(std::nullopt);
    state.active_sps.reset();
    state.staging.reset();
}

CheckVerdict check_access_unit(CheckerState& state, std::span<const std::uint8_t> unit,
                               bool synced) noexcept {
    if (unit.empty() || unit.size() > state.store.limits.max_access_unit_bytes)
        return CheckVerdict::rejected();
    std::size_t first = 0;
    while (first < unit.size() && unit[first] == 0) ++first;
    // The unit must open with at least two zeros and a 01, so no bytes ahead of the first start
    // code go unchecked.
    if (first == unit.size() || unit[first] != 0x01 || first < 2) return CheckVerdict::rejected();

    state.staging.reset();
    UnitWalk walk;
    std::size_t start = find_start_code(unit, 0);
    while (start < unit.size()) {
        const std::size_t begin = start + 1;
        const std::size_t next = find_start_code(unit, begin);
        // next is the index of the 01 byte, so next - 2 is where a three-byte start code begins;
        // the trimming below also takes the extra zero of a four-byte one. In 00 00 01 65 88 00 00
        // 00 01, begin is 3, next is 8 and end goes from 6 to 5.
        std::size_t end = next < unit.size() ? next - 2 : unit.size();
        while (end > begin && unit[end - 1] == 0) --end;
        if (end > begin) {
            if (auto verdict = check_nal(state, walk, unit.subspan(begin, end - begin), synced))
                return *verdict;
        }
        start = next;
    }

    if (walk.slices == 0) return CheckVerdict::rejected();
    if (walk.skip) return CheckVerdict::skipped();
    const bool idr = walk.picture == PictureKind::Idr;
    if (!synced && !idr) return CheckVerdict::skipped();
    // A stored SPS may change its content only together with an IDR picture.
    if (state.staging.parameter_set_changed && !idr) return CheckVerdict::rejected();
    const ParameterSetTables& tables = state.staging.current(state.store);
    if (!walk.sps_recorded || !tables.sps[walk.sps_id]) return CheckVerdict::rejected();
    if (walk.slices_at_zero == 0) return CheckVerdict::rejected();

    const SpsEntry& recorded = *tables.sps[walk.sps_id];
    SpsStatus status = SpsStatus::New;
    // The comparison is by bytes, which include the id, so moving to an SPS with another id also
    // counts as Changed.
    if (state.active_sps)
        status = same_sps(recorded, *state.active_sps) ? SpsStatus::Same : SpsStatus::Changed;
    if (status == SpsStatus::Changed && !idr) return CheckVerdict::rejected();

    // The first write to lasting state, so every rejection has to stay above it. The staged tables
    // began as a copy of the committed ones, so entries this unit did not send survive the
    // assignment.
    if (state.staging.active) state.store.committed = state.staging.tables;
    const SpsEntry& committed = *state.store.committed.sps[walk.sps_id];
    if (status != SpsStatus::Same) state.active_sps = committed;

    CheckVerdict verdict{VerdictKind::Accepted, std::nullopt, {}};
    verdict.accepted = AcceptedUnit{committed.summary.cropped_width, committed.summary.cropped_height, idr,
                                    status, walk.end_of_sequence};
    return verdict;
}

}  // namespace qm::media
