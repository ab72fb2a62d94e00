/*
 * Gives a decoder byte-exact structs to fill in the buffers it gets from the accelerator, with no
 * code beyond two accessors on the picture entry. The picture parameters and the matrices describe
 * a whole picture, while a slice record in one of the two formats describes one slice inside the
 * bitstream buffer. Both the picture parameters and the long slice record name surfaces through
 * the same one-byte entry. Single-bit picture flags share one word, assembled with the shifts of
 * the enum. The assertions at the end stop the build when a field change alters a total size.
 */
#pragma once

// The DXVA H.264 buffer layouts a decoder fills and the accelerator reads:
// picture parameters, inverse quantisation matrix and the two slice control
// record formats. Packed, little-endian, sizes fixed by the accelerator
// interface (1040, 224, 10 and 864 bytes).

#include <cstdint>

namespace platform::dxva2 {

#pragma pack(push, 1)

// Index7Bits: surface index; AssociatedFlag: bottom field for the current
// picture, long-term reference for reference entries. bPicEntry 0xFF: unused.
struct DXVA_PicEntry_H264 {
    // The low seven bits hold the index and the top bit the flag: 0x85 is index 5 with flag 1.
    // Test the whole byte for 0xFF before using the accessors, since an unused entry would
    // otherwise read as index 127 with flag 1.
    uint8_t bPicEntry;
    uint8_t index() const { return bPicEntry & 0x7F; }
    uint8_t flag() const { return bPicEntry >> 7; }
};

struct DXVA_PicParams_H264 {
    // Sizes count 16-pixel macroblocks less one, so 1920x1088 is stored as 119 and 67.
    uint16_t wFrameWidthInMbsMinus1;
    uint16_t wFrameHeightInMbsMinus1;
    DXVA_PicEntry_H264 CurrPic;
    uint8_t num_ref_frames;
    // field_pic_flag 1, MbaffFrameFlag 1, residual_colour_transform_flag 1,
    // sp_for_switch_flag 1, chroma_format_idc 2, RefPicFlag 1,
    // constrained_intra_pred_flag 1, weighted_pred_flag 1,
    // weighted_bipred_idc 2, MbsConsecutiveFlag 1, frame_mbs_only_flag 1,
    // transform_8x8_mode_flag 1, MinLumaBipredSize8x8Flag 1, IntraPicFlag 1.
    uint16_t wBitFields;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t Reserved16Bits;
    uint32_t StatusReportFeedbackNumber;
    // The index i is shared: FieldOrderCntList[i] and FrameNumList[i] describe the picture in
    // RefFrameList[i], so the three must be filled in the same order.
    DXVA_PicEntry_H264 RefFrameList[16];
    int32_t CurrFieldOrderCnt[2];
    int32_t FieldOrderCntList[16][2];
    int8_t pic_init_qs_minus26;
    int8_t chroma_qp_index_offset;
    int8_t second_chroma_qp_index_offset;
    uint8_t ContinuationFlag;
    int8_t pic_init_qp_minus26;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    uint8_t Reserved8BitsA;
    uint16_t FrameNumList[16];
    // Two bits for each of the 16 reference entries, one per field, which is why this is 32 bits
    // wide while NonExistingFrameFlags needs only 16.
    uint32_t UsedForReferenceFlags;
    uint16_t NonExistingFrameFlags;
    uint16_t frame_num;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t entropy_coding_mode_flag;
    uint8_t pic_order_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t slice_group_map_type;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t Reserved8BitsB;
    uint16_t slice_group_change_rate_minus1;
    // Starts at byte 230 and fills the struct to 1040. The size assertion would miss two equally
    // sized fields being swapped, so field order needs care as well.
    uint8_t SliceGroupMap[810];
};

// Bit positions inside DXVA_PicParams_H264::wBitFields.
enum PicParamsBit : int {
    kFieldPicFlag = 0,
    kMbaffFrameFlag = 1,
    kResidualColourTransformFlag = 2,
    kSpForSwitchFlag = 3,
    // The value is shifted as a whole: chroma_format_idc 1 contributes 1 << 4, or 0x10, and a
    // value above 3 would spill into kRefPicFlag.
    kChromaFormatIdc = 4,  // two bits
    kRefPicFlag = 6,
    kConstrainedIntraPredFlag = 7,
    kWeightedPredFlag = 8,
    kWeightedBipredIdc = 9,  // two bits
    kMbsConsecutiveFlag = 11,
    kFrameMbsOnlyFlag = 12,
    kTransform8x8ModeFlag = 13,
    kMinLumaBipredSize8x8Flag = 14,
    kIntraPicFlag = 15,
};

struct DXVA_Qmatrix_H264 {
    // Six lists of 16 bytes and two of 64 make 96 + 128 = 224 bytes.
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
};

// The packing matters here: 4 + 4 + 2 is 10 bytes, but default alignment would pad each record to
// 12 and shift the later records of an array.
struct DXVA_Slice_H264_Short {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
};

struct DXVA_Slice_H264_Long {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
    uint16_t first_mb_in_slice;
    uint16_t NumMbsForSlice;
    uint16_t BitOffsetToSliceData;
    uint8_t slice_type;
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t Reserved8Bits;
    DXVA_PicEntry_H264 RefPicList[2][32];
    int8_t slice_qs_delta;
    int8_t slice_qp_delta;
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t cabac_init_idc;
    uint8_t disable_deblocking_filter_idc;
    uint16_t slice_id;
    // Indexed by list, reference entry, colour component, then weight or offset. At two bytes each
    // this takes 768 of the 864 bytes.
    int16_t Weights[2][32][3][2];
};

#pragma pack(pop)

static_assert(sizeof(DXVA_PicParams_H264) == 1040, "picture parameters layout");
static_assert(sizeof(DXVA_Qmatrix_H264) == 224, "quantisation matrix layout");
static_assert(sizeof(DXVA_Slice_H264_Short) == 10, "short slice layout");
static_assert(sizeof(DXVA_Slice_H264_Long) == 864, "long slice layout");

}  // namespace platform::dxva2
