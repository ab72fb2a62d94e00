/*
 * Builds byte streams from plain spec structs. makeSps(), makePps() and makeSlice() each write
 * their fields into a BitWriter, close it with trailing() and hand it to nal(), which wraps it as
 * one unit; append() joins units into a stream. A slice must be made from the same specs as the
 * parameter sets it follows, since they decide field widths and which optional fields are present.
 * The order of the writes is the syntax itself: one field moved, added or dropped shifts
 * everything after it.
 */
#pragma once

// Test helper: writes H.264 parameter sets and slice headers bit by bit, so
// tests can make streams no encoder here produces (every picture order count
// type, long-term references, memory management operations, many slices).
// The slice data after the header is filler: the recording device does not
// decode it.

#include <cstdint>
#include <vector>

namespace h264test {

// Bits go in from the most significant end. m_bytes holds just enough bytes for m_bits, and the
// unused low bits of the last byte are zero.
class BitWriter {
public:
    // Writes the low n bits of v, for n up to 32; higher bits are dropped. A frame_num of 18 in a
    // 4-bit field thus goes out as 2, wrapping as a real stream does.
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void bit(uint32_t b) {
        if (m_bits % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    void ue(uint32_t v) {
        // Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For v =
        // 4, x is 5 (101) and len 2, giving 00101. The 64-bit x keeps the largest v from wrapping
        // to 0.
        uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        for (int i = len; i >= 0; --i) bit((x >> i) & 1);
    }
    void se(int32_t v) {
        // Signed values alternate in the unsigned code: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
        ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v}));
    }
    void trailing() {
        // The stop bit is written even when the data is already aligned, which then adds a whole
        // byte 0x80.
        bit(1);
        while (m_bits % 8) bit(0);
    }
    size_t bits() const { return m_bits; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};

// 00 00 00 01, the header byte, the payload with emulation prevention.
inline std::vector<uint8_t> nal(int refIdc, int type, const BitWriter& payload) {
    // Two bits of refIdc above five bits of type: 3 and 7 give 0x67.
    std::vector<uint8_t> out = {0, 0, 0, 1, static_cast<uint8_t>((refIdc << 5) | type)};
    int zeros = 0;
    for (uint8_t b : payload.bytes()) {
        // After two zeros a byte of 0 to 3 could look like a start code or an escape, so a 3 goes
        // in between: 00 00 01 becomes 00 00 03 01. The inserted byte breaks the run, hence the
        // reset.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe 320x240 (20 by 15 macroblocks) with a 4-bit frame_num and a 6-bit order
// count, so short tests already reach the wraps at 16 and 64.
struct SpsSpec {
    int profile_idc = 66;
    int level_idc = 30;
    int log2_max_frame_num_minus4 = 0;
    int pic_order_cnt_type = 0;
    int log2_max_pic_order_cnt_lsb_minus4 = 2;
    int delta_pic_order_always_zero_flag = 0;
    int offset_for_non_ref_pic = 0;
    int offset_for_top_to_bottom_field = 0;
    std::vector<int> offset_for_ref_frame;
    int num_ref_frames = 4;
    int width_mbs = 20;
    int height_mbs = 15;
    int crop_bottom = 0;  // frame_crop_bottom_offset; cropping on when non-zero
};

inline std::vector<uint8_t> makeSps(const SpsSpec& s) {
    BitWriter w;
    w.u(8, s.profile_idc);
    w.u(8, 0);
    w.u(8, s.level_idc);
    w.ue(0);  // seq_parameter_set_id
    // High profile carries the chroma format, bit depths and scaling flags here; only profile_idc
    // 100 is given them.
    if (s.profile_idc == 100) {
        w.ue(1);  // chroma_format_idc
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(0);
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
        w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    } else if (s.pic_order_cnt_type == 1) {
        w.bit(s.delta_pic_order_always_zero_flag);
        w.se(s.offset_for_non_ref_pic);
        w.se(s.offset_for_top_to_bottom_field);
        w.ue(static_cast<uint32_t>(s.offset_for_ref_frame.size()));
        for (int o : s.offset_for_ref_frame) w.se(o);
    }
    w.ue(s.num_ref_frames);
    w.bit(0);  // gaps_in_frame_num_value_allowed_flag
    // Sizes are stored less one, so both must be at least 1.
    w.ue(s.width_mbs - 1);
    w.ue(s.height_mbs - 1);
    w.bit(1);  // frame_mbs_only_flag
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(s.crop_bottom != 0);
    if (s.crop_bottom != 0) {
        // Left, right and top stay 0. For 4:2:0 frames the bottom offset counts pairs of rows: 68
        // macroblock rows (1088) with crop_bottom 4 give 1080.
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(s.crop_bottom);
    }
    w.bit(0);  // vui_parameters_present_flag
    w.trailing();
    return nal(3, 7, w);
}

struct PpsSpec {
    int entropy_coding_mode_flag = 0;
    int bottom_field_pic_order_in_frame_present_flag = 0;
    int num_ref_idx_l0_default_active_minus1 = 0;
    int transform_8x8_mode_flag = -1;  // -1: no extension fields at all
};

inline std::vector<uint8_t> makePps(const PpsSpec& p) {
    BitWriter w;
    w.ue(0);
    w.ue(0);
    w.bit(p.entropy_coding_mode_flag);
    w.bit(p.bottom_field_pic_order_in_frame_present_flag);
    w.ue(0);  // num_slice_groups_minus1
    w.ue(p.num_ref_idx_l0_default_active_minus1);
    w.ue(0);
    w.bit(0);
    w.u(2, 0);
    w.se(0);
    w.se(0);
    w.se(0);
    // makeSlice() always writes disable_deblocking_filter_idc, which a reader expects only when
    // this bit is set.
    w.bit(1);  // deblocking_filter_control_present_flag
    w.bit(0);
    w.bit(0);
    // A value of 0 still writes the extension, with the transform switched off; only a negative
    // one leaves it out.
    if (p.transform_8x8_mode_flag >= 0) {
        w.bit(p.transform_8x8_mode_flag);
        w.bit(0);
        w.se(0);
    }
    w.trailing();
    return nal(3, 8, w);
}

// Which members are written depends on op: 1, 2 and 4 use a, 3 uses both, 6 uses only idx, and 5
// uses neither.
struct MmcoSpec {
    int op;
    int a = 0;    // difference_of_pic_nums_minus1, long_term_pic_num or max_long_term_frame_idx_plus1
    int idx = 0;  // long_term_frame_idx (ops 3 and 6)
};

struct SliceSpec {
    bool idr = false;
    int nal_ref_idc = 2;
    int slice_type = 5;  // P, all slices of the picture alike
    int first_mb = 0;
    int frame_num = 0;
    int pic_order_cnt_lsb = 0;
    int delta_pic_order_cnt[2] = {0, 0};
    bool long_term_reference_flag = false;
    std::vector<MmcoSpec> mmco;  // non-empty: adaptive marking
    int filler_bytes = 8;
};

// Slice header for the SpsSpec / PpsSpec above (log2 widths taken from sps).
inline std::vector<uint8_t> makeSlice(const SpsSpec& sps, const PpsSpec& pps, const SliceSpec& s,
                                      size_t* headerBits = nullptr) {
    BitWriter w;
    w.ue(s.first_mb);
    w.ue(s.slice_type);
    w.ue(0);  // pic_parameter_set_id
    w.u(sps.log2_max_frame_num_minus4 + 4, s.frame_num);
    if (s.idr) w.ue(0);  // idr_pic_id
    if (sps.pic_order_cnt_type == 0) {
        w.u(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, s.pic_order_cnt_lsb);
        // The bottom field's delta is fixed at 0, so under type 0 both fields get the same count.
        if (pps.bottom_field_pic_order_in_frame_present_flag) w.se(0);
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        w.se(s.delta_pic_order_cnt[0]);
        if (pps.bottom_field_pic_order_in_frame_present_flag) w.se(s.delta_pic_order_cnt[1]);
    }
    // Types 5 to 9 mean the same as 0 to 4, so the default 5 becomes 0, a P slice; 1 is B and 2 is
    // I.
    const int kind = s.slice_type % 5;
    if (kind == 1) w.bit(1);  // direct_spatial_mv_pred_flag
    if (kind == 0 || kind == 1) {
        w.bit(0);  // num_ref_idx_active_override_flag
        w.bit(0);  // ref_pic_list_modification_flag_l0
        if (kind == 1) w.bit(0);
    }
    // Marking exists only in reference pictures. An IDR picture has two flags in its place, so
    // s.mmco is ignored there.
    if (s.nal_ref_idc != 0) {
        if (s.idr) {
            w.bit(0);
            w.bit(s.long_term_reference_flag);
        } else {
            w.bit(!s.mmco.empty());
            if (!s.mmco.empty()) {
                for (const MmcoSpec& m : s.mmco) {
                    w.ue(m.op);
                    if (m.op == 1 || m.op == 3 || m.op == 2 || m.op == 4) w.ue(m.a);
                    if (m.op == 3 || m.op == 6) w.ue(m.idx);
                }
                // Operation 0 ends the list; without it the following fields would be read as more
                // operations.
                w.ue(0);
            }
        }
    }
    if (pps.entropy_coding_mode_flag && kind != 2) w.ue(0);  // cabac_init_idc
    w.se(0);                                                 // slice_qp_delta
    w.ue(1);                                                 // disable_deblocking_filter_idc
    // Counted from after the NAL header byte and before nal() inserts any escape bytes.
    if (headerBits != nullptr) *headerBits = w.bits();
    for (int i = 0; i < s.filler_bytes; ++i) w.u(8, 0x5A + i);
    w.trailing();
    return nal(s.nal_ref_idc, s.idr ? 5 : 1, w);
}

// The two must be different vectors, since insert() may not take a range from the vector it grows.
inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace h264test
