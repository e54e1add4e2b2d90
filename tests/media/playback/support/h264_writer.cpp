/*
 * Writes small H.264 NAL units bit by bit, so that tests can set header fields to values an
 * encoder would not give. The build functions put their fields into a BitWriter in the order of
 * the syntax, close with trailing() and let nal() pack the bits, escape them and add the header
 * byte. annex_b() then joins finished NAL units into a stream.
 */
#include "media/playback/support/h264_writer.hpp"

namespace qm::media::testing {

// Highest bit first: bits(5, 3) adds 1, 0, 1. A count of 0 adds nothing.
void BitWriter::bits(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) bits_.push_back((value >> i) & 1);
}

// Exp-Golomb: as many zeros as value + 1 has bits after its first, then value + 1 itself. For 4
// the code is 5, binary 101, so 00101 is written; 0 becomes a single 1.
void BitWriter::ue(std::uint64_t value) {
    const std::uint64_t code = value + 1;
    unsigned length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    bits(code, length + 1);
}

// Signed values map to 0, 1, -1, 2, -2 as codes 0, 1, 2, 3, 4.
void BitWriter::se(std::int64_t value) {
    ue(value > 0 ? static_cast<std::uint64_t>(2 * value - 1) : static_cast<std::uint64_t>(-2 * value));
}

void BitWriter::trailing() {
    // The stop bit is written even when the data already ends on a byte, which then adds a whole
    // 0x80.
    bits_.push_back(true);
    while (bits_.size() % 8 != 0) bits_.push_back(false);
}

Bytes BitWriter::raw() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

// Keeps start codes from appearing inside a NAL unit: 00 00 01 becomes 00 00 03 01. The count
// restarts after each inserted byte, so four zeros become 00 00 03 00 00.
Bytes escape_rbsp(const Bytes& rbsp) {
    Bytes out;
    unsigned zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 0x03) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes BitWriter::nal(std::uint8_t header) const {
    Bytes out{header};
    const Bytes body = escape_rbsp(raw());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes build_sps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile_idc, 8);
    w.bits(f.constraint_flags, 8);
    w.bits(f.level_idc, 8);
    w.ue(f.sps_id);
    // Only these profiles have the chroma, bit depth and scaling fields; for others the values in
    // f are left out, as a reader would take them for the next fields.
    if (f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 || f.profile_idc == 244) {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3) w.flag(false);
        w.ue(f.bit_depth_luma_minus8);
        w.ue(f.bit_depth_chroma_minus8);
        w.flag(false);
        w.flag(f.scaling_matrix);
        if (f.scaling_matrix) {
            for (int list = 0; list < 8; ++list) {
                w.flag(true);
                const int size = list < 6 ? 16 : 64;
                // The deltas start from 8, so a first delta of 8 gives 16 and the zeros repeat it.
                for (int i = 0; i < size; ++i) w.se(i == 0 ? 8 : 0);  // all 16s: flat
            }
        }
    }
    w.ue(f.log2_max_frame_num_minus4);
    w.ue(f.poc_type);
    if (f.poc_type == 0) {
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.flag(false);
        w.se(0);
        w.se(0);
        w.ue(f.poc_cycle_offsets.size());
        // Written as plain codes; a reader that takes them as signed sees 1 as 1 and 2 as -1.
        for (const std::uint64_t offset : f.poc_cycle_offsets) w.ue(offset);
    }
    w.ue(f.max_num_ref_frames);
    w.flag(false);
    w.ue(f.width_mbs_minus1);
    w.ue(f.height_map_units_minus1);
    w.flag(f.frame_mbs_only);
    if (!f.frame_mbs_only) w.flag(false);
    w.flag(true);
    w.flag(f.crop.has_value());
    if (f.crop) {
        for (unsigned v : *f.crop) w.ue(v);
    }
    w.flag(f.vui);
    if (f.vui) {
        w.flag(false);  // aspect ratio
        w.flag(false);  // overscan
        // Range and colour share one optional block, so either of them brings it in.
        const bool signal = f.full_range || f.colour.has_value();
        w.flag(signal);
        if (signal) {
            w.bits(5, 3);
            w.flag(f.full_range);
            w.flag(f.colour.has_value());
            if (f.colour) {
                for (unsigned v : *f.colour) w.bits(v, 8);
            }
        }
        w.flag(false);  // chroma location
        w.flag(true);   // timing info
        // A tick of 1/60 s, two ticks to a frame: 30 frames a second.
        w.bits(1, 32);
        w.bits(60, 32);
        w.flag(true);
        w.flag(f.nal_hrd);
        if (f.nal_hrd) {
            w.ue(0);
            w.bits(4, 4);
            w.bits(6, 4);
            w.ue(12345);
            w.ue(54321);
            w.flag(true);
            w.bits(0x5AF0F, 20);
        }
        w.flag(false);  // vcl hrd
        // This flag is in the syntax only when a HRD block was written.
        if (f.nal_hrd) w.flag(false);
        w.flag(false);  // pic_struct_present_flag
        w.flag(f.max_dec_frame_buffering.has_value());
        if (f.max_dec_frame_buffering) {
            w.flag(true);
            w.ue(2);
            w.ue(1);
            w.ue(16);
            w.ue(16);
            w.ue(0);
            w.ue(*f.max_dec_frame_buffering);
        }
    }
    w.trailing();
    return w.nal(f.header);
}

Bytes build_pps(const PpsFields& f) {
    BitWriter w;
    w.ue(f.pps_id);
    w.ue(f.sps_id);
    w.flag(f.cabac);
    w.flag(false);
    w.ue(f.slice_groups_minus1);
    if (f.slice_groups_minus1 > 0) w.ue(0);
    w.ue(2);
    w.ue(0);
    w.flag(f.weighted_pred);
    w.bits(f.weighted_bipred_idc, 2);
    w.se(0);
    w.se(0);
    w.se(-2);
    w.flag(true);
    w.flag(false);
    w.flag(f.redundant_pic_cnt);
    // These fields are optional at the end; without them the stop bit follows directly, which is
    // how a reader knows they are absent.
    if (f.extended) {
        w.flag(f.transform_8x8);
        w.flag(false);
        w.se(-2);
    }
    w.trailing();
    return w.nal(f.header);
}

Bytes build_slice(std::uint8_t header, unsigned first_mb, unsigned slice_type, unsigned pps_id) {
    BitWriter w;
    // Macroblock 0 is coded as a single 1 bit, the mark split_access_units() looks for.
    w.ue(first_mb);
    w.ue(slice_type);
    w.ue(pps_id);
    w.bits(0x2B5, 10);  // the rest of a header and some slice data
    w.trailing();
    return w.nal(header);
}

// Expects NAL units that are already escaped and have their header byte.
Bytes annex_b(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

}  // namespace qm::media::testing
