#pragma once
// H.264 parameter sets for the bitstream checker: the SPS (with its VUI, HRD and scaling lists), the PPS,
// the SEI message walk, the level limits of Table A-1, and the tables they are stored in.
//
// Guarantees:
// - Every refusal is a returned CheckReason; a refused parameter set changes nothing.
// - A parsed parameter set goes into the access unit's staging copy of the tables (made from the committed
//   tables the first time the unit carries one); the committed tables are only read here. The checker
//   commits the staging copy when the whole access unit is accepted.
// - Only the fields named in PpsEntry and SpsSummary are kept; every other syntax element is read and
//   skipped. Nothing allocates.
//
// Errors (each with the syntax element's name as text unless stated):
// - parse_sps: BadValue "SPS size" (above 512 bytes), Truncated/ForbiddenBit/BadValue "SPS header",
//   a failing read (Truncated or BadValue "exp-golomb code"), a field above its limit, BadValue
//   "frame_cropping", "SPS trailing bits", "max_dec_frame_buffering", ProfileMismatch, LevelAboveFormat,
//   UnsupportedFormat (4:2:0 only, 8 bits only, progressive only, 16x16 at least), PictureLargerThanFormat,
//   the level limits' reasons, ColourNotBt709, StreamViolation "parameter set id repeated in an access unit".
// - parse_pps: BadValue "PPS size" (above 1,024 bytes), the "PPS header" reasons, a failing read or field,
//   Unsupported "slice groups (FMO)" / "redundant pictures", "PPS trailing bits", the repeated id,
//   UnknownSps.
// - walk_sei: BadValue "SEI size" (above 2,048 bytes, or a sum above 32 bits), the "SEI header" reasons,
//   "SEI trailing bits", a truncated message, Unsupported "SEI payload type" (only 0, 1, 4, 5 and 6 pass).
// - check_level_limits: BadValue "level_idc" for a level not in the table, StreamViolation "frame size
//   above the level limit" and "DPB above the level limit".

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "media/playback/check_reason.hpp"

namespace qm::media {

using CheckResult = std::expected<void, CheckReason>;

inline constexpr std::size_t kMaxSpsBytes = 512;
inline constexpr std::size_t kMaxPpsBytes = 1024;
inline constexpr std::size_t kMaxSeiBytes = 2048;
inline constexpr std::size_t kMaxAccessUnitBytes = 2'097'152;

struct PpsEntry {
    bool entropy_coding_mode_flag{false};
    bool weighted_pred_flag{false};
    bool transform_8x8_mode_flag{false};
    bool pic_scaling_matrix_present_flag{false};
    std::uint8_t pic_parameter_set_id{0};
    std::uint8_t seq_parameter_set_id{0};
    std::uint8_t weighted_bipred_idc{0};
    friend bool operator==(const PpsEntry&, const PpsEntry&) = default;
};

struct SpsSummary {
    std::uint8_t video_full_range_flag{0};
    std::uint8_t colour_primaries{2};
    std::uint8_t transfer_characteristics{2};
    std::uint8_t matrix_coefficients{2};
    bool bitstream_restriction_flag{false};
    std::uint8_t max_dec_frame_buffering{0};
    std::uint16_t width_in_mbs{0};
    std::uint16_t frame_height_in_mbs{0};
    std::uint16_t cropped_width{0};
    std::uint16_t cropped_height{0};
    std::uint8_t frame_mbs_only_flag{0};
    std::uint8_t profile_idc{0};
    std::uint8_t constraint_flags{0};  // constraint_set0_flag in the most significant bit
    std::uint8_t level_idc{0};
    std::uint8_t seq_parameter_set_id{0};
    std::uint8_t present{1};
    std::uint8_t luma_bit_depth{8};
    std::uint8_t chroma_bit_depth{8};
    std::uint8_t log2_max_frame_num{4};
    std::uint8_t pic_order_cnt_type{0};
    std::uint8_t max_num_ref_frames{0};
    friend bool operator==(const SpsSummary&, const SpsSummary&) = default;
};

struct SpsEntry {
    std::array<std::uint8_t, kMaxSpsBytes> raw{};  // the whole NAL unit, header byte included
    std::uint16_t length{0};
    SpsSummary summary;
    std::span<const std::uint8_t> raw_bytes() const noexcept { return {raw.data(), length}; }
};

struct ParameterSetTables {
    std::array<std::optional<PpsEntry>, 256> pps;
    std::array<std::optional<SpsEntry>, 32> sps;
};

// What the tile announced, fixed for a decode state.
struct StreamLimits {
    std::uint32_t max_access_unit_bytes{kMaxAccessUnitBytes};
    std::uint16_t format_width{0};
    std::uint16_t format_height{0};
    std::uint8_t format_profile_idc{0};
    std::uint8_t format_level_idc{0};
};

// The committed tables with the stream limits.
struct ParameterSetStore {
    ParameterSetTables committed;
    StreamLimits limits;
};

// What one access unit adds: the staging copy (valid while `active`), the ids seen, and whether an SPS of
// the unit replaced a committed one with other bytes.
struct ParameterSetStaging {
    bool active{false};
    ParameterSetTables tables;
    std::bitset<256> sps_ids;
    std::bitset<256> pps_ids;
    bool parameter_set_changed{false};

    void reset() noexcept {
        active = false;
        sps_ids.reset();
        pps_ids.reset();
        parameter_set_changed = false;
    }
    // The tables a lookup reads: the staging copy when there is one, else the committed ones.
    const ParameterSetTables& current(const ParameterSetStore& store) const noexcept {
        return active ? tables : store.committed;
    }
};

CheckResult parse_sps(std::span<const std::uint8_t> nal, const ParameterSetStore& store,
                      ParameterSetStaging& staging) noexcept;
CheckResult parse_pps(std::span<const std::uint8_t> nal, const ParameterSetStore& store,
                      ParameterSetStaging& staging) noexcept;
CheckResult walk_sei(std::span<const std::uint8_t> nal) noexcept;
CheckResult check_level_limits(const SpsSummary& sps) noexcept;
bool same_sps(const SpsEntry& a, const SpsEntry& b) noexcept;

// Table A-1: MaxFS and MaxDpbMbs of a level, or nothing for a level_idc not in the table.
struct LevelLimits {
    std::uint32_t max_frame_size_mbs;
    std::uint32_t max_dpb_mbs;
};
std::optional<LevelLimits> level_limits(std::uint8_t level_idc) noexcept;

}  // namespace qm::media
