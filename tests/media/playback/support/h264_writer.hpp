#pragma once
// Hand-made H.264 NAL units for the checker's tests: a bit writer with Exp-Golomb codes, and SPS, PPS and
// slice builders whose fields default to a valid 1280x720 High stream (the test changes what it checks).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace qm::media::testing {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
  public:
    void bits(std::uint64_t value, unsigned count);
    void flag(bool value) { bits(value ? 1 : 0, 1); }
    void ue(std::uint64_t value);
    void se(std::int64_t value);
    void trailing();  // the stop bit and zero bits up to the byte boundary
    // The NAL unit: the header byte, then the written bytes with emulation prevention bytes inserted.
    Bytes nal(std::uint8_t header) const;
    // The written bytes as they are (no emulation prevention).
    Bytes raw() const;

  private:
    std::vector<bool> bits_;
};

// Inserts emulation prevention bytes into an RBSP.
Bytes escape_rbsp(const Bytes& rbsp);

struct SpsFields {
    std::uint8_t header{0x67};
    unsigned profile_idc{100};
    unsigned constraint_flags{0};
    unsigned level_idc{31};
    unsigned sps_id{0};
    unsigned chroma_format_idc{1};
    unsigned bit_depth_luma_minus8{0};
    unsigned bit_depth_chroma_minus8{0};
    bool scaling_matrix{false};
    unsigned log2_max_frame_num_minus4{0};
    unsigned poc_type{0};
    std::vector<std::uint64_t> poc_cycle_offsets;  // poc_type 1: offset_for_ref_frame codes (pad an SPS)
    unsigned max_num_ref_frames{3};
    unsigned width_mbs_minus1{79};
    unsigned height_map_units_minus1{44};
    bool frame_mbs_only{true};
    std::optional<std::array<unsigned, 4>> crop;  // left, right, top, bottom
    bool vui{false};
    bool full_range{false};
    std::optional<std::array<unsigned, 3>> colour;  // primaries, transfer, matrix
    bool nal_hrd{false};
    std::optional<unsigned> max_dec_frame_buffering;  // bitstream restriction when set
};
Bytes build_sps(const SpsFields& fields);

struct PpsFields {
    std::uint8_t header{0x68};
    unsigned pps_id{0};
    unsigned sps_id{0};
    bool cabac{false};
    unsigned slice_groups_minus1{0};
    bool weighted_pred{false};
    unsigned weighted_bipred_idc{0};
    bool redundant_pic_cnt{false};
    bool transform_8x8{false};
    bool extended{false};  // write the High tools' fields
};
Bytes build_pps(const PpsFields& fields);

// A slice NAL unit: header 0x65 (IDR) or 0x41, then first_mb_in_slice, slice_type, pps id and some bits.
Bytes build_slice(std::uint8_t header, unsigned first_mb, unsigned slice_type, unsigned pps_id = 0);
inline Bytes idr_slice(unsigned first_mb = 0, unsigned pps_id = 0) {
    return build_slice(0x65, first_mb, 7, pps_id);
}
inline Bytes p_slice(unsigned first_mb = 0, unsigned pps_id = 0) {
    return build_slice(0x41, first_mb, 5, pps_id);
}

// Annex B: each NAL unit after a 00 00 00 01 start code.
Bytes annex_b(std::initializer_list<Bytes> nals);

}  // namespace qm::media::testing
