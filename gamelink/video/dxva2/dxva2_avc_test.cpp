/*
 * Drives the "dxva2-avc" decoder through the front end's open, decode and close calls and inspects
 * what it hands to a recording device instead of real hardware. The fixture installs a factory
 * whose devices write into a shared RecordingState, and the tests read back the submitted buffers,
 * presents and resets from there. They also steer the device by changing that state, before open
 * for its configurations or between decodes for its errors. Encoded streams are judged against
 * GStreamer's parser, an independent reading of the same bytes, while hand-made streams carry
 * exact expected values for order counts, reference marking, slice limits and device loss.
 */
#include "gamelink/video/dxva2/dxva2_avc.h"

#include "gamelink/h264/h264_test_stream.h"
#include "gamelink/video/video_decoder.h"
#include "platform/dxva2/recording_device.h"
#include "tests/peers/media/test_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace dx = platform::dxva2;
using namespace h264test;
using cg::client::video::DecoderDxva2;

// Counts the frame callbacks and checks that each one carries four null planes with zero strides,
// since the decoder presents the picture itself. The open call passes the object as the user
// pointer, so it has to outlive the handle.
struct Frames {
    int count = 0;
    static void onFrame(int, void* planes[4], int strides[4], void* user) {
        auto* f = static_cast<Frames*>(user);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(planes[i], nullptr);
            EXPECT_EQ(strides[i], 0);
        }
        ++f->count;
    }
};

// Only the address matters, because a null window means the desktop window, where nothing is
// presented.
int g_window = 0;  // any non-null render window

// Copies the picture parameters out of the recorded bytes. A wrong size fails the expectation
// without stopping the test, so the copy takes the smaller of the two sizes and stays inside both
// objects.
dx::DXVA_PicParams_H264 picParams(const dx::RecordedFrame& f) {
    dx::DXVA_PicParams_H264 p{};
    const auto& b = f.buffers.at(dx::kPictureParametersBuffer);
    EXPECT_EQ(b.size(), sizeof(p));
    std::memcpy(&p, b.data(), std::min(b.size(), sizeof(p)));
    return p;
}

// Shifts the field down to bit 0 and masks it to its width: width 1 gives mask 1, width 2 gives
// mask 3.
int bit(const dx::DXVA_PicParams_H264& p, int pos, int width = 1) {
    return (p.wBitFields >> pos) & ((1 << width) - 1);
}

class Dxva2DecoderTest : public ::testing::Test {
protected:
    // The lambda holds its own reference to the state, so a device made later still writes into
    // the same record the test reads. Calling this again inside a test starts a new, empty record.
    void SetUp() override {
        m_state = std::make_shared<dx::RecordingState>();
        auto state = m_state;
        dx::setDeviceFactory([state] { return dx::makeRecordingDevice(state); });
    }
    // The decoder is closed while m_frames and m_state still exist. Clearing the factory
    // afterwards keeps the recording device out of tests that do not use this fixture.
    void TearDown() override {
        video_decoder_close(m_handle);
        dx::setDeviceFactory(nullptr);
    }
    // Settings the decoder needs while it is being created, such as m_state->configs, must be in
    // place before this call. The fatal assertion ends only this helper, not the test that called
    // it.
    void open(int width, int height, void* window = &g_window) {
        m_handle = video_decoder_open("dxva2-avc", 0, width, height, 60, window, Frames::onFrame, &m_frames);
        ASSERT_NE(m_handle, nullptr);
    }
    int decode(const std::vector<uint8_t>& au) {
        return video_decoder_decode(m_handle, au.data(), static_cast<int>(au.size()));
    }
    // Needs at least one recorded frame, as back() on an empty vector is undefined.
    const dx::RecordedFrame& last() const { return m_state->frames.back(); }

    std::shared_ptr<dx::RecordingState> m_state;
    VideoDecoderHandle* m_handle = nullptr;
    Frames m_frames;
};

// Runs without the fixture, so no recording factory is installed. The loop tries the kinds in
// order of preference and stops at the first that opens, which has to be the software decoder when
// the hardware kind returns null.
TEST(Dxva2DefaultDevice, ReportsNoHardwareAndTheNextKindOpens) {
    EXPECT_EQ(video_decoder_hw_support(1), 0);
    Frames frames;
    const char* kinds[] = {"dxva2-avc", "sw_dec_open_avc"};
    const char* opened = nullptr;
    VideoDecoderHandle* h = nullptr;
    for (const char* kind : kinds) {
        h = video_decoder_open(kind, 0, 320, 240, 60, &g_window, Frames::onFrame, &frames);
        if (h != nullptr) {
            opened = kind;
            break;
        }
    }
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(opened, "sw_dec_open_avc");
    video_decoder_close(h);
}

// What GStreamer's parser reads from one access unit.
struct AccessUnitView {
    // With several slices in the access unit, each slice overwrites these values, so they describe
    // the last one; only sliceCount and slices accumulate.
    int widthMbs = 0, heightMbs = 0, frameNum = 0, refIdc = 0, pocType = 0, numRefFrames = 0;
    int transform8x8 = 0, entropy = 0, sliceCount = 0, nalType = 0, sliceType = 0;
    std::vector<std::vector<uint8_t>> slices;  // each slice unit as in the stream
};

// Keeps one GStreamer parser for a whole stream. Parameter sets need not be repeated in later
// access units, so the parser has to remember them between calls to read(), and the access units
// must be passed in decoding order.
class GstView {
public:
    GstView() : m_p(gst_h264_nal_parser_new()) {}
    ~GstView() { gst_h264_nal_parser_free(m_p); }
    AccessUnitView read(const std::vector<uint8_t>& au) {
        AccessUnitView v;
        GstH264NalUnit n{};
        guint offset = 0;
        // Walks the start codes one unit at a time. The last unit has no start code after it, so
        // the parser reports NO_NAL_END; that unit is still valid and is handled before the loop
        // ends.
        for (;;) {
            const GstH264ParserResult r =
                gst_h264_parser_identify_nalu(m_p, au.data(), offset, au.size(), &n);
            if (r != GST_H264_PARSER_OK && r != GST_H264_PARSER_NO_NAL_END) break;
            if (n.type == GST_H264_NAL_SLICE || n.type == GST_H264_NAL_SLICE_IDR) {
                GstH264SliceHdr h{};
                EXPECT_EQ(gst_h264_parser_parse_slice_hdr(m_p, &n, &h, TRUE, TRUE), GST_H264_PARSER_OK);
                v.widthMbs = h.pps->sequence->pic_width_in_mbs_minus1 + 1;
                v.heightMbs = h.pps->sequence->pic_height_in_map_units_minus1 + 1;
                v.pocType = h.pps->sequence->pic_order_cnt_type;
                v.numRefFrames = h.pps->sequence->num_ref_frames;
                v.transform8x8 = h.pps->transform_8x8_mode_flag;
                v.entropy = h.pps->entropy_coding_mode_flag;
                v.frameNum = h.frame_num;
                v.refIdc = n.ref_idc;
                v.nalType = n.type;
                v.sliceType = h.type;
                ++v.sliceCount;
                // The offset points at the unit's header byte, behind the start code, so the
                // stored bytes contain no prefix and can be compared whatever prefix length the
                // stream used.
                v.slices.emplace_back(au.begin() + n.offset, au.begin() + n.offset + n.size);
            } else {
                // Parsing the other units stores any sequence and picture parameter sets in the
                // parser; without this, the slice header parse could not resolve h.pps.
                gst_h264_parser_parse_nal(m_p, &n);
            }
            offset = n.offset + n.size;
            if (r == GST_H264_PARSER_NO_NAL_END || offset >= au.size()) break;
        }
        return v;
    }

private:
    GstH264NalParser* m_p;
};

// One encoded access unit. Vectors of these are in decoding order, which differs from the order of
// pts once the stream has B frames.
struct StreamFrame {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // display number
};

// Checks every submitted frame against GStreamer's view of its access unit:
// size, frame_num, flags, the slices in the bitstream buffer (whole, each
// behind 00 00 01), the reference list (earlier reference pictures, their
// frame_num, as many as the stream keeps) and the picture order count
// (which must order the pictures of each IDR period as their display
// numbers do).
// slidingWindow: the stream marks no references itself, so every picture
// lists min(references since the IDR, num_ref_frames) entries.
void checkAgainstStream(const std::vector<StreamFrame>& stream, const dx::RecordingState& rec,
                        bool slidingWindow) {
    GstView gst;
    struct Decoded {
        int frameNum;
        bool ref;
    };
    std::map<int, Decoded> onSurface;             // surface -> the picture last decoded into it
    std::vector<std::pair<int64_t, int>> period;  // (pts, POC) since the last IDR
    // Compares each pair of pictures in the period, since B frames make decoding order useless for
    // this check. Only the relative order counts: POC values 0, 2, 4 and 0, 1, 2 are equally good.
    // The list is then emptied for the next period.
    auto checkOrder = [&period] {
        for (size_t i = 0; i < period.size(); ++i)
            for (size_t j = 0; j < period.size(); ++j)
                if (period[i].first < period[j].first) {
                    EXPECT_LT(period[i].second, period[j].second)
                        << "pts " << period[i].first << " and " << period[j].first;
                }
        period.clear();
    };
    int refsSinceIdr = 0;
    ASSERT_EQ(rec.frames.size(), stream.size());
    for (size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "access unit " << i);
        const AccessUnitView v = gst.read(stream[i].data);
        const dx::RecordedFrame& f = rec.frames[i];
        ASSERT_TRUE(f.ended);
        const auto p = picParams(f);
        EXPECT_EQ(p.wFrameWidthInMbsMinus1 + 1, v.widthMbs);
        EXPECT_EQ(p.wFrameHeightInMbsMinus1 + 1, v.heightMbs);
        EXPECT_EQ(p.frame_num, v.frameNum);
        EXPECT_EQ(p.pic_order_cnt_type, v.pocType);
        EXPECT_EQ(p.num_ref_frames, v.numRefFrames);
        EXPECT_EQ(bit(p, dx::kTransform8x8ModeFlag), v.transform8x8);
        EXPECT_EQ(p.entropy_coding_mode_flag, v.entropy);
        EXPECT_EQ(bit(p, dx::kRefPicFlag), v.refIdc != 0);
        EXPECT_EQ(p.CurrPic.index(), f.surface);

        // Slices: 00 00 01 + the unit, in order, then zero padding to 128.
        const auto& bs = f.buffers.at(dx::kBitstreamBuffer);
        // The total is a multiple of 128, so slices that take 300 bytes with their prefixes need a
        // buffer of 384, the last 84 of them zero.
        EXPECT_EQ(bs.size() % 128, 0u);
        size_t at = 0;
        for (const auto& s : v.slices) {
            ASSERT_LE(at + 3 + s.size(), bs.size());
            EXPECT_EQ(0, std::memcmp(bs.data() + at, "\0\0\1", 3));
            EXPECT_EQ(0, std::memcmp(bs.data() + at + 3, s.data(), s.size())) << "slice bytes differ";
            at += 3 + s.size();
        }
        for (size_t k = at; k < bs.size(); ++k) ASSERT_EQ(bs[k], 0) << "padding at " << k;
        EXPECT_EQ(f.buffers.at(dx::kSliceControlBuffer).size(),
                  v.sliceCount * sizeof(dx::DXVA_Slice_H264_Short));

        // Reference list.
        if (v.nalType == GST_H264_NAL_SLICE_IDR) {
            // An IDR ends the previous period, so its order is checked before the new picture is
            // added. Forgetting the surfaces makes a reference that reaches back across the IDR
            // fail the lookup below.
            checkOrder();
            refsSinceIdr = 0;
            onSurface.clear();
        }
        int listed = 0;
        for (int j = 0; j < 16; ++j) {
            // 0xFF marks an unused entry. Skipping it, rather than stopping, also counts entries
            // that follow a hole.
            if (p.RefFrameList[j].bPicEntry == 0xFF) continue;
            ++listed;
            auto it = onSurface.find(p.RefFrameList[j].index());
            ASSERT_NE(it, onSurface.end()) << "entry " << j << " names a surface with no picture";
            EXPECT_TRUE(it->second.ref);
            EXPECT_EQ(p.FrameNumList[j], it->second.frameNum);
            EXPECT_EQ(p.RefFrameList[j].flag(), 0);
        }
        EXPECT_LE(listed, std::max(v.numRefFrames, 1));
        if (slidingWindow) {
            // With num_ref_frames 3, the pictures after an IDR must list 1, 2, 3, 3 and so on if
            // all of them are references; the IDR itself lists 0.
            EXPECT_EQ(listed, std::min(refsSinceIdr, std::max(v.numRefFrames, 1)));
        } else if (refsSinceIdr > 0) {
            // Without a pure sliding window the exact number depends on the stream's own marking
            // commands, so only the bounds are checked: at least one entry once a reference
            // exists, and no more than the stream allows.
            EXPECT_GE(listed, 1);
        }
        // Recorded after the list check, because a picture cannot refer to itself. If the surface
        // held an older picture, that one is replaced, so a stale reference to it shows up as a
        // wrong frame_num or a non-reference.
        onSurface[f.surface] = {v.frameNum, v.refIdc != 0};
        if (v.refIdc != 0) ++refsSinceIdr;
        period.emplace_back(stream[i].pts, p.CurrFieldOrderCnt[0]);
    }
    checkOrder();
}

TEST_F(Dxva2DecoderTest, OpenH264StreamIsSubmittedFrameByFrameAndPresented) {
    auto encoder = media::makeH264PatternEncoder(320, 240, 30, 600000);
    ASSERT_NE(encoder, nullptr);
    auto encoded = media::encodePatternStream(*encoder, 0, 40, 16);
    std::vector<StreamFrame> stream;
    // The index serves as the display number, so the order check expects this encoder to deliver
    // its pictures in display order, without B frames.
    for (size_t i = 0; i < encoded.size(); ++i) stream.push_back({encoded[i].data, static_cast<int64_t>(i)});

    open(320, 240);
    EXPECT_EQ(m_state->surfaceWidth, 320);
    EXPECT_EQ(m_state->surfaceHeight, 240);
    for (const auto& f : stream) EXPECT_EQ(decode(f.data), 0);
    EXPECT_EQ(m_frames.count, 40);
    EXPECT_EQ(m_state->presents.size(), 40u);
    checkAgainstStream(stream, *m_state, true);
}

// x264 through libavcodec, with the given x264 options.
std::vector<StreamFrame> encodeX264(int width, int height, int count, const char* params) {
    std::vector<StreamFrame> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 30};
    // Forces a key frame at least every 24 pictures, so the 36 pictures encoded per case contain
    // more than one.
    c->gop_size = 24;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    // No global header flag is set, so x264 writes its parameter sets into the packets, where both
    // the decoder under test and GstView can read them.
    av_opt_set(c->priv_data, "x264-params", params, 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = c->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    // I420 layout: the luma plane, then two chroma planes of a quarter of its size. At 320x240
    // that is 76800 + 19200 + 19200 = 115200 bytes, with the chroma planes starting at 76800 and
    // 96000.
    std::vector<uint8_t> i420(width * height * 3 / 2);
    // Takes out all packets that are ready. One input frame may yield none, because the encoder
    // holds frames back for lookahead and B frames. The packet's pts is the input frame's number,
    // as the time base is one frame.
    auto drain = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < count; ++i) {
        media::drawTestPattern(i, width, height, i420.data(), true);
        // The encoder may still hold a reference to the previous picture's buffer, so the frame
        // gets a private one before it is overwritten. Rows are copied one by one because linesize
        // can be larger than the width.
        av_frame_make_writable(frame);
        for (int y = 0; y < height; ++y)
            std::memcpy(frame->data[0] + y * frame->linesize[0], &i420[y * width], width);
        for (int y = 0; y < height / 2; ++y) {
            std::memcpy(frame->data[1] + y * frame->linesize[1], &i420[width * height + y * width / 2],
                        width / 2);
            std::memcpy(frame->data[2] + y * frame->linesize[2],
                        &i420[width * height * 5 / 4 + y * width / 2], width / 2);
        }
        frame->pts = i;
        avcodec_send_frame(c, frame);
        drain();
    }
    // A null frame starts the flush; without it and the second drain, the pictures still held in
    // the encoder would be missing from the stream.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return out;
}

TEST_F(Dxva2DecoderTest, X264StreamsMatchTheParsersViewFrameByFrame) {
    struct Case {
        const char* name;
        const char* params;
        int pocType;
    };
    const Case cases[] = {
        {"P only: order count type 2", "bframes=0:ref=3", 2},
        {"B frames, no pyramid", "bframes=2:b-pyramid=none:ref=2", 0},
        {"B pyramid", "bframes=3:b-pyramid=normal:ref=3", 0},
        {"CABAC, 8x8 transform, 4 slices", "bframes=0:8x8dct=1:cabac=1:slices=4", 2},
        {"CAVLC, no 8x8 transform", "bframes=1:8x8dct=0:cabac=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = encodeX264(320, 240, 36, c.params);
        // The skip returns from the whole test, so the remaining cases are not run either.
        if (stream.empty()) GTEST_SKIP() << "libavcodec offers no libx264 encoder here";
        // Each case needs an empty record, because the check pairs recorded frame i with access
        // unit i. The decoder of the previous case is already closed at this point.
        SetUp();
        open(320, 240);
        // The result is not checked here; a picture that was never submitted shows up as a
        // difference in the frame count.
        for (const auto& f : stream) decode(f.data);
        checkAgainstStream(stream, *m_state, false);
        EXPECT_EQ(picParams(m_state->frames.front()).pic_order_cnt_type, c.pocType);
        video_decoder_close(m_handle);
        // Cleared so that TearDown does not close the same handle a second time.
        m_handle = nullptr;
    }
}

// Hand-made streams: parameter sets, then one access unit per picture.
struct Crafted {
    SpsSpec sps;
    PpsSpec pps;
    std::vector<uint8_t> au(const SliceSpec& s, bool withSets = false, int slices = 1) const {
        std::vector<uint8_t> out;
        if (withSets) {
            append(out, makeSps(sps));
            append(out, makePps(pps));
        }
        for (int i = 0; i < slices; ++i) {
            SliceSpec one = s;
            one.first_mb = i;
            append(out, makeSlice(sps, pps, one));
        }
        return out;
    }
};

SliceSpec idr() {
    SliceSpec s;
    s.idr = true;
    s.slice_type = 7;
    return s;
}

// lsb matters only for order count type 0, so tests of the other types pass 0. A ref of 0 makes a
// picture that is not kept as a reference.
SliceSpec pFrame(int frameNum, int lsb, int ref = 2) {
    SliceSpec s;
    s.frame_num = frameNum;
    s.pic_order_cnt_lsb = lsb;
    s.nal_ref_idc = ref;
    return s;
}

TEST_F(Dxva2DecoderTest, OrderCountTypeTwoPresentsInOrderAndAGapFindsNothing) {
    Crafted st;
    st.sps.pic_order_cnt_type = 2;
    open(320, 240);
    EXPECT_EQ(decode(st.au(idr(), true)), 0);
    EXPECT_EQ(decode(st.au(pFrame(1, 0))), 0);
    EXPECT_EQ(decode(st.au(pFrame(2, 0))), 0);
    std::vector<int> pocs;
    for (const auto& f : m_state->frames) pocs.push_back(picParams(f).CurrFieldOrderCnt[0]);
    // Type 2 derives the order count from frame_num, as twice its value for a reference picture:
    // frame_num 0, 1, 2 give 0, 2, 4, and 4 gives 8.
    EXPECT_EQ(pocs, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(m_frames.count, 3);
    EXPECT_EQ(decode(st.au(pFrame(4, 0))), -1);  // POC 8: no picture follows 4
    EXPECT_EQ(m_frames.count, 3);
}

TEST_F(Dxva2DecoderTest, OrderCountTypesZeroAndOneReachThePictureParameters) {
    Crafted t0;
    t0.sps.pic_order_cnt_type = 0;
    Crafted t1;
    t1.sps.pic_order_cnt_type = 1;
    // A cycle of one offset of 2 adds 2 per reference frame, so frame_num 1 and 2 give 2 and 4,
    // the same values type 0 takes from its explicit lsb.
    t1.sps.offset_for_ref_frame = {2};
    open(320, 240);
    ASSERT_EQ(decode(t0.au(idr(), true)), 0);
    ASSERT_EQ(decode(t0.au(pFrame(1, 2))), 0);
    ASSERT_EQ(decode(t0.au(pFrame(2, 4))), 0);
    // The second stream enters the same open decoder: its parameter sets replace the first ones
    // and its IDR restarts the order count at 0.
    ASSERT_EQ(decode(t1.au(idr(), true)), 0);
    ASSERT_EQ(decode(t1.au(pFrame(1, 0))), 0);
    ASSERT_EQ(decode(t1.au(pFrame(2, 0))), 0);
    std::vector<int> pocs;
    for (const auto& f : m_state->frames) pocs.push_back(picParams(f).CurrFieldOrderCnt[0]);
    EXPECT_EQ(pocs, (std::vector<int>{0, 2, 4, 0, 2, 4}));
    // The previous picture's order count is listed with it.
    EXPECT_EQ(picParams(m_state->frames[2]).FieldOrderCntList[0][0], 2);
}

// Each step decodes one reference picture and then a probe, whose submitted list reveals how the
// marking left the references. State carries over from step to step, so the order of the table
// matters.
TEST_F(Dxva2DecoderTest, LongTermReferencesAndMemoryManagement) {
    Crafted st;
    st.sps.num_ref_frames = 5;
    st.sps.pic_order_cnt_type = 2;
    open(320, 240);
    SliceSpec first = idr();
    first.long_term_reference_flag = true;  // long-term, index 0
    struct Step {
        const char* name;
        SliceSpec slice;
        // The reference list the next picture sees: (frame_num or long-term
        // index, long-term) newest first.
        std::vector<std::pair<int, int>> refsAfter;
    };
    SliceSpec p1 = pFrame(1, 0);
    SliceSpec p2 = pFrame(2, 0);
    SliceSpec p3 = pFrame(3, 0);
    p3.mmco = {{4, 3}, {6, 0, 2}};  // long-term indices 0..2; this picture becomes index 2
    SliceSpec p4 = pFrame(4, 0);
    p4.mmco = {{3, 2, 1}};        // picture 4 - 3 = 1 becomes long-term index 1
    SliceSpec p5 = pFrame(5, 0);  // sliding window: 5 frames, the oldest short-term (2) goes
    SliceSpec p6 = pFrame(6, 0);
    p6.mmco = {{2, 0}, {1, 0}};  // long-term index 0 goes, then picture 5
    SliceSpec p7 = pFrame(7, 0);
    p7.mmco = {{5}};  // everything goes; this picture becomes frame_num 0
    const Step steps[] = {
        {"IDR marked long-term", first, {{0, 1}}},
        {"short-term", p1, {{1, 0}, {0, 1}}},
        {"short-term", p2, {{2, 0}, {1, 0}, {0, 1}}},
        {"current to long-term 2", p3, {{2, 1}, {2, 0}, {1, 0}, {0, 1}}},
        {"short-term 1 to long-term 1", p4, {{4, 0}, {2, 1}, {2, 0}, {1, 1}, {0, 1}}},
        {"sliding window keeps long-term frames", p5, {{5, 0}, {4, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {"unmark long-term 0 and short-term 5", p6, {{6, 0}, {4, 0}, {2, 1}, {1, 1}}},
        {"operation 5 clears all", p7, {{0, 0}}},
    };
    bool sets = true;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        decode(st.au(s.slice, sets));
        sets = false;
        // The next picture lists what the marking left.
        SliceSpec probe = pFrame(s.slice.frame_num + 1, 0, 0);
        // After operation 5 the picture counts as frame_num 0, so its successor is 1 and not 8.
        if (s.slice.mmco.size() == 1 && s.slice.mmco[0].op == 5) probe.frame_num = 1;
        decode(st.au(probe));
        const auto p = picParams(last());
        std::vector<std::pair<int, int>> listed;
        // For a long-term entry the flag is 1 and FrameNumList holds the long-term index instead
        // of a frame_num, which is why {2, 1} and {2, 0} are different pictures. The loop stops at
        // the first unused entry.
        for (int j = 0; j < 16 && p.RefFrameList[j].bPicEntry != 0xFF; ++j)
            listed.emplace_back(p.FrameNumList[j], p.RefFrameList[j].flag());
        EXPECT_EQ(listed, s.refsAfter);
    }
}

TEST_F(Dxva2DecoderTest, SliceCountLimit) {
    Crafted st;
    // 40 x 30 gives 1200 macroblocks, so even the access unit with 400 slices has a valid first_mb
    // in each slice. A 320x240 picture has only 300.
    st.sps.width_mbs = 40;
    st.sps.height_mbs = 30;
    open(640, 480);
    EXPECT_EQ(decode(st.au(idr(), true, 174)), 0);
    EXPECT_EQ(last().buffers.at(dx::kSliceControlBuffer).size(), 174 * sizeof(dx::DXVA_Slice_H264_Short));
    const size_t submitted = m_state->frames.size();
    const int surface = static_cast<DecoderDxva2*>(m_handle->state)->currentSurface();
    // 175 and far more: refused before any record is written past the arrays.
    EXPECT_EQ(decode(st.au(idr(), false, 175)), -1);
    EXPECT_EQ(decode(st.au(idr(), false, 400)), -1);
    EXPECT_EQ(m_state->frames.size(), submitted);
    // A refused access unit must leave the surface choice alone as well as submit nothing.
    EXPECT_EQ(static_cast<DecoderDxva2*>(m_handle->state)->currentSurface(), surface);
}

TEST_F(Dxva2DecoderTest, ParameterSetsAloneDoNothing) {
    Crafted st;
    open(320, 240);
    std::vector<uint8_t> sets;
    append(sets, makeSps(st.sps));
    append(sets, makePps(st.pps));
    // The result 1 means there was no slice to decode, which is not a failure.
    EXPECT_EQ(decode(sets), 1);
    EXPECT_TRUE(m_state->frames.empty());
    EXPECT_EQ(static_cast<DecoderDxva2*>(m_handle->state)->currentSurface(), 0);
}

TEST_F(Dxva2DecoderTest, TransformFlagComesFromThePictureParameterSet) {
    const int values[] = {0, 1};
    open(320, 240);
    for (int v : values) {
        Crafted st;
        // Profile 100 is High; the 8x8 transform flag belongs to the picture parameter set
        // extension that this profile allows.
        st.sps.profile_idc = 100;
        st.pps.transform_8x8_mode_flag = v;
        ASSERT_EQ(decode(st.au(idr(), true)), 0);
        EXPECT_EQ(bit(picParams(last()), dx::kTransform8x8ModeFlag), v);
    }
}

TEST_F(Dxva2DecoderTest, LastSliceIsCopiedWhole) {
    Crafted st;
    open(320, 240);
    auto au = st.au(idr(), true);
    auto slice = makeSlice(st.sps, st.pps, idr());
    ASSERT_EQ(decode(au), 0);
    const auto& bs = last().buffers.at(dx::kBitstreamBuffer);
    // The 4-byte prefix becomes a 3-byte one in the buffer, so the slice needs one byte less than
    // its size in the stream; padding can only add to that.
    ASSERT_GE(bs.size(), slice.size() - 1);
    // 00 00 01 + the unit (without its 4-byte prefix), every byte.
    EXPECT_EQ(0, std::memcmp(bs.data() + 3, slice.data() + 4, slice.size() - 4));
    dx::DXVA_Slice_H264_Short rec{};
    std::memcpy(&rec, last().buffers.at(dx::kSliceControlBuffer).data(), sizeof(rec));
    EXPECT_EQ(rec.BSNALunitDataLocation, 0u);
    // The only slice accounts for the whole buffer, including its start code and the zero padding
    // at the end.
    EXPECT_EQ(rec.SliceBytesInBuffer, bs.size());
    EXPECT_EQ(last().descriptions[2].dataSize % 128, 0u);
}

TEST_F(Dxva2DecoderTest, LongSliceRecordsCarryTheHeader) {
    // Set before open, this configuration makes the decoder write long slice records, as the
    // buffer size below confirms.
    m_state->configs = {{1, true}};
    Crafted st;
    st.sps.pic_order_cnt_type = 2;
    open(320, 240);
    ASSERT_EQ(decode(st.au(idr(), true, 2)), 0);
    // One slice after a picture with two: the buffer must hold exactly one record, with nothing
    // left over from the IDR.
    ASSERT_EQ(decode(st.au(pFrame(1, 0), false, 1)), 0);
    const auto& b = last().buffers.at(dx::kSliceControlBuffer);
    ASSERT_EQ(b.size(), sizeof(dx::DXVA_Slice_H264_Long));
    dx::DXVA_Slice_H264_Long r{};
    std::memcpy(&r, b.data(), sizeof(r));
    size_t headerBits = 0;
    // Builds the same slice again only to learn the length of its header in bits.
    makeSlice(st.sps, st.pps, pFrame(1, 0), &headerBits);
    EXPECT_EQ(r.BitOffsetToSliceData, headerBits);
    EXPECT_EQ(r.slice_type, 5);
    EXPECT_EQ(r.NumMbsForSlice, 20 * 15);
    // List 0 holds the IDR picture (surface 0), the rest unused.
    EXPECT_EQ(r.RefPicList[0][0].bPicEntry, 0);
    EXPECT_EQ(r.RefPicList[0][1].bPicEntry, 0xFF);
    EXPECT_EQ(r.RefPicList[1][0].bPicEntry, 0xFF);
}

TEST_F(Dxva2DecoderTest, LostDeviceIsResetAndWaitsForAnIdr) {
    Crafted st;
    st.sps.pic_order_cnt_type = 2;
    open(320, 240);
    ASSERT_EQ(decode(st.au(idr(), true)), 0);
    m_state->presentResult = dx::kDeviceLost;
    m_state->cooperativeLevel = dx::kDeviceLost;
    // The device goes through lost, not reset and working again. While it is lost, decode returns
    // 1 and attempts no reset; once it reports not reset, the next call resets it and returns 2.
    EXPECT_EQ(decode(st.au(pFrame(1, 0))), 1);  // present failed: device lost
    EXPECT_EQ(decode(st.au(pFrame(2, 0))), 1);  // still lost
    m_state->cooperativeLevel = dx::kDeviceNotReset;
    EXPECT_EQ(decode(st.au(pFrame(3, 0))), 2);  // reset, waiting for an IDR
    EXPECT_EQ(m_state->resets, 1);
    EXPECT_EQ(decode(st.au(pFrame(4, 0))), 2);
    // This IDR comes without parameter sets, so the ones parsed before the loss must survive the
    // reset.
    EXPECT_EQ(decode(st.au(idr())), 0);
    EXPECT_EQ(m_frames.count, 2);
    // One decoder comes from open and one from the reset, as the old one does not outlive the lost
    // device.
    EXPECT_EQ(m_state->decodersCreated, 2);
}

TEST_F(Dxva2DecoderTest, DesktopWindowDecodesWithoutPresenting) {
    Crafted st;
    // With a null window the picture is still submitted to the decoder, but neither a present nor
    // a frame callback follows.
    open(320, 240, nullptr);
    EXPECT_EQ(decode(st.au(idr(), true)), 0);
    EXPECT_EQ(m_state->frames.size(), 1u);
    EXPECT_TRUE(m_state->presents.empty());
    EXPECT_EQ(m_frames.count, 0);
}

TEST_F(Dxva2DecoderTest, PictureLargerThanTheSurfacesIsRefused) {
    Crafted st;
    // 40 macroblocks are 640 pixels, twice the width the surfaces were opened with, so the picture
    // has to be refused before anything is submitted.
    st.sps.width_mbs = 40;
    open(320, 240);
    EXPECT_EQ(decode(st.au(idr(), true)), -1);
    EXPECT_TRUE(m_state->frames.empty());
}

}  // namespace
