/*
 * Parses SPS and PPS NAL units, walks SEI messages, and holds an SPS against the announced format
 * and the limits of its level. Each parser reads the fields in bitstream order, also those it has
 * no use for, because every field's position depends on the ones before it. A parameter set that
 * passes goes into the staging area, never into the store, so the caller decides whether it takes
 * effect. A PPS needs its SPS to be staged or committed already, which makes the order of the NAL
 * units within a unit matter.
 */
#include "media/playback/h264_params.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/playback/rbsp_reader.hpp"

namespace qm::media {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Only for a reader that has failed: the error is dereferenced without a test.
CheckResult fail_with(const RbspReader& reader) {
    return std::unexpected(*reader.error());
}

// The header byte of a parameter-set or SEI NAL unit: present, forbidden bit clear, the expected type.
CheckResult check_header(std::span<const std::uint8_t> nal, unsigned type, const char* text) {
    if (nal.empty()) return std::unexpected(CheckReason::truncated(text));
    if (nal[0] & 0x80) return std::unexpected(CheckReason::forbidden_bit(text));
    if ((nal[0] & 0x1F) != type) return std::unexpected(CheckReason::bad_value(text));
    return {};
}

// Scaling lists are read for their syntax only; the values are not kept.
void skip_scaling_lists(RbspReader& reader, unsigned lists) {
    // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
    for (unsigned i = 0; i < lists && !reader.failed(); ++i) {
        if (!reader.read_flag()) continue;
        const unsigned size = i < 6 ? 16 : 64;
        int last = 8;
        int next = 8;
        // A next of 0 ends the coded part of the list, and no further deltas follow in the stream.
        // With last = 8 and a first delta of -8, next is 256 % 256 = 0 and the list takes up a
        // single code. Reading on would eat the bits of the next field.
        for (unsigned j = 0; j < size && next != 0 && !reader.failed(); ++j) {
            const int delta = reader.read_se_in(-128, 127, "delta_scale");
            next = (last + delta + 256) % 256;
            if (next != 0) last = next;
        }
    }
}

void skip_hrd(RbspReader& reader) {
    const std::uint32_t cpb_cnt_minus1 = reader.read_ue_at_most(31, "cpb_cnt_minus1");
    reader.skip_bits(8);  // bit_rate_scale, cpb_size_scale
    // The count is stored minus one, so the loop runs up to and including it, for 1 to 32 entries.
    for (std::uint32_t i = 0; i <= cpb_cnt_minus1 && !reader.failed(); ++i) {
        reader.read_ue();    // bit_rate_value_minus1
        reader.read_ue();    // cpb_size_value_minus1
        reader.read_flag();  // cbr_flag
    }
    reader.skip_bits(20);  // the four length fields
}

// Walks the whole VUI but keeps only the colour description, the range flag and the buffering
// limit. Fields whose presence flag is clear leave the summary as it was. Read errors are not
// returned here; parse_sps tests the reader afterwards.
void read_vui(RbspReader& reader, SpsSummary& sps) {
    if (reader.read_flag()) {                                  // aspect_ratio_info_present_flag
        if (reader.read_bits(8) == 255) reader.skip_bits(32);  // Extended_SAR: sar_width, sar_height
    }
    if (reader.read_flag()) reader.read_flag();  // overscan_info_present_flag, overscan_appropriate_flag
    if (reader.read_flag()) {                    // video_signal_type_present_flag
        reader.skip_bits(3);                     // video_format
        sps.video_full_range_flag = static_cast<std::uint8_t>(reader.read_flag());
        if (reader.read_flag()) {  // colour_description_present_flag
            sps.colour_primaries = static_cast<std::uint8_t>(reader.read_bits(8));
            sps.transfer_characteristics = static_cast<std::uint8_t>(reader.read_bits(8));
            sps.matrix_coefficients = static_cast<std::uint8_t>(reader.read_bits(8));
        }
    }
    if (reader.read_flag()) {  // chroma_loc_info_present_flag
        reader.read_ue_at_most(5, "chroma_sample_loc_type_top_field");
        reader.read_ue_at_most(5, "chroma_sample_loc_type_bottom_field");
    }
    // Two 32-bit numbers and one flag.
    if (reader.read_flag()) reader.skip_bits(65);  // timing info
    const bool nal_hrd = reader.read_flag();
    if (nal_hrd) skip_hrd(reader);
    const bool vcl_hrd = reader.read_flag();
    if (vcl_hrd) skip_hrd(reader);
    // Present once when either HRD block was there, not once for each.
    if (nal_hrd || vcl_hrd) reader.read_flag();  // low_delay_hrd_flag
    reader.read_flag();                          // pic_struct_present_flag
    sps.bitstream_restriction_flag = reader.read_flag();
    if (sps.bitstream_restriction_flag) {
        reader.read_flag();  // motion_vectors_over_pic_boundaries_flag
        reader.read_ue_at_most(16, "max_bytes_per_pic_denom");
        reader.read_ue_at_most(16, "max_bits_per_mb_denom");
        reader.read_ue_at_most(16, "log2_max_mv_length_horizontal");
        reader.read_ue_at_most(16, "log2_max_mv_length_vertical");
        const std::uint32_t reorder = reader.read_ue_at_most(16, "max_num_reorder_frames");
        const std::uint32_t buffering = reader.read_ue_at_most(16, "max_dec_frame_buffering");
        // Frames held back for reordering have to fit in the buffer. The values are compared only
        // if both were really read.
        if (!reader.failed() && reorder > buffering)
            reader.fail(CheckReason::bad_value("max_num_reorder_frames"));
        sps.max_dec_frame_buffering = static_cast<std::uint8_t>(buffering);
    }
}

// The profiles whose SPS carries the chroma format, bit depths and scaling lists. A profile
// missing here would have those bits read as the fields that follow them, and the rest of the SPS
// would be misread.
bool profile_has_chroma_syntax(std::uint8_t profile) {
    switch (profile) {
        case 44:
        case 83:
        case 86:
        case 100:
        case 110:
        case 118:
        case 122:
        case 128:
        case 134:
        case 135:
        case 138:
        case 139:
        case 244:
            return true;
        default:
            return false;
    }
}

// The format's profile is an upper bound: a High stream also takes Main and Constrained Baseline.
// A format profile other than 66, 77 or 100 allows nothing.
bool profile_allowed(std::uint8_t format_profile, const SpsSummary& sps) {
    const std::uint8_t profile = sps.profile_idc;
    bool allowed = false;
    switch (format_profile) {
        case 66:
            allowed = profile == 66;
            break;
        case 77:
            allowed = profile == 66 || profile == 77;
            break;
        case 100:
            allowed = profile == 66 || profile == 77 || profile == 100;
            break;
        default:
            allowed = false;
    }
    // Baseline inside a Main or High stream must be Constrained Baseline.
    if (allowed && profile == 66 && format_profile != 66) allowed = (sps.constraint_flags & 0x40) != 0;
    return allowed;
}

// Rounds down by counting up. The largest value passed in is 8 * 139264 = 1114112, which takes
// 1055 steps. The product is formed in 64 bits so that it cannot wrap.
std::uint32_t integer_sqrt(std::uint32_t value) {
    std::uint32_t root = 0;
    while ((std::uint64_t{root} + 1) * (root + 1) <= value) ++root;
    return root;
}

// Macroblocks needed to cover a length in pixels: 1080 gives 1095 / 16 = 68, and 1920 gives 120.
std::uint32_t ceil_div16(std::uint32_t value) {
    return (value + 15) / 16;
}

}  // namespace

// The largest frame and the decoded picture buffer, both in macroblocks. level_idc is ten times
// the level number, so 40 is level 4. An unlisted value gives nothing, which check_level_limits
// turns into a bad value.
std::optional<LevelLimits> level_limits(std::uint8_t level_idc) noexcept {
    switch (level_idc) {
        case 9:
        case 10:
            return LevelLimits{99, 396};
        case 11:
            return LevelLimits{396, 900};
        case 12:
        case 13:
        case 20:
            return LevelLimits{396, 2376};
        case 21:
            return LevelLimits{792, 4752};
        case 22:
        case 30:
            return LevelLimits{1620, 8100};
        case 31:
            return LevelLimits{3600, 18000};
        case 32:
            return LevelLimits{5120, 20480};
        case 40:
        case 41:
            return LevelLimits{8192, 32768};
        case 42:
            return LevelLimits{8704, 34816};
        case 50:
            return LevelLimits{22080, 110400};
        case 51:
        case 52:
            return LevelLimits{36864, 184320};
        case 60:
        case 61:
        case 62:
            return LevelLimits{139264, 696320};
        default:
            return std::nullopt;
    }
}

CheckResult check_level_limits(const SpsSummary& sps) noexcept {
    const auto limits = level_limits(sps.level_idc);
    if (!limits) return std::unexpected(CheckReason::bad_value("level_idc"));
    const std::uint32_t w = sps.width_in_mbs;
    const std::uint32_t h = sps.frame_height_in_mbs;
    const std::uint32_t frame_mbs = w * h;
    // Bounds each side as well as the area, so long thin frames are refused. At level 4 the side
    // may be 256, the root of 8 * 8192, so 512x16 macroblocks fail although their area of 8192
    // would fit.
    const std::uint32_t side = integer_sqrt(8 * limits->max_frame_size_mbs);
    if (frame_mbs > limits->max_frame_size_mbs || w > side || h > side) {
        return std::unexpected(CheckReason::stream_violation("frame size above the level limit"));
    }
    // How many frames of this size the buffer holds, at most 16. At level 4, a 1920x1088 frame has
    // 120 * 68 = 8160 macroblocks and 32768 / 8160 gives 4 frames. The test for 0 keeps the
    // division defined.
    const std::uint32_t dpb_frames =
        frame_mbs == 0 ? 0 : std::min<std::uint32_t>(limits->max_dpb_mbs / frame_mbs, 16);
    if (sps.max_num_ref_frames > dpb_frames ||
        (sps.bitstream_restriction_flag && sps.max_dec_frame_buffering > dpb_frames)) {
        return std::unexpected(CheckReason::stream_violation("DPB above the level limit"));
    }
    return {};
}

// Compares the complete NAL units, header byte included, so the same fields sent with another
// nal_ref_idc count as different. The lengths are compared first, which keeps memcmp within the
// bytes both entries have filled.
bool same_sps(const SpsEntry& a, const SpsEntry& b) noexcept {
    return a.length == b.length && std::memcmp(a.raw.data(), b.raw.data(), a.length) == 0;
}

// Works in three stages: read all the syntax, then hold the values against the format and level,
// then stage the entry. The staging area is touched only in the last stage, so an SPS refused for
// its content leaves nothing there.
CheckResult parse_sps(std::span<const std::uint8_t> nal, const ParameterSetStore& store,
                      ParameterSetStaging& staging) noexcept {
    if (nal.size() > kMaxSpsBytes) return std::unexpected(CheckReason::bad_value("SPS size"));
    if (auto header = check_header(nal, 7, "SPS header"); !header) return header;

    RbspReader reader(nal.subspan(1));
    SpsSummary sps;
    sps.profile_idc = static_cast<std::uint8_t>(reader.read_bits(8));
    sps.constraint_flags = static_cast<std::uint8_t>(reader.read_bits(8));
    sps.level_idc = static_cast<std::uint8_t>(reader.read_bits(8));
    sps.seq_parameter_set_id = static_cast<std::uint8_t>(reader.read_ue_at_most(31, "seq_parameter_set_id"));

    // Profiles without the chroma fields are 4:2:0 by definition.
    std::uint32_t chroma_format_idc = 1;
    if (profile_has_chroma_syntax(sps.profile_idc)) {
        chroma_format_idc = reader.read_ue_at_most(3, "chroma_format_idc");
        if (chroma_format_idc == 3) reader.read_flag();  // separate_colour_plane_flag
        sps.luma_bit_depth =
            static_cast<std::uint8_t>(reader.read_ue_at_most(6, "bit_depth_luma_minus8") + 8);
        sps.chroma_bit_depth =
            static_cast<std::uint8_t>(reader.read_ue_at_most(6, "bit_depth_chroma_minus8") + 8);
        reader.read_flag();  // qpprime_y_zero_transform_bypass_flag
        // 4:4:4 has four more 8x8 lists, for its two full-size chroma planes.
        if (reader.read_flag()) skip_scaling_lists(reader, chroma_format_idc == 3 ? 12 : 8);
    }
    sps.log2_max_frame_num =
        static_cast<std::uint8_t>(reader.read_ue_at_most(12, "log2_max_frame_num_minus4") + 4);
    sps.pic_order_cnt_type = static_cast<std::uint8_t>(reader.read_ue_at_most(2, "pic_order_cnt_type"));
    // Type 2 has no fields of its own, so it needs no branch.
    if (sps.pic_order_cnt_type == 0) {
        reader.read_ue_at_most(12, "log2_max_pic_order_cnt_lsb_minus4");
    } else if (sps.pic_order_cnt_type == 1) {
        reader.read_flag();  // delta_pic_order_always_zero_flag
        // The offsets are signed codes in the standard, but signed and unsigned Exp-Golomb codes
        // have the same length, so reading them as unsigned skips the right number of bits.
        reader.read_ue();    // offset_for_non_ref_pic
        reader.read_ue();    // offset_for_top_to_bottom_field
        const std::uint32_t cycle = reader.read_ue_at_most(255, "num_ref_frames_in_pic_order_cnt_cycle");
        for (std::uint32_t i = 0; i < cycle && !reader.failed(); ++i)
            reader.read_ue();  // offset_for_ref_frame
    }
    sps.max_num_ref_frames = static_cast<std::uint8_t>(reader.read_ue_at_most(16, "max_num_ref_frames"));
    reader.read_flag();  // gaps_in_frame_num_value_allowed_flag
    // At most 512 macroblocks, or 8192 pixels. Even a height doubled for field coding stays at
    // 16384 and fits the 16-bit summary fields.
    const std::uint32_t width_minus1 = reader.read_ue_at_most(511, "pic_width_in_mbs_minus1");
    const std::uint32_t height_minus1 = reader.read_ue_at_most(511, "pic_height_in_map_units_minus1");
    sps.frame_mbs_only_flag = static_cast<std::uint8_t>(reader.read_flag());
    if (!sps.frame_mbs_only_flag) reader.read_flag();  // mb_adaptive_frame_field_flag
    reader.read_flag();                                // direct_8x8_inference_flag
    // 64 bits, so that two full 32-bit offsets can be added without wrapping.
    std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (reader.read_flag()) {
        crop_left = reader.read_ue();
        crop_right = reader.read_ue();
        crop_top = reader.read_ue();
        crop_bottom = reader.read_ue();
    }
    // Has to come before the arithmetic below, which is meaningless on values that were not read.
    if (reader.failed()) return fail_with(reader);

    const std::uint32_t w = width_minus1 + 1;
    // Without frame_mbs_only_flag the coded height counts field rows, so it is doubled.
    const std::uint32_t h = (height_minus1 + 1) * (2 - sps.frame_mbs_only_flag);
    // Crop offsets count chroma samples, so for progressive 4:2:0 one step is two pixels each way.
    // A 1080-line picture is coded as 68 rows, or 1088 lines, and a crop_bottom of 4 removes 2 * 4
    // = 8 of them.
    const std::uint64_t unit_x = (chroma_format_idc == 0 || chroma_format_idc == 3) ? 1 : 2;
    const std::uint64_t unit_y = (2 - sps.frame_mbs_only_flag) * (chroma_format_idc == 1 ? 2 : 1);
    const std::uint64_t crop_x = crop_left + crop_right;
    const std::uint64_t crop_y = crop_top + crop_bottom;
    // The crop has to be strictly smaller than the frame, so at least one pixel is left and the
    // subtractions below cannot wrap.
    if (crop_x > kU32Max || crop_y > kU32Max || unit_x * crop_x > kU32Max || unit_y * crop_y > kU32Max ||
        unit_x * crop_x >= 16ull * w || unit_y * crop_y >= 16ull * h) {
        return std::unexpected(CheckReason::bad_value("frame_cropping"));
    }
    sps.width_in_mbs = static_cast<std::uint16_t>(w);
    sps.frame_height_in_mbs = static_cast<std::uint16_t>(h);
    sps.cropped_width = static_cast<std::uint16_t>(16ull * w - unit_x * crop_x);
    sps.cropped_height = static_cast<std::uint16_t>(16ull * h - unit_y * crop_y);

    if (reader.read_flag()) read_vui(reader, sps);  // vui_parameters_present_flag
    if (reader.failed()) return fail_with(reader);
    if (!reader.at_rbsp_trailing_bits()) return std::unexpected(CheckReason::bad_value("SPS trailing bits"));
    // The buffer must hold at least the reference frames. Tested only when the stream states a
    // size.
    if (sps.bitstream_restriction_flag && sps.max_dec_frame_buffering < sps.max_num_ref_frames) {
        return std::unexpected(CheckReason::bad_value("max_dec_frame_buffering"));
    }

    const StreamLimits& limits = store.limits;
    if (!profile_allowed(limits.format_profile_idc, sps)) {
        return std::unexpected(CheckReason::profile_mismatch(limits.format_profile_idc, sps.profile_idc));
    }
    if (sps.level_idc > limits.format_level_idc) {
        return std::unexpected(CheckReason::level_above_format(limits.format_level_idc, sps.level_idc));
    }
    if (chroma_format_idc != 1)
        return std::unexpected(CheckReason::unsupported_format("chroma format other than 4:2:0"));
    if (sps.luma_bit_depth != 8 || sps.chroma_bit_depth != 8) {
        return std::unexpected(CheckReason::unsupported_format("bit depth other than 8"));
    }
    if (!sps.frame_mbs_only_flag) return std::unexpected(CheckReason::unsupported_format("interlaced"));
    // The coded size is bounded as well as the cropped one. Otherwise a huge frame cropped down to
    // the announced size would pass. A 1920x1080 format allows 120x68 macroblocks.
    if (sps.cropped_width > limits.format_width || sps.cropped_height > limits.format_height ||
        w > ceil_div16(limits.format_width) || h > ceil_div16(limits.format_height)) {
        return std::unexpected(
            CheckReason::picture_larger_than_format(sps.cropped_width, sps.cropped_height));
    }
    if (sps.cropped_width < 16 || sps.cropped_height < 16) {
        return std::unexpected(CheckReason::unsupported_format("picture smaller than 16x16"));
    }
    if (auto level = check_level_limits(sps); !level) return level;
    // In the standard's colour tables 1 is BT.709 and 2 is unspecified; other codes are refused.
    auto bt709_or_unspecified = [](std::uint8_t v) { return v == 1 || v == 2; };
    if (sps.video_full_range_flag != 0 || !bt709_or_unspecified(sps.colour_primaries) ||
        !bt709_or_unspecified(sps.transfer_characteristics) ||
        !bt709_or_unspecified(sps.matrix_coefficients)) {
        return std::unexpected(CheckReason::colour_not_bt709());
    }

    const std::uint8_t id = sps.seq_parameter_set_id;
    // A second SPS with the same id is refused even if its bytes are identical.
    if (staging.sps_ids.test(id)) {
        return std::unexpected(CheckReason::stream_violation("parameter set id repeated in an access unit"));
    }
    staging.sps_ids.set(id);

    SpsEntry entry;
    // The size test at the top of the function bounds this copy.
    std::memcpy(entry.raw.data(), nal.data(), nal.size());
    entry.length = static_cast<std::uint16_t>(nal.size());
    entry.summary = sps;
    const auto& committed = store.committed.sps[id];
    // Set only when a committed entry gets other bytes. A first SPS under an id and an exact
    // repeat leave the flag alone, so both may come with a non-IDR picture.
    if (committed && !same_sps(*committed, entry)) staging.parameter_set_changed = true;
    // The first parameter set of a unit copies the committed tables; later ones add to that copy.
    // A unit without parameter sets is spared the copy.
    if (!staging.active) {
        staging.tables = store.committed;
        staging.active = true;
    }
    staging.tables.sps[id] = entry;
    return {};
}

// Stages a PPS in the same way as parse_sps. Whether its coding tools suit the profile is left to
// the slice check, as the SPS may still be replaced.
CheckResult parse_pps(std::span<const std::uint8_t> nal, const ParameterSetStore& store,
                      ParameterSetStaging& staging) noexcept {
    if (nal.size() > kMaxPpsBytes) return std::unexpected(CheckReason::bad_value("PPS size"));
    if (auto header = check_header(nal, 8, "PPS header"); !header) return header;

    RbspReader reader(nal.subspan(1));
    PpsEntry pps;
    pps.pic_parameter_set_id = static_cast<std::uint8_t>(reader.read_ue_at_most(255, "pic_parameter_set_id"));
    pps.seq_parameter_set_id = static_cast<std::uint8_t>(reader.read_ue_at_most(31, "seq_parameter_set_id"));
    pps.entropy_coding_mode_flag = reader.read_flag();
    reader.read_flag();  // bottom_field_pic_order_in_frame_present_flag
    // Tested before anything else is read, because slice groups would insert further fields at
    // this point.
    const std::uint32_t slice_groups_minus1 = reader.read_ue();
    if (reader.failed()) return fail_with(reader);
    if (slice_groups_minus1 > 0) return std::unexpected(CheckReason::unsupported("slice groups (FMO)"));
    reader.read_ue_at_most(31, "num_ref_idx_l0_default_active_minus1");
    reader.read_ue_at_most(31, "num_ref_idx_l1_default_active_minus1");
    pps.weighted_pred_flag = reader.read_flag();
    pps.weighted_bipred_idc = static_cast<std::uint8_t>(reader.read_bits(2));
    // The field has two bits but only three defined values, so 3 is refused.
    if (!reader.failed() && pps.weighted_bipred_idc > 2)
        reader.fail(CheckReason::bad_value("weighted_bipred_idc"));
    reader.read_se_in(-26, 25, "pic_init_qp_minus26");
    reader.read_se_in(-26, 25, "pic_init_qs_minus26");
    reader.read_se_in(-12, 12, "chroma_qp_index_offset");
    reader.read_flag();  // deblocking_filter_control_present_flag
    reader.read_flag();  // constrained_intra_pred_flag
    const bool redundant = reader.read_flag();
    if (reader.failed()) return fail_with(reader);
    if (redundant) return std::unexpected(CheckReason::unsupported("redundant pictures"));
    // The fields from here on are an optional tail. A PPS that ends before it keeps the entry's
    // initial values for both flags.
    if (reader.more_rbsp_data()) {
        pps.transform_8x8_mode_flag = reader.read_flag();
        pps.pic_scaling_matrix_present_flag = reader.read_flag();
        // Six 4x4 lists, plus two 8x8 lists when the 8x8 transform is on. Two are enough because
        // parse_sps refuses 4:4:4.
        if (pps.pic_scaling_matrix_present_flag)
            skip_scaling_lists(reader, 6 + 2 * pps.transform_8x8_mode_flag);
        reader.read_se_in(-12, 12, "second_chroma_qp_index_offset");
        if (reader.failed()) return fail_with(reader);
    }
    if (!reader.at_rbsp_trailing_bits()) return std::unexpected(CheckReason::bad_value("PPS trailing bits"));

    const std::uint8_t id = pps.pic_parameter_set_id;
    if (staging.pps_ids.test(id)) {
        return std::unexpected(CheckReason::stream_violation("parameter set id repeated in an access unit"));
    }
    staging.pps_ids.set(id);
    // The SPS may come from this unit or an earlier one, but within a unit it has to precede the
    // PPS.
    if (!staging.current(store).sps[pps.seq_parameter_set_id])
        return std::unexpected(CheckReason::unknown_sps());
    if (!staging.active) {
        staging.tables = store.committed;
        staging.active = true;
    }
    staging.tables.pps[id] = pps;
    return {};
}

// Checks that the messages fill the NAL unit exactly and are of accepted types; the payloads
// themselves are not interpreted.
CheckResult walk_sei(std::span<const std::uint8_t> nal) noexcept {
    if (nal.size() > kMaxSeiBytes) return std::unexpected(CheckReason::bad_value("SEI size"));
    if (auto header = check_header(nal, 6, "SEI header"); !header) return header;

    // The RBSP with its emulation prevention bytes taken out.
    std::array<std::uint8_t, kMaxSeiBytes> rbsp;
    std::size_t length = 0;
    unsigned zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
        const std::uint8_t byte = nal[i];
        // The zero count restarts after a dropped byte, so in 00 00 03 00 00 03 both 03 bytes are
        // taken out. Sizes in SEI count the bytes without them, hence the copy.
        if (byte == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp[length++] = byte;
    }

    const CheckReason truncated = CheckReason::truncated("exp-golomb code");
    std::size_t at = 0;
    // Type and size are coded as a run of FF bytes plus one smaller last byte, all added up: FF FF
    // 05 is 255 + 255 + 5 = 515.
    auto read_sum = [&](std::uint32_t& sum) -> CheckResult {
        std::uint64_t total = 0;
        for (;;) {
            if (at >= length) return std::unexpected(truncated);
            const std::uint8_t byte = rbsp[at++];
            total += byte;
            if (total > kU32Max) return std::unexpected(CheckReason::bad_value("SEI size"));
            if (byte != 0xFF) break;
        }
        sum = static_cast<std::uint32_t>(total);
        return {};
    };
    // Each pass consumes at least two bytes or returns, so the loop ends. The only good way out is
    // a lone 80 as the last byte; running out of bytes without it is an error.
    for (;;) {
        if (at >= length) return std::unexpected(CheckReason::bad_value("SEI trailing bits"));
        if (at + 1 == length && rbsp[at] == 0x80) return {};
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        if (auto r = read_sum(type); !r) return r;
        if (auto r = read_sum(size); !r) return r;
        if (type != 0 && type != 1 && type != 4 && type != 5 && type != 6) {
            return std::unexpected(CheckReason::unsupported("SEI payload type"));
        }
        // at never exceeds length here, so the subtraction cannot wrap, whereas at + size could on
        // a narrow size type.
        if (size > length - at) return std::unexpected(truncated);
        at += size;
    }
}

}  // namespace qm::media
