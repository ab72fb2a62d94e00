#pragma once

// The H.264 header parser of the DXVA2 decoder and the decoder test: the
// NAL unit search over Annex B data, emulation-prevention removal, and the
// sequence parameter sets (32 slots), picture parameter sets (256 slots) and
// slice headers the host side of hardware decoding needs. Slice data is not
// read. Field names are those of ITU-T H.264.
//
// Every value read from the stream is checked against its range before it
// is kept or used as an index; a unit that does not parse leaves the stored
// parameter sets as they were and returns -1.
//
// Threads: a parser is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cg::client::video::h264 {

// Finds the next NAL unit in data[0, len): it begins after the first 00 00 01
// or 00 00 00 01 prefix found at positions p with p + 4 < len, and ends at the
// next 00 00 00 or 00 00 01, or at the end of the data when none follows.
// On success *begin is the offset of the unit's header byte and *end the
// offset one past its last byte. False when no prefix is found.
bool findNalUnit(const uint8_t* data, size_t len, size_t* begin, size_t* end);

struct NalHeader {
    int nal_ref_idc = 0;
    int nal_unit_type = 0;
};

struct Sps {
    bool valid = false;
    int profile_idc = 0;
    int level_idc = 0;
    int seq_parameter_set_id = 0;
    int chroma_format_idc = 1;
    int residual_colour_transform_flag = 0;  // separate_colour_plane_flag
    int bit_depth_luma_minus8 = 0;
    int bit_depth_chroma_minus8 = 0;
    int seq_scaling_matrix_present_flag = 0;
    int log2_max_frame_num_minus4 = 0;
    int pic_order_cnt_type = 0;
    int log2_max_pic_order_cnt_lsb_minus4 = 0;
    int delta_pic_order_always_zero_flag = 0;
    int offset_for_non_ref_pic = 0;
    int offset_for_top_to_bottom_field = 0;
    int num_ref_frames_in_pic_order_cnt_cycle = 0;
    int offset_for_ref_frame[255] = {};
    int num_ref_frames = 0;
    int gaps_in_frame_num_value_allowed_flag = 0;
    int pic_width_in_mbs_minus1 = 0;
    int pic_height_in_map_units_minus1 = 0;
    int frame_mbs_only_flag = 1;
    int mb_adaptive_frame_field_flag = 0;
    int direct_8x8_inference_flag = 0;
    int frame_cropping_flag = 0;
    int frame_crop_left_offset = 0;
    int frame_crop_right_offset = 0;
    int frame_crop_top_offset = 0;
    int frame_crop_bottom_offset = 0;
};

struct Pps {
    bool valid = false;
    int pic_parameter_set_id = 0;
    int seq_parameter_set_id = 0;
    int entropy_coding_mode_flag = 0;
    int bottom_field_pic_order_in_frame_present_flag = 0;
    int num_slice_groups_minus1 = 0;
    int slice_group_map_type = 0;
    int slice_group_change_rate_minus1 = 0;
    int num_ref_idx_l0_default_active_minus1 = 0;
    int num_ref_idx_l1_default_active_minus1 = 0;
    int weighted_pred_flag = 0;
    int weighted_bipred_idc = 0;
    int pic_init_qp_minus26 = 0;
    int pic_init_qs_minus26 = 0;
    int chroma_qp_index_offset = 0;
    int deblocking_filter_control_present_flag = 0;
    int constrained_intra_pred_flag = 0;
    int redundant_pic_cnt_present_flag = 0;
    int transform_8x8_mode_flag = 0;
    int pic_scaling_matrix_present_flag = 0;
    int second_chroma_qp_index_offset = 0;
};

// One memory-management control operation of a slice header.
struct Mmco {
    int memory_management_control_operation = 0;
    int difference_of_pic_nums_minus1 = 0;
    int long_term_pic_num = 0;
    int long_term_frame_idx = 0;
    int max_long_term_frame_idx_plus1 = 0;
};

// At most this many operations per slice header (more cannot be meaningful:
// 32 reference pictures, each unmarked or converted once, plus 4 and 5/6).
constexpr int kMaxMmcos = 66;

struct SliceHeader {
    int first_mb_in_slice = 0;
    int slice_type = 0;
    int pic_parameter_set_id = 0;
    int frame_num = 0;
    int field_pic_flag = 0;
    int bottom_field_flag = 0;
    int idr_pic_id = 0;
    int pic_order_cnt_lsb = 0;
    int delta_pic_order_cnt_bottom = 0;
    int delta_pic_order_cnt[2] = {};
    int redundant_pic_cnt = 0;
    int direct_spatial_mv_pred_flag = 0;
    int num_ref_idx_l0_active_minus1 = 0;
    int num_ref_idx_l1_active_minus1 = 0;
    int luma_log2_weight_denom = 0;
    int chroma_log2_weight_denom = 0;
    int no_output_of_prior_pics_flag = 0;
    int long_term_reference_flag = 0;
    int adaptive_ref_pic_marking_mode_flag = 0;
    int mmco_count = 0;
    Mmco mmco[kMaxMmcos];
    int cabac_init_idc = 0;
    int slice_qp_delta = 0;
    int sp_for_switch_flag = 0;
    int slice_qs_delta = 0;
    int disable_deblocking_filter_idc = 0;
    int slice_alpha_c0_offset_div2 = 0;
    int slice_beta_offset_div2 = 0;
    // Bits from the first bit after the one-byte NAL unit header to the first
    // bit of slice data, counted without emulation-prevention bytes.
    int header_bits = 0;
};

class Parser {
public:
    // Parses one NAL unit (header byte first, no start code). Returns its
    // nal_unit_type, or -1 when the unit does not parse. Parameter sets are
    // stored in their slots; slices (types 1 and 5) update slice(), which then
    // refers to valid sets. Other unit types only update nal().
    int parseNal(const uint8_t* data, size_t len);

    const NalHeader& nal() const { return m_nal; }
    const SliceHeader& slice() const { return m_slice; }
    // The sets the last parsed slice refers to; null before the first slice.
    const Sps* activeSps() const { return m_activeSps; }
    const Pps* activePps() const { return m_activePps; }
    // The last sequence parameter set parsed, and a slot by id (null when
    // out of range or empty).
    const Sps* lastSps() const { return m_lastSps; }
    const Sps* sps(int id) const;
    const Pps* pps(int id) const;

private:
    bool parseSps(class BitReader& r);
    bool parsePps(class BitReader& r);
    bool parseSlice(class BitReader& r, int nalUnitType, int nalRefIdc);

    NalHeader m_nal;
    SliceHeader m_slice;
    Sps m_sps[32];
    Pps m_pps[256];
    const Sps* m_activeSps = nullptr;
    const Pps* m_activePps = nullptr;
    const Sps* m_lastSps = nullptr;
    std::vector<uint8_t> m_rbsp;  // working buffer, reused between units
};

}  // namespace cg::client::video::h264
