/*
 * Checks the NAL unit search, the header parser and the picture order counts. The search and the
 * order counts run against tables of expected values, while the parser is compared field by field
 * with GStreamer's on units that the test stream helpers build from specs. Each comparison feeds
 * the sequence set, the picture set and the slice in that order, since a slice needs both sets
 * stored. A further test feeds units that must be refused and looks at the stored sets after each
 * one.
 */
#include "gamelink/h264/h264_parser.h"

#include "gamelink/h264/h264_poc.h"
#include "gamelink/h264/h264_test_stream.h"

#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using cg::client::video::h264::findNalUnit;
using cg::client::video::h264::Parser;

TEST(H264NalSearch, FindsUnitsAndKeepsTheLastBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool found;
        size_t begin, end;
    };
    // begin and end are offsets into data, end one past the last byte. In the first case the
    // prefix takes 0 to 2, the header byte is at 3, and the next prefix at 6 ends the unit.
    const Case cases[] = {
        {"three-byte prefix, next prefix ends it", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68}, true, 3, 6},
        {"four-byte prefix", {0, 0, 0, 1, 0x65, 9, 9, 9, 0, 0, 0, 1}, true, 4, 8},
        {"unit reaching the end keeps every byte", {0, 0, 0, 1, 0x65, 7, 8, 9}, true, 4, 8},
        {"trailing zeros end a unit", {0, 0, 1, 0x41, 5, 6, 0, 0, 0, 0}, true, 3, 6},
        {"bytes before the prefix are skipped", {7, 7, 0, 0, 1, 0x41, 5, 6, 7}, true, 5, 9},
        {"no prefix", {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 0},
        {"too short to hold a unit", {0, 0, 1, 0x41}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t b = 0, e = 0;
        ASSERT_EQ(findNalUnit(c.data.data(), c.data.size(), &b, &e), c.found);
        // The search writes no offsets when it finds nothing, so there is nothing to compare.
        if (!c.found) continue;
        EXPECT_EQ(b, c.begin);
        EXPECT_EQ(e, c.end);
    }
}

// GStreamer's parser reads the same units; its view is the reference.
struct GstParser {
    // The library parser remembers the parameter sets it has parsed, so the three units of a case
    // must go through the same instance.
    GstH264NalParser* p = gst_h264_nal_parser_new();
    ~GstParser() { gst_h264_nal_parser_free(p); }
    GstH264NalUnit identify(const std::vector<uint8_t>& unit) {
        GstH264NalUnit n{};
        // EXPECT instead of ASSERT, because a fatal assertion returns without a value and so
        // compiles only in functions returning void.
        EXPECT_EQ(gst_h264_parser_identify_nalu_unchecked(p, unit.data(), 0, unit.size(), &n),
                  GST_H264_PARSER_OK);
        return n;
    }
};

int parse(Parser& p, const std::vector<uint8_t>& unit) {
    // Units from the writer start with 00 00 00 01.
    return p.parseNal(unit.data() + 4, unit.size() - 4);
}

TEST(H264Parser, ParameterSetsAndSliceHeadersMatchGStreamer) {
    using namespace h264test;
    struct Case {
        const char* name;
        SpsSpec sps;
        PpsSpec pps;
        SliceSpec slice;
    };
    SpsSpec high;
    high.profile_idc = 100;
    high.level_idc = 40;
    // 120 x 68 macroblocks are 1920 x 1088 pixels. In 4:2:0 frames a vertical crop unit is two
    // rows, so cropping 4 leaves 1080.
    high.width_mbs = 120;
    high.height_mbs = 68;
    high.crop_bottom = 4;
    SpsSpec poc1;
    poc1.pic_order_cnt_type = 1;
    poc1.offset_for_non_ref_pic = -3;
    poc1.offset_for_top_to_bottom_field = 1;
    poc1.offset_for_ref_frame = {2, 4, -1};
    SpsSpec poc2;
    poc2.pic_order_cnt_type = 2;
    poc2.log2_max_frame_num_minus4 = 5;
    PpsSpec cabac8x8{1, 1, 2, 1};
    SliceSpec idrLong;
    idrLong.idr = true;
    idrLong.slice_type = 7;
    idrLong.long_term_reference_flag = true;
    SliceSpec mmco;
    mmco.frame_num = 9;
    mmco.pic_order_cnt_lsb = 6;
    // Operations 4, 3, 1, 2 and 6 are the ones with operands, so each operand read in parseSlice
    // is exercised.
    mmco.mmco = {{4, 3}, {3, 0, 1}, {1, 2}, {2, 0}, {6, 0, 2}};
    SliceSpec bslice;
    // 6 is a B slice, kind 1. With nal_ref_idc 0 the header has no reference marking, the branch
    // that the other slices do not take.
    bslice.slice_type = 6;
    bslice.nal_ref_idc = 0;
    bslice.frame_num = 3;
    bslice.delta_pic_order_cnt[0] = -2;
    bslice.delta_pic_order_cnt[1] = 5;
    const Case cases[] = {
        {"baseline, POC type 0, IDR with long-term flag", SpsSpec{}, PpsSpec{}, idrLong},
        {"high profile, cropped, CABAC and 8x8 transform", high, cabac8x8, mmco},
        {"POC type 1, non-reference B slice", poc1, cabac8x8, bslice},
        {"POC type 2, wide frame_num", poc2, PpsSpec{0, 0, 0, 0}, SliceSpec{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spsUnit = makeSps(c.sps);
        auto ppsUnit = makePps(c.pps);
        size_t headerBits = 0;
        // The writer reports how many header bits it wrote, a reference for header_bits that
        // depends on neither parser.
        auto sliceUnit = makeSlice(c.sps, c.pps, c.slice, &headerBits);

        Parser ours;
        ASSERT_EQ(parse(ours, spsUnit), 7);
        ASSERT_EQ(parse(ours, ppsUnit), 8);
        ASSERT_EQ(parse(ours, sliceUnit), c.slice.idr ? 5 : 1);

        GstParser g;
        GstH264SPS gs{};
        GstH264PPS gp{};
        GstH264SliceHdr gh{};
        GstH264NalUnit n = g.identify(spsUnit);
        // Has to precede the picture set, because GStreamer resolves the sequence set while it
        // parses the picture set.
        ASSERT_EQ(gst_h264_parser_parse_sps(g.p, &n, &gs), GST_H264_PARSER_OK);
        n = g.identify(ppsUnit);
        ASSERT_EQ(gst_h264_parser_parse_pps(g.p, &n, &gp), GST_H264_PARSER_OK);
        n = g.identify(sliceUnit);
        // The two TRUE arguments ask for the weight table and the reference marking; without the
        // latter the marking fields compared below would not be filled.
        ASSERT_EQ(gst_h264_parser_parse_slice_hdr(g.p, &n, &gh, TRUE, TRUE), GST_H264_PARSER_OK);

        // Not null here: the slice was asserted to parse, which sets both active pointers.
        const auto& s = *ours.activeSps();
        EXPECT_EQ(s.profile_idc, gs.profile_idc);
        EXPECT_EQ(s.level_idc, gs.level_idc);
        EXPECT_EQ(s.pic_order_cnt_type, gs.pic_order_cnt_type);
        EXPECT_EQ(s.log2_max_frame_num_minus4, gs.log2_max_frame_num_minus4);
        EXPECT_EQ(s.offset_for_non_ref_pic, gs.offset_for_non_ref_pic);
        EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, gs.num_ref_frames_in_pic_order_cnt_cycle);
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            EXPECT_EQ(s.offset_for_ref_frame[i], gs.offset_for_ref_frame[i]);
        EXPECT_EQ(s.num_ref_frames, gs.num_ref_frames);
        EXPECT_EQ(s.pic_width_in_mbs_minus1, gs.pic_width_in_mbs_minus1);
        EXPECT_EQ(s.pic_height_in_map_units_minus1, gs.pic_height_in_map_units_minus1);
        EXPECT_EQ(s.frame_crop_bottom_offset, gs.frame_crop_bottom_offset);
        const auto& p = *ours.activePps();
        EXPECT_EQ(p.entropy_coding_mode_flag, gp.entropy_coding_mode_flag);
        // The same bit under two names; GStreamer uses the older one.
        EXPECT_EQ(p.bottom_field_pic_order_in_frame_present_flag, gp.pic_order_present_flag);
        EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, gp.num_ref_idx_l0_active_minus1);
        EXPECT_EQ(p.transform_8x8_mode_flag, gp.transform_8x8_mode_flag);
        const auto& h = ours.slice();
        EXPECT_EQ(h.slice_type, gh.type);
        EXPECT_EQ(h.frame_num, gh.frame_num);
        EXPECT_EQ(h.pic_order_cnt_lsb, gh.pic_order_cnt_lsb);
        EXPECT_EQ(h.delta_pic_order_cnt[0], gh.delta_pic_order_cnt[0]);
        EXPECT_EQ(h.delta_pic_order_cnt[1], gh.delta_pic_order_cnt[1]);
        EXPECT_EQ(h.long_term_reference_flag, gh.dec_ref_pic_marking.long_term_reference_flag);
        EXPECT_EQ(h.adaptive_ref_pic_marking_mode_flag,
                  gh.dec_ref_pic_marking.adaptive_ref_pic_marking_mode_flag);
        // Fatal, so that the loop below does not compare entries one side never filled.
        ASSERT_EQ(h.mmco_count, static_cast<int>(gh.dec_ref_pic_marking.n_ref_pic_marking));
        for (int i = 0; i < h.mmco_count; ++i) {
            const auto& gm = gh.dec_ref_pic_marking.ref_pic_marking[i];
            EXPECT_EQ(h.mmco[i].memory_management_control_operation, gm.memory_management_control_operation);
            EXPECT_EQ(h.mmco[i].difference_of_pic_nums_minus1,
                      static_cast<int>(gm.difference_of_pic_nums_minus1));
            EXPECT_EQ(h.mmco[i].long_term_pic_num, static_cast<int>(gm.long_term_pic_num));
            EXPECT_EQ(h.mmco[i].long_term_frame_idx, static_cast<int>(gm.long_term_frame_idx));
            EXPECT_EQ(h.mmco[i].max_long_term_frame_idx_plus1,
                      static_cast<int>(gm.max_long_term_frame_idx_plus1));
        }
        // Also covers fields that are read and thrown away: one read at a wrong width moves the
        // end of the header.
        EXPECT_EQ(h.header_bits, static_cast<int>(headerBits));
    }
}

TEST(H264Parser, BadUnitsFailAndKeepWhatWasStored) {
    using namespace h264test;
    Parser p;
    SpsSpec good;
    // The 3 marks the stored set, which lets the loop below check that slot 0 still holds it.
    good.num_ref_frames = 3;
    ASSERT_EQ(parse(p, makeSps(good)), 7);
    ASSERT_EQ(parse(p, makePps(PpsSpec{})), 8);

    auto sps = makeSps(SpsSpec{});
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;
    };
    // Four start code bytes, the header byte and two payload bytes remain: profile_idc and the
    // constraint flags can be read, level_idc runs past the end.
    std::vector<uint8_t> truncated(sps.begin(), sps.begin() + 7);
    std::vector<uint8_t> forbidden = sps;
    // Index 4 is the header byte, right after the four-byte start code; its top bit must be 0.
    forbidden[4] |= 0x80;
    // 300 exceeds the limit of 255, so ueMax fails the reader before the id is used as an index.
    BitWriter bigId;  // pic_parameter_set_id 300
    bigId.ue(300);
    bigId.ue(0);
    bigId.trailing();
    // The three codes are first_mb_in_slice, slice_type and the set id. Parsing stops at the
    // lookup of slot 9, so what follows the id is not read.
    BitWriter missingPps;  // slice on PPS 9, never sent
    missingPps.ue(0);
    missingPps.ue(5);
    missingPps.ue(9);
    missingPps.u(8, 0xFF);
    missingPps.trailing();
    BitWriter hugeUe;  // 40 leading zeros
    for (int i = 0; i < 5; ++i) hugeUe.u(8, 0);
    hugeUe.u(8, 0x80);
    const Case cases[] = {
        {"truncated sequence parameter set", truncated},
        {"forbidden bit", forbidden},
        {"picture parameter set id out of range", nal(3, 8, bigId)},
        {"slice on an unknown picture parameter set", nal(2, 1, missingPps)},
        {"exp-Golomb value beyond 32 bits", nal(3, 7, hugeUe)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one parser, so the sets stored at the start have to survive each refused
        // unit in turn.
        EXPECT_EQ(parse(p, c.unit), -1);
        ASSERT_NE(p.sps(0), nullptr);
        EXPECT_EQ(p.sps(0)->num_ref_frames, 3);
        EXPECT_NE(p.pps(0), nullptr);
    }
}

TEST(H264Poc, EveryOrderCountType) {
    using cg::client::video::h264::NalHeader;
    using cg::client::video::h264::PocState;
    using cg::client::video::h264::SliceHeader;
    using cg::client::video::h264::Sps;
    struct Pic {
        int type;  // nal_unit_type
        int ref;
        int frame_num;
        int lsb;
        int delta0;
        int expectTop;
        int expectBottom;
    };
    struct Case {
        const char* name;
        Sps sps;
        std::vector<Pic> pics;
    };
    // With 4-bit values, going from 14 to 2 is a drop of 12, at least half of 16, so 16 is carried
    // and the count is 18. The step from 0 to 8 is exactly half and carries nothing. The closing
    // IDR picture starts again from its own value, 4.
    Sps t0;
    t0.pic_order_cnt_type = 0;
    t0.log2_max_pic_order_cnt_lsb_minus4 = 0;  // lsb wraps at 16
    Sps t1;
    // One cycle adds 4 + 2 = 6. Frame 3 is one full cycle plus the first offset, 6 + 4 = 10. Frame
    // 4 is no reference, so it counts as frame 3 with -3 added, and its delta of 1 makes 10 - 3 +
    // 1 = 8; the bottom field is one more.
    t1.pic_order_cnt_type = 1;
    t1.num_ref_frames_in_pic_order_cnt_cycle = 2;
    t1.offset_for_ref_frame[0] = 4;
    t1.offset_for_ref_frame[1] = 2;
    t1.offset_for_non_ref_pic = -3;
    t1.offset_for_top_to_bottom_field = 1;
    // Frame 2 is no reference and gives 2 * 2 - 1 = 3. After frame 15 with 30, frame_num 0 has
    // wrapped and counts as 16, which gives 32.
    Sps t2;
    t2.pic_order_cnt_type = 2;
    t2.log2_max_frame_num_minus4 = 0;  // frame_num wraps at 16
    const Case cases[] = {
        {"type 0: the lsb wrap carries into the msb",
         t0,
         {{5, 1, 0, 0, 0, 0, 0},
          {1, 1, 1, 8, 0, 8, 8},
          {1, 1, 2, 14, 0, 14, 14},
          {1, 1, 3, 2, 0, 18, 18},
          {1, 0, 4, 6, 0, 22, 22},
          {5, 1, 0, 4, 0, 4, 4}}},
        {"type 1: cycle offsets, non-reference offset and bottom field offset",
         t1,
         {{5, 1, 0, 0, 0, 0, 1},
          {1, 1, 1, 0, 0, 4, 5},
          {1, 1, 2, 0, 0, 6, 7},
          {1, 1, 3, 0, 0, 10, 11},
          {1, 0, 4, 0, 1, 8, 9}}},
        {"type 2: twice the frame number, non-reference one less, across the wrap",
         t2,
         {{5, 1, 0, 0, 0, 0, 0},
          {1, 1, 1, 0, 0, 2, 2},
          {1, 0, 2, 0, 0, 3, 3},
          {1, 1, 15, 0, 0, 30, 30},
          {1, 1, 0, 0, 0, 32, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case, but one state for all its pictures: the wraps can only be seen
        // against the picture before, so the order of the rows matters.
        PocState state;
        int i = 0;
        for (const Pic& pic : c.pics) {
            SCOPED_TRACE(i++);
            // NalHeader takes the reference value first and the type second, the reverse of the
            // order in Pic.
            NalHeader nal{pic.ref, pic.type};
            SliceHeader sh;
            sh.frame_num = pic.frame_num;
            sh.pic_order_cnt_lsb = pic.lsb;
            sh.delta_pic_order_cnt[0] = pic.delta0;
            auto poc = state.compute(c.sps, nal, sh);
            // Runs after compute for each picture and takes its result; the expected values are
            // those that finish returns.
            poc = state.finish(c.sps, nal, sh, poc);
            EXPECT_EQ(poc.top, pic.expectTop);
            EXPECT_EQ(poc.bottom, pic.expectBottom);
        }
    }
}

}  // namespace
