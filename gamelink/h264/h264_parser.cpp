/*
 * Splits Annex B data into NAL units and reads the headers of H.264 units. parseNal copies the
 * payload without its emulation-prevention bytes into m_rbsp, wraps it in a BitReader and hands it
 * to parseSps, parsePps or parseSlice by unit type. Each of these fills a local struct and copies
 * it into the parser only once everything it reads has parsed, so a bad unit leaves the earlier
 * results in place. A slice is read with the widths and flags of the parameter sets it names, so
 * both sets must have been parsed before it.
 */
#include "gamelink/h264/h264_parser.h"

#include <algorithm>
#include <cstring>

namespace cg::client::video::h264 {

// The offsets are relative to data, so a caller walks a stream by searching again from data +
// *end. For 00 00 01 67 01 02 00 00 01 68 they are 3 and 6. When the result is false, neither
// output is written.
bool findNalUnit(const uint8_t* data, size_t len, size_t* begin, size_t* end) {
    if (data == nullptr || len < 5) return false;
    size_t start = 0;
    bool found = false;
    for (size_t p = 0; p + 4 < len; ++p) {
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
            start = p + 3;
            found = true;
            break;
        }
        // The loop needs four bytes after p, so in a five-byte buffer 00 00 00 01 xx only p = 0 is
        // tried; the three-byte test alone would miss that prefix.
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) {
            start = p + 4;
            found = true;
            break;
        }
    }
    if (!found) return false;
    // A unit that reaches the end of the data ends there: its last bytes are
    // part of it (the last unit of a file or of an access unit).
    size_t stop = len;
    // Three zeros end the unit too, since zero bytes ahead of the next start code do not belong to
    // it; before a 00 00 00 01 prefix the unit stops at the first of its zeros.
    for (size_t q = start; q + 3 <= len; ++q) {
        if (data[q] == 0 && data[q + 1] == 0 && (data[q + 2] == 0 || data[q + 2] == 1)) {
            stop = q;
            break;
        }
    }
    *begin = start;
    *end = stop;
    return true;
}

// Reads bits of an RBSP, most significant first. Reading past the end sets
// the failure flag and yields zeros, so a parse checks ok() at its end (and
// before any value it uses as an index or a loop count).
class BitReader {
public:
    BitReader(const uint8_t* data, size_t len) : m_data(data), m_bits(len * 8) {}

    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        if (m_pos >= m_bits) {
            m_failed = true;
            return 0;
        }
        // The upper part of the position picks the byte, the low three bits the shift: position 10
        // reads byte 1 shifted right by 5.
        uint32_t b = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }
    // ue(v); values beyond 32 bits mark the reader failed.
    uint32_t ue() {
        // Counts the leading zeros, then reads as many bits after the 1: 00101 has two zeros, so
        // the value is 4 - 1 + 1 = 4. With 31 zeros the largest result is 2^32 - 2, which still
        // fits; a 32nd zero fails.
        int zeros = 0;
        while (bit() == 0) {
            if (m_failed || ++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
    }
    int32_t se() {
        // Codes 1, 2, 3 and 4 give 1, -1, 2 and -2. The signed 64-bit type is needed because k / 2
        // is unsigned and its negation would wrap.
        uint32_t k = ue();
        int64_t v = (k & 1) ? (static_cast<int64_t>(k) + 1) / 2 : -static_cast<int64_t>(k / 2);
        return static_cast<int32_t>(v);
    }
    // ue(v) that must lie in [0, max]; outside it the reader fails.
    int ueMax(uint32_t max) {
        uint32_t v = ue();
        if (v > max) m_failed = true;
        // A failed reader gives 0, so the result is in range as an index or loop count even before
        // the caller looks at ok().
        return m_failed ? 0 : static_cast<int>(v);
    }
    int seRange(int lo, int hi) {
        int32_t v = se();
        if (v < lo || v > hi) m_failed = true;
        return m_failed ? 0 : v;
    }
    void skip(size_t n) {
        // The position may pass the end here; bit() compares with >=, so later reads fail instead
        // of touching memory beyond the buffer.
        m_pos += n;
        if (m_pos > m_bits) m_failed = true;
    }
    bool ok() const { return !m_failed; }
    size_t position() const { return m_pos; }
    // more_rbsp_data(): data remains before the rbsp_stop_one_bit.
    bool moreRbspData() const {
        if (m_failed || m_pos >= m_bits) return false;
        // Walks back over the trailing zeros to the last set bit. With 1000 0000 left, last
        // becomes m_pos + 1 and no data remains; with 1100 0000 it becomes m_pos + 2, so one data
        // bit does.
        size_t last = m_bits;  // one past the last set bit
        while (last > m_pos) {
            size_t b = last - 1;
            if ((m_data[b >> 3] >> (7 - (b & 7))) & 1) break;
            --last;
        }
        // last - 1 is the stop bit; data remains when it lies after m_pos.
        return last > m_pos + 1;
    }

private:
    const uint8_t* m_data;
    size_t m_bits;
    size_t m_pos = 0;
    bool m_failed = false;
};

namespace {

// The list is decoded only to get past it, because its coded length depends on its values. Once
// next is 0 no further delta is coded: a first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends
// the reading at once. Adding 256 keeps the operand of % positive.
void skipScalingList(BitReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            int delta = r.seRange(-128, 127);
            next = (last + delta + 256) % 256;
        }
        last = (next == 0) ? last : next;
    }
}

bool isSlice(int type) { return type == 1 || type == 5; }

}  // namespace

const Sps* Parser::sps(int id) const {
    if (id < 0 || id >= 32 || !m_sps[id].valid) return nullptr;
    return &m_sps[id];
}

const Pps* Parser::pps(int id) const {
    if (id < 0 || id >= 256 || !m_pps[id].valid) return nullptr;
    return &m_pps[id];
}

int Parser::parseNal(const uint8_t* data, size_t len) {
    if (data == nullptr || len < 1) return -1;
    if (data[0] & 0x80) return -1;  // forbidden_zero_bit
    NalHeader header;
    header.nal_ref_idc = (data[0] >> 5) & 3;
    header.nal_unit_type = data[0] & 0x1F;

    // Only the units we read need their payload unescaped.
    const int type = header.nal_unit_type;
    if (type != 7 && type != 8 && !isSlice(type)) {
        m_nal = header;
        return type;
    }
    // Slice headers are short; an upper bound keeps the copy small for big
    // slices (a header is at most a few hundred bytes).
    size_t want = isSlice(type) ? std::min<size_t>(len - 1, 4096) : len - 1;
    // clear() keeps the capacity, so units no larger than earlier ones need no new allocation.
    m_rbsp.clear();
    m_rbsp.reserve(want);
    int zeros = 0;
    for (size_t i = 1; i < len && m_rbsp.size() < want; ++i) {
        uint8_t b = data[i];
        // Drops the 03 that an encoder inserts after two zeros: 00 00 03 01 becomes 00 00 01. The
        // count restarts at the dropped byte, so a zero right after it counts as the first.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = (b == 0) ? zeros + 1 : 0;
        m_rbsp.push_back(b);
    }
    BitReader r(m_rbsp.data(), m_rbsp.size());
    bool ok = false;
    if (type == 7)
        ok = parseSps(r);
    else if (type == 8)
        ok = parsePps(r);
    else
        ok = parseSlice(r, type, header.nal_ref_idc);
    if (!ok) return -1;
    // Set last, so after a failure nal() still describes the previous unit that parsed.
    m_nal = header;
    return type;
}

bool Parser::parseSps(BitReader& r) {
    Sps s;
    s.profile_idc = static_cast<int>(r.u(8));
    r.u(8);  // constraint flags and reserved bits
    s.level_idc = static_cast<int>(r.u(8));
    s.seq_parameter_set_id = r.ueMax(31);
    const int p = s.profile_idc;
    // Only these profiles code the chroma format, bit depths and scaling lists here. For the
    // others the defaults of Sps stand: 4:2:0 with 8 bits.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 ||
        p == 128 || p == 138 || p == 139 || p == 134 || p == 135) {
        s.chroma_format_idc = r.ueMax(3);
        if (s.chroma_format_idc == 3) s.residual_colour_transform_flag = static_cast<int>(r.bit());
        s.bit_depth_luma_minus8 = r.ueMax(6);
        s.bit_depth_chroma_minus8 = r.ueMax(6);
        r.bit();  // qpprime_y_zero_transform_bypass_flag
        s.seq_scaling_matrix_present_flag = static_cast<int>(r.bit());
        if (s.seq_scaling_matrix_present_flag) {
            int lists = (s.chroma_format_idc != 3) ? 8 : 12;
            for (int i = 0; i < lists && r.ok(); ++i) {
                // A clear flag means that the list is not coded. The first six lists are 4x4 with
                // 16 entries, the rest 8x8 with 64.
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    s.log2_max_frame_num_minus4 = r.ueMax(12);
    s.pic_order_cnt_type = r.ueMax(2);
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = r.ueMax(12);
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = static_cast<int>(r.bit());
        s.offset_for_non_ref_pic = r.se();
        s.offset_for_top_to_bottom_field = r.se();
        // The limit equals the length of offset_for_ref_frame, so the loop below stays inside the
        // array.
        s.num_ref_frames_in_pic_order_cnt_cycle = r.ueMax(255);
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && r.ok(); ++i)
            s.offset_for_ref_frame[i] = r.se();
    }
    s.num_ref_frames = r.ueMax(32);
    s.gaps_in_frame_num_value_allowed_flag = static_cast<int>(r.bit());
    // 8192 pixels wide or high at most (the back ends open 7680 x 4320).
    s.pic_width_in_mbs_minus1 = r.ueMax(511);
    s.pic_height_in_map_units_minus1 = r.ueMax(511);
    s.frame_mbs_only_flag = static_cast<int>(r.bit());
    if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = static_cast<int>(r.bit());
    s.direct_8x8_inference_flag = static_cast<int>(r.bit());
    s.frame_cropping_flag = static_cast<int>(r.bit());
    if (s.frame_cropping_flag) {
        s.frame_crop_left_offset = r.ueMax(4096);
        s.frame_crop_right_offset = r.ueMax(4096);
        s.frame_crop_top_offset = r.ueMax(4096);
        s.frame_crop_bottom_offset = r.ueMax(4096);
    }
    // The VUI and what follows are not needed.
    if (!r.ok()) return false;
    s.valid = true;
    // ueMax(31) has bounded the id to the 32 slots. The slot is overwritten in place, so pointers
    // obtained earlier for this id now show the new set.
    m_sps[s.seq_parameter_set_id] = s;
    m_lastSps = &m_sps[s.seq_parameter_set_id];
    return true;
}

// The sequence set named here is not looked up, so it may arrive later than the picture set;
// parseSlice does the lookup when a slice needs both.
bool Parser::parsePps(BitReader& r) {
    Pps p;
    p.pic_parameter_set_id = r.ueMax(255);
    p.seq_parameter_set_id = r.ueMax(31);
    p.entropy_coding_mode_flag = static_cast<int>(r.bit());
    p.bottom_field_pic_order_in_frame_present_flag = static_cast<int>(r.bit());
    p.num_slice_groups_minus1 = r.ueMax(7);
    if (p.num_slice_groups_minus1 > 0 && r.ok()) {
        p.slice_group_map_type = r.ueMax(6);
        if (p.slice_group_map_type == 0) {
            // There is one run length per group, hence <=. Type 2 below has a rectangle for each
            // group but the last, hence <. Type 1 carries no data and has no branch.
            for (int i = 0; i <= p.num_slice_groups_minus1 && r.ok(); ++i) r.ue();  // run_length_minus1
        } else if (p.slice_group_map_type == 2) {
            for (int i = 0; i < p.num_slice_groups_minus1 && r.ok(); ++i) {
                r.ue();  // top_left
                r.ue();  // bottom_right
            }
        } else if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
            r.bit();  // slice_group_change_direction_flag
            p.slice_group_change_rate_minus1 = r.ueMax(512 * 512);
        } else if (p.slice_group_map_type == 6) {
            // One slice_group_id per map unit; the map's size is bounded by
            // the largest picture we parse (512 x 512 macroblocks).
            uint32_t units = r.ue() + 1;
            if (units > 512u * 512u) return false;
            // The id width is the base-2 logarithm of the group count, rounded up: three groups
            // need 2 bits, since 1 << 1 is below 3 and 1 << 2 is not.
            int bits = 0;
            while ((1 << bits) < p.num_slice_groups_minus1 + 1) ++bits;
            r.skip(static_cast<size_t>(units) * bits);
        }
    }
    p.num_ref_idx_l0_default_active_minus1 = r.ueMax(31);
    p.num_ref_idx_l1_default_active_minus1 = r.ueMax(31);
    p.weighted_pred_flag = static_cast<int>(r.bit());
    p.weighted_bipred_idc = static_cast<int>(r.u(2));
    if (p.weighted_bipred_idc > 2) return false;
    // The quantiser range grows by 6 for each luma bit above 8, and parseSps accepts up to 6 such
    // bits, hence the extra 36 below.
    p.pic_init_qp_minus26 = r.seRange(-26 - 36, 25);
    p.pic_init_qs_minus26 = r.seRange(-26, 25);
    p.chroma_qp_index_offset = r.seRange(-12, 12);
    p.deblocking_filter_control_present_flag = static_cast<int>(r.bit());
    p.constrained_intra_pred_flag = static_cast<int>(r.bit());
    p.redundant_pic_cnt_present_flag = static_cast<int>(r.bit());
    // The second offset is coded only in the optional tail; when that is absent, it equals the
    // first.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    if (r.moreRbspData()) {
        p.transform_8x8_mode_flag = static_cast<int>(r.bit());
        p.pic_scaling_matrix_present_flag = static_cast<int>(r.bit());
        if (p.pic_scaling_matrix_present_flag) {
            // Without the sequence's chroma format at hand, 4:2:0 lists.
            int lists = 6 + 2 * p.transform_8x8_mode_flag;
            for (int i = 0; i < lists && r.ok(); ++i) {
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
        p.second_chroma_qp_index_offset = r.seRange(-12, 12);
    }
    if (!r.ok()) return false;
    p.valid = true;
    m_pps[p.pic_parameter_set_id] = p;
    return true;
}

bool Parser::parseSlice(BitReader& r, int nalUnitType, int nalRefIdc) {
    SliceHeader h;
    h.first_mb_in_slice = r.ueMax(512 * 512);
    h.slice_type = r.ueMax(9);
    h.pic_parameter_set_id = r.ueMax(255);
    // A failed read yields id 0, which may well be a stored set, so the failure has to be caught
    // before the lookup.
    if (!r.ok()) return false;
    const Pps* pps = this->pps(h.pic_parameter_set_id);
    if (pps == nullptr) return false;
    const Sps* sps = this->sps(pps->seq_parameter_set_id);
    if (sps == nullptr) return false;
    if (sps->residual_colour_transform_flag) r.u(2);  // colour_plane_id
    // The sequence set gives the width: a stored 0 means 4 bits, 12 means 16. A wrong width here
    // would shift each field that follows.
    h.frame_num = static_cast<int>(r.u(sps->log2_max_frame_num_minus4 + 4));
    if (!sps->frame_mbs_only_flag) {
        h.field_pic_flag = static_cast<int>(r.bit());
        if (h.field_pic_flag) h.bottom_field_flag = static_cast<int>(r.bit());
    }
    if (nalUnitType == 5) h.idr_pic_id = r.ueMax(65535);
    if (sps->pic_order_cnt_type == 0) {
        h.pic_order_cnt_lsb = static_cast<int>(r.u(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
        if (pps->bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            h.delta_pic_order_cnt_bottom = r.se();
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        h.delta_pic_order_cnt[0] = r.se();
        if (pps->bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag)
            h.delta_pic_order_cnt[1] = r.se();
    }
    if (pps->redundant_pic_cnt_present_flag) h.redundant_pic_cnt = r.ueMax(127);
    // Types 5 to 9 repeat 0 to 4 and add that all slices of the picture share the type, so 7 is
    // read like 2. slice_type itself keeps the coded value.
    const int kind = h.slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    if (kind == 1) h.direct_spatial_mv_pred_flag = static_cast<int>(r.bit());
    // These defaults hold unless the override flag below replaces them; the weight loops use the
    // final counts.
    h.num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    h.num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    if (kind == 0 || kind == 3 || kind == 1) {
        if (r.bit()) {  // num_ref_idx_active_override_flag
            h.num_ref_idx_l0_active_minus1 = r.ueMax(31);
            if (kind == 1) h.num_ref_idx_l1_active_minus1 = r.ueMax(31);
        }
    }
    // ref_pic_list_modification (nal_unit_type 20/21 never reach here).
    for (int list = 0; list < (kind == 1 ? 2 : 1) && kind != 2 && kind != 4; ++list) {
        if (r.bit()) {
            for (int n = 0; r.ok(); ++n) {
                // Up to 32 changes and the closing 3 make 33 codes, n = 0 to 32; a longer list is
                // refused. A failed read returns 0 rather than 3, so r.ok() ends the loop and the
                // final check rejects the slice.
                if (n > 32) return false;
                int idc = r.ueMax(5);
                if (idc == 3) break;
                if (idc > 3) return false;
                r.ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
            }
        }
    }
    // Weights are coded for P and SP slices under weighted_pred_flag and for B slices when
    // weighted_bipred_idc is 1; with 2 the decoder derives them and the header has none. Only the
    // denominators are kept, the weights are read to reach the fields behind them.
    if ((pps->weighted_pred_flag && (kind == 0 || kind == 3)) ||
        (pps->weighted_bipred_idc == 1 && kind == 1)) {
        h.luma_log2_weight_denom = r.ueMax(7);
        if (sps->chroma_format_idc != 0) h.chroma_log2_weight_denom = r.ueMax(7);
        for (int list = 0; list < (kind == 1 ? 2 : 1) && r.ok(); ++list) {
            int n = list == 0 ? h.num_ref_idx_l0_active_minus1 : h.num_ref_idx_l1_active_minus1;
            for (int i = 0; i <= n && r.ok(); ++i) {
                if (r.bit()) {
                    r.se();
                    r.se();
                }
                if (sps->chroma_format_idc != 0 && r.bit()) {
                    for (int j = 0; j < 4; ++j) r.se();
                }
            }
        }
    }
    if (nalRefIdc != 0) {
        if (nalUnitType == 5) {
            h.no_output_of_prior_pics_flag = static_cast<int>(r.bit());
            h.long_term_reference_flag = static_cast<int>(r.bit());
        } else {
            h.adaptive_ref_pic_marking_mode_flag = static_cast<int>(r.bit());
            if (h.adaptive_ref_pic_marking_mode_flag) {
                for (;;) {
                    int op = r.ueMax(6);
                    // Has to come before the test for 0: a failed read also returns 0 and would
                    // pass for the end marker.
                    if (!r.ok()) return false;
                    if (op == 0) break;
                    // Tested before a slot is taken, so mmco_count cannot pass the end of the
                    // array.
                    if (h.mmco_count == kMaxMmcos) return false;
                    Mmco& m = h.mmco[h.mmco_count++];
                    m.memory_management_control_operation = op;
                    // Operands are coded in this order, which matters for operation 3, the one
                    // with two. Operation 5 has none.
                    if (op == 1 || op == 3) m.difference_of_pic_nums_minus1 = r.ueMax(1u << 17);
                    if (op == 2) m.long_term_pic_num = r.ueMax(1u << 17);
                    if (op == 3 || op == 6) m.long_term_frame_idx = r.ueMax(31);
                    if (op == 4) m.max_long_term_frame_idx_plus1 = r.ueMax(32);
                }
            }
        }
    }
    if (pps->entropy_coding_mode_flag && kind != 2 && kind != 4) h.cabac_init_idc = r.ueMax(2);
    h.slice_qp_delta = r.seRange(-87, 87);
    if (kind == 3 || kind == 4) {
        if (kind == 3) h.sp_for_switch_flag = static_cast<int>(r.bit());
        h.slice_qs_delta = r.seRange(-51, 51);
    }
    if (pps->deblocking_filter_control_present_flag) {
        h.disable_deblocking_filter_idc = r.ueMax(2);
        if (h.disable_deblocking_filter_idc != 1) {
            h.slice_alpha_c0_offset_div2 = r.seRange(-6, 6);
            h.slice_beta_offset_div2 = r.seRange(-6, 6);
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 &&
        pps->slice_group_map_type <= 5) {
        uint32_t units = (sps->pic_width_in_mbs_minus1 + 1u) * (sps->pic_height_in_map_units_minus1 + 1u);
        uint32_t rate = pps->slice_group_change_rate_minus1 + 1u;
        // The quotient rounded up, plus 1: 99 units at a rate of 10 give 9 + 1 + 1 = 11, and 11
        // values need 4 bits.
        uint32_t v = units / rate + (units % rate ? 1 : 0) + 1;
        int bits = 0;
        while ((1u << bits) < v) ++bits;
        r.u(bits);  // slice_group_change_cycle
    }
    if (!r.ok()) return false;
    h.header_bits = static_cast<int>(r.position());
    // Nothing is stored before this point, so a slice that fails leaves slice() and both active
    // sets as they were. The active pointers refer to the parser's own slots, not to copies.
    m_slice = h;
    m_activePps = pps;
    m_activeSps = sps;
    return true;
}

}  // namespace cg::client::video::h264
