/*
 * Decodes H.264 access units on the graphics card through DXVA2 and presents the pictures in a
 * window. Init opens the device, and CreateDecoder chooses a configuration and makes the surfaces
 * and the decoder. Decode then handles one access unit per call: it gathers the slices, fills the
 * picture parameters, updates the references and the display queue, and runs BeginFrame,
 * CommitBuffer, EndFrame and FrameRender in that order. The steps share m_state: 0 is not
 * initialised, 1 decoding, 2 device lost, 3 reset and waiting for an IDR picture, 4 failed. The
 * platformDxva2 functions wrap the class behind an untyped pointer.
 */
#include "gamelink/video/dxva2/dxva2_avc.h"

#include "gamelink/report/report_log.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

// A macro, so that __func__ and __LINE__ name the place that logs.
#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::video {

namespace dx = platform::dxva2;

namespace {

// Process-wide status report feedback counter; never 0 or 0xFFFFFFFF.
uint32_t g_feedback = 1;

// Returns the current number and moves on. After 0xFFFFFFFE the next one is 1, which skips both
// excluded values.
uint32_t nextFeedback() {
    uint32_t v = g_feedback;
    g_feedback = (v + 1 == 0xFFFFFFFFu) ? 1 : v + 1;
    return v;
}

// Only ORs, so the field must still be zero when it is written. The mask keeps a value from
// spilling into its neighbours: with width 2 only the low two bits of the value are used.
void setBit(uint16_t& bits, int pos, int value, int width = 1) {
    bits = static_cast<uint16_t>(bits | ((value & ((1 << width) - 1)) << pos));
}

}  // namespace

DecoderDxva2::DecoderDxva2() = default;

DecoderDxva2::~DecoderDxva2() { Uninit(); }

// Brings the decoder to state 1, or returns false. Bad dimensions are refused before a device is
// opened; later failures go through the fail lambda, which undoes what was set up.
bool DecoderDxva2::Init(int flags, int width, int height, int fps, VideoFrameCallback cb, void* user,
                        void* window) {
    m_state = 0;
    m_currentSurface = 0;
    for (auto& d : m_exec) d = {};
    std::memset(&m_pp, 0, sizeof(m_pp));
    std::memset(m_short, 0, sizeof(m_short));
    std::memset(m_long, 0, sizeof(m_long));
    m_refs.clear();
    m_display.clear();
    m_maxLongTermFrameIdx = -1;
    VLOG(REPORT_LOG_INFO, "will init dxva2 decoder, width:%d, heigth:%d.", width, height);
    if (width <= 0 || height <= 0 || fps < 1) return false;
    m_flags = flags;
    m_cb = cb;
    m_user = user;
    m_width = width;
    m_height = height;
    m_fps = fps;

    // Uninit gives back whatever has been opened so far. The text is a format only when withResult
    // is set, and must then hold exactly one conversion for an unsigned value.
    auto fail = [this](const char* what, int32_t hr, bool withResult) {
        char line[160];
        if (withResult)
            std::snprintf(line, sizeof(line), what, static_cast<unsigned>(hr));
        else
            std::snprintf(line, sizeof(line), "%s", what);
        VLOG(REPORT_LOG_ERROR, "%s", line);
        VLOG(REPORT_LOG_INFO, "dxva2 decoder init is %s.", "Failed");
        Uninit();
        return false;
    };

    m_device = dx::openDevice();
    if (!m_device) return fail("Failed to create IDirect3D object.", 0, false);
    DumpAdapterIdentifier();
    m_window = window;

    // The default stands when there is no storage object to ask.
    bool vsync = cg::sys::config::keys::kGameVsyncDefault;
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getBool(cg::sys::config::keys::kGameVsync, &vsync);
    VLOG(REPORT_LOG_INFO, "dxva2 init vsync=%d", vsync ? 1 : 0);

    int32_t hr = m_device->createDevice(window, width, height, vsync);
    if (hr != dx::kOk) return fail("Failed to create Direct3D device, result:0x%x.", hr, true);
    if (!CreateDecoder()) return fail("Failed to create CreateDecoder.", 0, false);
    m_state = 1;
    VLOG(REPORT_LOG_INFO, "dxva2 decoder init is %s.", "successful");
    return true;
}

// Only writes to the log: an adapter that can't be queried is skipped and has no effect on Init.
void DecoderDxva2::DumpAdapterIdentifier() {
    int count = m_device->adapterCount();
    VLOG(REPORT_LOG_INFO, "Adapter Count:%d.", count);
    for (int i = 0; i < count; ++i) {
        dx::AdapterIdentifier id;
        int32_t hr = m_device->adapterIdentifier(i, &id);
        if (hr != dx::kOk) {
            VLOG(REPORT_LOG_INFO, "Failed to GetAdapterIdentifier result:0x%x", static_cast<unsigned>(hr));
            continue;
        }
        // The version packs four 16-bit numbers, highest first: 0x0008000F000A0001 is logged as
        // 8.15.10.1.
        const uint64_t v = id.driverVersion;
        VLOG(REPORT_LOG_INFO,
             "adapter index:%d, Description:%s, DeviceName:%s, Driver:%s, vendor id:0x%x, device id:0x%x, "
             "DriverVersion:(%d.%d.%d.%d)",
             i, id.description.c_str(), id.deviceName.c_str(), id.driver.c_str(), id.vendorId, id.deviceId,
             static_cast<int>((v >> 48) & 0xFFFF), static_cast<int>((v >> 32) & 0xFFFF),
             static_cast<int>((v >> 16) & 0xFFFF), static_cast<int>(v & 0xFFFF));
    }
}

// Runs from Init and again after each successful device reset, so it must rebuild the surfaces as
// well as the decoder. It leaves m_state alone; the callers decide what a failure means.
bool DecoderDxva2::CreateDecoder() {
    if (!m_device->hasH264Nv12Mode()) {
        VLOG(REPORT_LOG_ERROR, "No decoder device for codec found.");
        return false;
    }
    std::vector<dx::DecoderConfig> configs;
    int32_t hr = m_device->decoderConfigurations(m_width, m_height, &configs);
    if (hr != dx::kOk) {
        VLOG(REPORT_LOG_ERROR, "Unable to retrieve decoder configurations, result:0x%x.",
             static_cast<unsigned>(hr));
        VLOG(REPORT_LOG_ERROR, "No decoder device for codec found.");
        return false;
    }
    int best = -1, bestScore = 0;
    for (size_t i = 0; i < configs.size(); ++i) {
        int raw = configs[i].configBitstreamRaw;
        if (raw != 1 && raw != 2) continue;
        // The 16 outweighs the raw value, so a configuration with noEncrypt wins over one without:
        // raw 1 with it scores 17, raw 2 without it scores 2. The best score is 18, and on a tie
        // the first one found stays.
        int score = raw + (configs[i].noEncrypt ? 16 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    if (best < 0) {
        VLOG(REPORT_LOG_ERROR, "No valid decoder configuration available.");
        VLOG(REPORT_LOG_ERROR, "No decoder device for codec found.");
        return false;
    }
    m_config = configs[best];
    VLOG(REPORT_LOG_INFO, "decoder config picture current usage ConfigBitstreamRaw:%d",
         m_config.configBitstreamRaw);
    // H.264 codes whole 16x16 macroblocks, so both sides are rounded up: 1920x1080 gets surfaces
    // of 1920x1088.
    hr = m_device->createSurfaces(kSurfaces, (m_width + 15) & ~15, (m_height + 15) & ~15);
    if (hr != dx::kOk) {
        VLOG(REPORT_LOG_ERROR, "Failed to create %d video surfaces, result:0x%x.", kSurfaces,
             static_cast<unsigned>(hr));
        return false;
    }
    m_decoder.reset();
    hr = m_device->createDecoder(m_config, kSurfaces, &m_decoder);
    if (hr != dx::kOk || !m_decoder) {
        VLOG(REPORT_LOG_ERROR, "Failed to create DXVA2 video decoder, result:0x%x.",
             static_cast<unsigned>(hr));
        m_decoder.reset();
        return false;
    }
    // Raw mode 2 takes the short slice records, raw mode 1 the long ones that carry the parsed
    // header and the reference lists. Decode and CommitBuffer both follow this flag.
    m_shortFormat = m_config.configBitstreamRaw == 2;
    return true;
}

// Releases in reverse order of creation: decoder, surfaces, device. Without a device it returns at
// once, so the destructor may run it again after a failed Init has already done so.
void DecoderDxva2::Uninit() {
    if (!m_device) return;
    VLOG(REPORT_LOG_INFO, "uninit dxva2 decoder");
    m_decoder.reset();
    m_device->releaseSurfaces();
    m_device.reset();
    m_currentSurface = 0;
}

// Direct3D 9 refuses to reset a device while video-memory resources are still held, so the decoder
// and the surfaces go first. If the device is still lost, m_state keeps its value and a later
// Decode tries again; another error, or a failed CreateDecoder, sets state 4.
bool DecoderDxva2::ResetDevice() {
    m_decoder.reset();
    m_device->releaseSurfaces();
    int32_t hr = m_device->reset();
    bool created = false;
    if (hr == dx::kOk) {
        created = CreateDecoder();
        if (!created) m_state = 4;
    } else if (hr != dx::kDeviceLost) {
        m_state = 4;
    }
    VLOG(REPORT_LOG_INFO, "try to reset device result:0x%x, current decoder state:%d, will ret:%d.",
         static_cast<unsigned>(hr), m_state, created ? 1 : 0);
    return created;
}

// Takes one access unit with start codes. Returns 0 when a picture was rendered, 1 when there was
// nothing to decode or the device isn't ready, 2 while an IDR picture is awaited after a reset,
// and -1 for bad input or a failure.
int DecoderDxva2::Decode(const unsigned char* data, int len) {
    if (data == nullptr || len <= 0 || !m_device) return -1;
    // A lost device can be reset only once the cooperative level reports "not reset"; until then
    // the call falls through and returns 1 below.
    if (m_state == 2 && m_device->testCooperativeLevel() == dx::kDeviceNotReset) {
        VLOG(REPORT_LOG_INFO, "TestCooperativeLevel is D3DERR_DEVICENOTRESET, will reset device.");
        if (ResetDevice()) {
            VLOG(REPORT_LOG_INFO, "success reinit decoder, when device lost.");
            m_state = 3;
        } else {
            VLOG(REPORT_LOG_ERROR, "Failed reinit decoder.");
            if (m_state == 4) return -1;
        }
    }
    // After a reset that found the device still lost, m_state is still 2 and the call ends here.
    if (m_state != 1 && m_state != 3) return 1;

    // Collect the slices. A slice is counted before it is stored, so an
    // access unit with too many slices fails without writing past the records.
    m_sliceCount = 0;
    // 0 means no slice, 1 IDR, 2 intra, 3 predicted and 4 bidirectional. Each slice overwrites it,
    // so the last one decides.
    int kind = 0;
    const size_t total = static_cast<size_t>(len);
    size_t pos = 0;
    for (;;) {
        size_t b = 0, e = 0;
        if (!h264::findNalUnit(data + pos, total - pos, &b, &e)) break;
        // findNalUnit counts from the position it was given, so its offsets are shifted to count
        // from the start of data.
        const size_t begin = pos + b, end = pos + e;
        pos = end;
        int type = m_parser.parseNal(data + begin, end - begin);
        if (type == 1 || type == 5) {
            // Because of the + 1, at most kMaxSlices - 1 slices are accepted.
            if (m_sliceCount + 1 >= kMaxSlices) {
                VLOG(REPORT_LOG_INFO, "current frame slice count:%d > max slice:%d.", m_sliceCount + 1,
                     kMaxSlices);
                return -1;
            }
            const int i = m_sliceCount++;
            const uint32_t location = static_cast<uint32_t>(begin);
            const uint32_t size = static_cast<uint32_t>(end - begin);
            m_firstMb[i] = m_parser.slice().first_mb_in_slice;
            // The location is an offset into data for now. CommitBuffer uses it to find the slice
            // and then replaces it with the offset in the accelerator's buffer.
            m_short[i] = {location, size, 0};
            // Must happen inside the loop, while the parser still holds this slice's header.
            if (!m_shortFormat) FillSliceLong(i, location, size);
            if (type == 5) {
                kind = 1;
            } else {
                // Types 5 to 9 mean the same as 0 to 4, with the promise that all slices of the
                // picture share the type.
                switch (m_parser.slice().slice_type) {
                    case 2:
                    case 4:
                    case 7:
                    case 9:
                        kind = 2;
                        break;
                    case 0:
                    case 3:
                    case 5:
                    case 8:
                        kind = 3;
                        break;
                    case 1:
                    case 6:
                        kind = 4;
                        break;
                    default:
                        break;
                }
            }
        } else if (type < 0) {
            // The low five bits of the first byte are the unit type: 1 and 5 are slices, 7 and 8
            // the sequence and picture parameter sets. Other units that fail to parse are passed
            // over.
            int t = data[begin] & 0x1F;
            if (t == 1 || t == 5 || t == 7 || t == 8) {
                // A slice or parameter set that does not parse would send the
                // accelerator values from another picture.
                VLOG(REPORT_LOG_INFO, "failed to parse nal unit type:%d.", t);
                return -1;
            }
        }
        if (pos >= total) break;
    }
    if (kind == 0) return 1;
    if (m_state == 3) {
        // The reset made new surfaces, so the pictures that P and B slices refer to are gone. Only
        // an IDR picture, which needs no earlier one, can restart decoding.
        if (kind != 1) return 2;
        m_state = 1;
    }
    // For a stream opened at 1920x1080 the limits are 1920 and 1088. A height of 68 map units
    // passes with frame_mbs_only_flag set (68 * 16 = 1088), while 69 is refused.
    const h264::Sps* sps = m_parser.activeSps();
    // The surfaces were made for the opened size; a larger picture does not fit.
    if (sps == nullptr || (sps->pic_width_in_mbs_minus1 + 1) * 16 > ((m_width + 15) & ~15) ||
        (sps->pic_height_in_map_units_minus1 + 1) * (sps->frame_mbs_only_flag ? 16 : 32) >
            ((m_height + 15) & ~15)) {
        VLOG(REPORT_LOG_INFO, "picture larger than the decoder's surfaces.");
        return -1;
    }

    m_poc = m_pocState.compute(*sps, m_parser.nal(), m_parser.slice());
    // Has to come before HandlePOC, which adds the current picture to m_refs; the other way round
    // the picture would be listed as its own reference.
    FillPictureParameters(m_currentSurface);
    HandlePOC(m_currentSurface);
    // Sets every scaling factor to 16, the flat matrix of H.264, which leaves the quantiser steps
    // unweighted.
    std::memset(&m_qm, 16, sizeof(m_qm));

    bool rendered = false;
    if (!BeginFrame()) {
        m_state = 4;
    } else {
        // EndFrame runs even after a failed commit, because BeginFrame has locked the device and
        // started a frame.
        bool committed = CommitBuffer(data);
        rendered = EndFrame(committed);
    }
    // The surfaces are used in a ring, and the index moves on after a failed frame too. A
    // reference picture lasts only until its index comes round again.
    m_currentSurface = (m_currentSurface + 1) % kSurfaces;
    if (rendered) return 0;
    if (m_state == 2) return 1;
    return -1;
}

// Translates the active parameter sets and the current slice header into the DXVA structure, then
// lists the reference frames. It relies on m_poc already being computed and on m_refs still
// describing the earlier pictures only.
void DecoderDxva2::FillPictureParameters(int surface) {
    const h264::Sps& sps = *m_parser.activeSps();
    const h264::Pps& pps = *m_parser.activePps();
    const h264::SliceHeader& sh = m_parser.slice();
    const h264::NalHeader& nal = m_parser.nal();
    // An IDR picture ends the use of all earlier references, so its list must go out empty.
    if (nal.nal_unit_type == 5) m_refs.clear();

    dx::DXVA_PicParams_H264& p = m_pp;
    std::memset(&p, 0, sizeof(p));
    p.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(sps.pic_width_in_mbs_minus1);
    p.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(sps.pic_height_in_map_units_minus1);
    // The low seven bits carry the surface index, and the top bit marks a bottom field. In
    // RefFrameList below, the same bit marks a long-term frame.
    p.CurrPic.bPicEntry = static_cast<uint8_t>((surface & 0x7F) | (sh.bottom_field_flag ? 0x80 : 0));
    p.num_ref_frames = static_cast<uint8_t>(sps.num_ref_frames);
    uint16_t bits = 0;
    setBit(bits, dx::kFieldPicFlag, sh.field_pic_flag);
    // Macroblock-adaptive coding applies to frames only, so a field picture clears the flag even
    // when the sequence allows it.
    setBit(bits, dx::kMbaffFrameFlag, sps.mb_adaptive_frame_field_flag && !sh.field_pic_flag);
    setBit(bits, dx::kResidualColourTransformFlag, sps.residual_colour_transform_flag);
    setBit(bits, dx::kSpForSwitchFlag, sh.sp_for_switch_flag);
    setBit(bits, dx::kChromaFormatIdc, sps.chroma_format_idc, 2);
    setBit(bits, dx::kRefPicFlag, nal.nal_ref_idc != 0);
    setBit(bits, dx::kConstrainedIntraPredFlag, pps.constrained_intra_pred_flag);
    setBit(bits, dx::kWeightedPredFlag, pps.weighted_pred_flag);
    setBit(bits, dx::kWeightedBipredIdc, pps.weighted_bipred_idc, 2);
    setBit(bits, dx::kMbsConsecutiveFlag, 1);
    setBit(bits, dx::kFrameMbsOnlyFlag, sps.frame_mbs_only_flag);
    setBit(bits, dx::kTransform8x8ModeFlag, pps.transform_8x8_mode_flag);
    // level_idc is ten times the level, so 31 stands for level 3.1.
    setBit(bits, dx::kMinLumaBipredSize8x8Flag, sps.level_idc >= 31);
    setBit(bits, dx::kIntraPicFlag, sh.slice_type == 2 || sh.slice_type == 7);
    p.wBitFields = bits;
    p.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bit_depth_luma_minus8);
    p.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bit_depth_chroma_minus8);
    p.Reserved16Bits = 3;
    p.StatusReportFeedbackNumber = nextFeedback();
    // 0xFF marks an unused entry. All are set first and the loop below overwrites those in use.
    for (auto& e : p.RefFrameList) e.bPicEntry = 0xFF;
    // At most 16 entries fit, whatever the stream declares.
    const size_t n = std::min<size_t>(m_refs.size(), 16);
    for (size_t j = 0; j < n; ++j) {
        const ReferenceEntry& r = m_refs[j];
        p.RefFrameList[j].bPicEntry = static_cast<uint8_t>((r.surface & 0x7F) | (r.longTerm ? 0x80 : 0));
        p.FieldOrderCntList[j][0] = r.poc.top;
        p.FieldOrderCntList[j][1] = r.poc.bottom;
        p.FrameNumList[j] = static_cast<uint16_t>(r.longTerm ? r.longTermFrameIdx : r.frame_num);
        // Two bits per entry, one for each field: entry 0 sets 0x3 and entry 2 sets 0x30.
        // References are kept as whole frames, so both bits go in together.
        p.UsedForReferenceFlags |= 3u << (2 * j);
    }
    p.CurrFieldOrderCnt[0] = m_poc.top;
    p.CurrFieldOrderCnt[1] = m_poc.bottom;
    p.pic_init_qs_minus26 = static_cast<int8_t>(pps.pic_init_qs_minus26);
    p.chroma_qp_index_offset = static_cast<int8_t>(pps.chroma_qp_index_offset);
    p.second_chroma_qp_index_offset = static_cast<int8_t>(pps.second_chroma_qp_index_offset);
    p.ContinuationFlag = 1;
    p.pic_init_qp_minus26 = static_cast<int8_t>(pps.pic_init_qp_minus26);
    p.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l0_default_active_minus1);
    p.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l1_default_active_minus1);
    p.frame_num = static_cast<uint16_t>(sh.frame_num);
    p.log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2_max_frame_num_minus4);
    p.pic_order_cnt_type = static_cast<uint8_t>(sps.pic_order_cnt_type);
    p.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(sps.log2_max_pic_order_cnt_lsb_minus4);
    p.delta_pic_order_always_zero_flag = static_cast<uint8_t>(sps.delta_pic_order_always_zero_flag);
    p.direct_8x8_inference_flag = static_cast<uint8_t>(sps.direct_8x8_inference_flag);
    p.entropy_coding_mode_flag = static_cast<uint8_t>(pps.entropy_coding_mode_flag);
    p.pic_order_present_flag = static_cast<uint8_t>(pps.bottom_field_pic_order_in_frame_present_flag);
    p.num_slice_groups_minus1 = static_cast<uint8_t>(pps.num_slice_groups_minus1);
    p.slice_group_map_type = static_cast<uint8_t>(pps.slice_group_map_type);
    p.deblocking_filter_control_present_flag =
        static_cast<uint8_t>(pps.deblocking_filter_control_present_flag);
    p.redundant_pic_cnt_present_flag = static_cast<uint8_t>(pps.redundant_pic_cnt_present_flag);
    p.slice_group_change_rate_minus1 = static_cast<uint16_t>(pps.slice_group_change_rate_minus1);
}

// frame_num wraps at maxFrameNum, so a reference with a larger number than the current picture
// comes from before the wrap. With a maximum of 16 and a current frame_num of 1, a reference
// numbered 15 becomes -1 and sorts as older than 0.
int DecoderDxva2::picNum(const ReferenceEntry& e) const {
    const h264::Sps& sps = *m_parser.activeSps();
    const int maxFrameNum = 1 << (sps.log2_max_frame_num_minus4 + 4);
    return e.frame_num > m_parser.slice().frame_num ? e.frame_num - maxFrameNum : e.frame_num;
}

// Updates m_refs after a reference picture, in the three ways H.264 defines: an IDR empties the
// list, the sliding window drops the oldest short-term frame, or the stream's own commands are
// carried out. The current picture then goes in at the front, so the list runs from newest to
// oldest, which the sliding window depends on.
void DecoderDxva2::markReferences(int surface) {
    const h264::Sps& sps = *m_parser.activeSps();
    const h264::SliceHeader& sh = m_parser.slice();
    const bool idr = m_parser.nal().nal_unit_type == 5;
    ReferenceEntry cur;
    cur.poc = m_poc;
    cur.frame_num = sh.frame_num;
    cur.surface = surface;
    cur.slice_type = sh.slice_type;

    // Run before an index is handed out, so that no two long-term frames share one.
    auto removeLongTermIdx = [this](int idx) {
        m_refs.erase(std::remove_if(
                         m_refs.begin(), m_refs.end(),
                         [idx](const ReferenceEntry& e) { return e.longTerm && e.longTermFrameIdx == idx; }),
                     m_refs.end());
    };

    if (idr) {
        m_refs.clear();
        if (sh.long_term_reference_flag) {
            cur.longTerm = true;
            cur.longTermFrameIdx = 0;
            m_maxLongTermFrameIdx = 0;
        } else {
            // -1 means that no long-term index may be assigned, so commands 3 and 6 are skipped
            // until command 4 raises the limit.
            m_maxLongTermFrameIdx = -1;
        }
    } else if (!sh.adaptive_ref_pic_marking_mode_flag) {
        // Sliding window over short- and long-term frames together; the
        // oldest short-term frame goes.
        const size_t limit = static_cast<size_t>(std::max(sps.num_ref_frames, 1));
        // Makes room before the new frame is added. The search starts at the back, where the
        // oldest frames are; if all are long-term, nothing is removed.
        if (m_refs.size() >= limit) {
            for (auto it = m_refs.rbegin(); it != m_refs.rend(); ++it) {
                if (!it->longTerm) {
                    // base() of a reverse iterator points one element further on, so stepping once
                    // more first gives the forward iterator of the element found.
                    m_refs.erase(std::next(it).base());
                    break;
                }
            }
        }
    } else {
        const int currPicNum = sh.frame_num;
        for (int i = 0; i < sh.mmco_count; ++i) {
            const h264::Mmco& m = sh.mmco[i];
            switch (m.memory_management_control_operation) {
                case 1: {
                    // The stream codes the distance less one: with frame_num 7 and a coded 1, the
                    // short-term frame with picture number 5 is dropped.
                    const int x = currPicNum - (m.difference_of_pic_nums_minus1 + 1);
                    m_refs.erase(std::remove_if(
                                     m_refs.begin(), m_refs.end(),
                                     [&](const ReferenceEntry& e) { return !e.longTerm && picNum(e) == x; }),
                                 m_refs.end());
                    break;
                }
                case 2:
                    removeLongTermIdx(m.long_term_pic_num);
                    break;
                case 3: {
                    const int x = currPicNum - (m.difference_of_pic_nums_minus1 + 1);
                    // An index above the current limit leaves the list as it is.
                    if (m.long_term_frame_idx > m_maxLongTermFrameIdx) break;
                    removeLongTermIdx(m.long_term_frame_idx);
                    for (auto& e : m_refs) {
                        if (!e.longTerm && picNum(e) == x) {
                            // The frame keeps its place in the list and its surface; only its
                            // marking changes.
                            e.longTerm = true;
                            e.longTermFrameIdx = m.long_term_frame_idx;
                            break;
                        }
                    }
                    break;
                }
                case 4: {
                    // The limit is coded plus one, so 0 gives -1 and removes every long-term
                    // frame.
                    const int maxIdx = m.max_long_term_frame_idx_plus1 - 1;
                    m_refs.erase(std::remove_if(m_refs.begin(), m_refs.end(),
                                                [&](const ReferenceEntry& e) {
                                                    return e.longTerm && e.longTermFrameIdx > maxIdx;
                                                }),
                                 m_refs.end());
                    m_maxLongTermFrameIdx = maxIdx;
                    break;
                }
                // Drops all references, much as an IDR does, and the current picture then counts
                // as frame number 0.
                case 5:
                    m_refs.clear();
                    m_maxLongTermFrameIdx = -1;
                    cur.frame_num = 0;
                    break;
                // Marks the current picture itself as long-term; it joins the list after the loop.
                case 6:
                    if (m.long_term_frame_idx > m_maxLongTermFrameIdx) break;
                    removeLongTermIdx(m.long_term_frame_idx);
                    cur.longTerm = true;
                    cur.longTermFrameIdx = m.long_term_frame_idx;
                    break;
                default:
                    break;
            }
        }
    }
    cur.poc = m_poc;
    m_refs.push_front(cur);
    // A stream that marks more frames than it declares keeps the newest.
    while (m_refs.size() > 32) m_refs.pop_back();
}

// Settles the picture's order count, then files the picture as a reference and for display. finish
// must run first, because both records copy m_poc.
void DecoderDxva2::HandlePOC(int surface) {
    const h264::Sps& sps = *m_parser.activeSps();
    const h264::NalHeader& nal = m_parser.nal();
    m_poc = m_pocState.finish(sps, nal, m_parser.slice(), m_poc);
    // A nal_ref_idc of 0 says that no later picture refers to this one, so it is only queued for
    // display.
    if (nal.nal_ref_idc != 0) markReferences(surface);
    DisplayEntry d{m_poc.frame(), surface, m_parser.slice().slice_type};
    // FrameRender searches from the front, so entries with a nonzero count are tried before those
    // with count 0.
    if (d.poc != 0)
        m_display.push_front(d);
    else
        m_display.push_back(d);
}

// Copies the parsed slice header into the long record. NumMbsForSlice stays 0 here, because it
// depends on where the next slice starts; CommitBuffer fills it in and also replaces location and
// size.
void DecoderDxva2::FillSliceLong(int index, uint32_t location, uint32_t size) {
    const h264::SliceHeader& sh = m_parser.slice();
    dx::DXVA_Slice_H264_Long& r = m_long[index];
    std::memset(&r, 0, sizeof(r));
    r.BSNALunitDataLocation = location;
    r.SliceBytesInBuffer = size;
    r.first_mb_in_slice = static_cast<uint16_t>(sh.first_mb_in_slice);
    // Counted from the bit after the NAL unit header byte, without
    // emulation-prevention bytes.
    r.BitOffsetToSliceData = static_cast<uint16_t>(sh.header_bits);
    r.slice_type = static_cast<uint8_t>(sh.slice_type);
    r.luma_log2_weight_denom = static_cast<uint8_t>(sh.luma_log2_weight_denom);
    r.chroma_log2_weight_denom = static_cast<uint8_t>(sh.chroma_log2_weight_denom);
    r.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(sh.num_ref_idx_l0_active_minus1);
    r.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(sh.num_ref_idx_l1_active_minus1);
    r.slice_alpha_c0_offset_div2 = static_cast<int8_t>(sh.slice_alpha_c0_offset_div2);
    r.slice_beta_offset_div2 = static_cast<int8_t>(sh.slice_beta_offset_div2);
    r.slice_qs_delta = static_cast<int8_t>(sh.slice_qs_delta);
    r.slice_qp_delta = static_cast<int8_t>(sh.slice_qp_delta);
    r.redundant_pic_cnt = static_cast<uint8_t>(sh.redundant_pic_cnt);
    r.cabac_init_idc = static_cast<uint8_t>(sh.cabac_init_idc);
    r.disable_deblocking_filter_idc = static_cast<uint8_t>(sh.disable_deblocking_filter_idc);
    // Remainder 1 is a B slice, of type 1 or 6, the only kind that codes this flag.
    if (sh.slice_type % 5 == 1)
        r.direct_spatial_mv_pred_flag = static_cast<uint8_t>(sh.direct_spatial_mv_pred_flag);
    r.slice_id = static_cast<uint16_t>(index);
    FillSliceReferenceLists(r);
}

// The initial reference picture lists of a frame (no list modification):
// P: short-term by descending picture number, then long-term by index;
// B: short-term before the picture by descending order count, then after it
// ascending (list 1 the other way round), then long-term.
void DecoderDxva2::FillSliceReferenceLists(dx::DXVA_Slice_H264_Long& r) {
    for (auto& list : r.RefPicList)
        for (auto& e : list) e.bPicEntry = 0xFF;
    const h264::SliceHeader& sh = m_parser.slice();
    const int kind = sh.slice_type % 5;
    if (kind == 2 || kind == 4) return;
    // m_refs still holds the frames from before the IDR at this point, since FillPictureParameters
    // clears them only after all slices are parsed.
    if (m_parser.nal().nal_unit_type == 5) return;  // the list is emptied for an IDR
    std::vector<const ReferenceEntry*> shortTerm, longTerm;
    for (const auto& e : m_refs) (e.longTerm ? longTerm : shortTerm).push_back(&e);
    std::sort(longTerm.begin(), longTerm.end(), [](const ReferenceEntry* a, const ReferenceEntry* b) {
        return a->longTermFrameIdx < b->longTermFrameIdx;
    });
    std::vector<const ReferenceEntry*> lists[2];
    if (kind != 1) {
        // Sorting by picNum rather than frame_num keeps the order right across a wrap: with a
        // maximum of 16 and a current frame_num of 1, frame 0 comes before frame 15.
        std::sort(
            shortTerm.begin(), shortTerm.end(),
            [this](const ReferenceEntry* a, const ReferenceEntry* b) { return picNum(*a) > picNum(*b); });
        lists[0] = shortTerm;
        lists[0].insert(lists[0].end(), longTerm.begin(), longTerm.end());
    } else {
        const int cur = m_poc.frame();
        std::vector<const ReferenceEntry*> before, after;
        for (auto* e : shortTerm) (e->poc.frame() < cur ? before : after).push_back(e);
        std::sort(before.begin(), before.end(), [](const ReferenceEntry* a, const ReferenceEntry* b) {
            return a->poc.frame() > b->poc.frame();
        });
        std::sort(after.begin(), after.end(), [](const ReferenceEntry* a, const ReferenceEntry* b) {
            return a->poc.frame() < b->poc.frame();
        });
        lists[0] = before;
        lists[0].insert(lists[0].end(), after.begin(), after.end());
        lists[1] = after;
        lists[1].insert(lists[1].end(), before.begin(), before.end());
        for (auto& l : lists) l.insert(l.end(), longTerm.begin(), longTerm.end());
        // H.264 asks for this swap when both lists come out equal, so that the two first entries
        // differ. If all references precede the picture, {a, b} in both lists becomes {a, b} and
        // {b, a}.
        if (lists[1].size() > 1 && lists[0] == lists[1]) std::swap(lists[1][0], lists[1][1]);
    }
    const int active[2] = {sh.num_ref_idx_l0_active_minus1 + 1, sh.num_ref_idx_l1_active_minus1 + 1};
    for (int l = 0; l < 2; ++l) {
        // Takes the smallest of the frames at hand, the count the slice declares and the 32
        // entries of the record. For P slices lists[1] is empty, so nothing is written to the
        // second list.
        const size_t n = std::min<size_t>({lists[l].size(), static_cast<size_t>(active[l]), 32});
        for (size_t i = 0; i < n; ++i)
            r.RefPicList[l][i].bPicEntry =
                static_cast<uint8_t>((lists[l][i]->surface & 0x7F) | (lists[l][i]->longTerm ? 0x80 : 0));
    }
}

// Checks and locks the device, then starts the frame on the current surface. On false no lock is
// held, so Decode doesn't call EndFrame; on true the lock stays until EndFrame.
bool DecoderDxva2::BeginFrame() {
    int32_t hr = m_device->testDevice();
    if (hr != dx::kOk) {
        VLOG(REPORT_LOG_ERROR, "Failed to TestDevice, result:0x%x.", static_cast<unsigned>(hr));
        return false;
    }
    hr = m_device->lockDevice();
    if (hr != dx::kOk) {
        VLOG(REPORT_LOG_ERROR, "Failed to LockDevice, result:0x%x.", static_cast<unsigned>(hr));
        return false;
    }
    // While the decoder reports pending the call is repeated, with a millisecond's pause so the
    // thread doesn't spin.
    do {
        hr = m_decoder->beginFrame(m_currentSurface);
        if (hr == dx::kPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (hr == dx::kPending);
    return true;
}

// Fills the four accelerator buffers and describes them in m_exec for EndFrame. Each buffer is
// released before the next one is fetched, also when it turns out too small. The bitstream has to
// precede the slice records, because copying it fixes the offsets they carry.
bool DecoderDxva2::CommitBuffer(const unsigned char* data) {
    void* buf = nullptr;
    uint32_t size = 0;
    // Stores its result in buf and size, which every later call overwrites, so both are valid only
    // for the buffer fetched last.
    auto getBuffer = [&](int type, const char* name) {
        int32_t hr = m_decoder->getBuffer(type, &buf, &size);
        if (hr != dx::kOk || buf == nullptr) {
            VLOG(REPORT_LOG_ERROR, "Failed to GetBuffer(%s), result:0x%x.", name, static_cast<unsigned>(hr));
            return false;
        }
        return true;
    };
    if (!getBuffer(dx::kPictureParametersBuffer, "DXVA2_PictureParametersBufferType")) return false;
    if (size < sizeof(m_pp)) {
        m_decoder->releaseBuffer(dx::kPictureParametersBuffer);
        return false;
    }
    std::memcpy(buf, &m_pp, sizeof(m_pp));
    m_decoder->releaseBuffer(dx::kPictureParametersBuffer);

    if (!getBuffer(dx::kInverseQuantizationMatrixBuffer, "DXVA2_InverseQuantizationMatrixBufferType"))
        return false;
    if (size < sizeof(m_qm)) {
        m_decoder->releaseBuffer(dx::kInverseQuantizationMatrixBuffer);
        return false;
    }
    std::memcpy(buf, &m_qm, sizeof(m_qm));
    m_decoder->releaseBuffer(dx::kInverseQuantizationMatrixBuffer);

    const h264::Sps& sps = *m_parser.activeSps();
    const uint32_t mbs = (sps.pic_width_in_mbs_minus1 + 1u) * (sps.pic_height_in_map_units_minus1 + 1u);
    if (!getBuffer(dx::kBitstreamBuffer, "DXVA2_BitStreamDateBufferType")) return false;
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t written = 0;
    for (int i = 0; i < m_sliceCount; ++i) {
        // The unit search keeps a unit's last bytes, so each slice is copied
        // as found.
        const uint32_t from = m_short[i].BSNALunitDataLocation;
        const uint32_t n = m_short[i].SliceBytesInBuffer;
        // Tested before anything is written, with 3 bytes added for the start code.
        if (written + 3 + n > size) {
            VLOG(REPORT_LOG_ERROR, "bitstream buffer of %u bytes too small.", size);
            m_decoder->releaseBuffer(dx::kBitstreamBuffer);
            return false;
        }
        // Each slice goes in behind a 00 00 01 start code that counts as part of it. Slices of 100
        // and 50 bytes land at 0 and 103, with sizes 103 and 53.
        const uint32_t at = static_cast<uint32_t>(written);
        out[written++] = 0;
        out[written++] = 0;
        out[written++] = 1;
        std::memcpy(out + written, data + from, n);
        written += n;
        m_short[i].BSNALunitDataLocation = at;
        m_short[i].SliceBytesInBuffer = n + 3;
        m_long[i].BSNALunitDataLocation = at;
        m_long[i].SliceBytesInBuffer = n + 3;
        // A slice runs up to the first macroblock of the next one, and the last slice up to the
        // end of the picture. With 3600 macroblocks and slices starting at 0 and 1840, the counts
        // are 1840 and 1760. Slices out of order would give a negative count, which becomes 0.
        const int nextMb = (i + 1 < m_sliceCount) ? m_firstMb[i + 1] : static_cast<int>(mbs);
        m_long[i].NumMbsForSlice = static_cast<uint16_t>(std::max(nextMb - m_firstMb[i], 0));
    }
    // Pads with zeros to a multiple of 128: 156 bytes get 100 more and become 256. A length that
    // already fits gets another 128, and the space left in the buffer limits both cases.
    size_t pad = 128 - (written % 128);
    pad = std::min(pad, size - written);
    std::memset(out + written, 0, pad);
    written += pad;
    if (m_sliceCount > 0) {
        // The padding counts as part of the last slice, so that the slice sizes add up to the size
        // of the bitstream.
        m_short[m_sliceCount - 1].SliceBytesInBuffer += static_cast<uint32_t>(pad);
        m_long[m_sliceCount - 1].SliceBytesInBuffer += static_cast<uint32_t>(pad);
    }
    m_decoder->releaseBuffer(dx::kBitstreamBuffer);

    if (!getBuffer(dx::kSliceControlBuffer, "DXVA2_SliceControlBufferType")) return false;
    // The records lie back to back, so the chosen format decides the size of the whole block.
    const size_t sliceBytes =
        static_cast<size_t>(m_sliceCount) * (m_shortFormat ? sizeof(m_short[0]) : sizeof(m_long[0]));
    if (sliceBytes > size) {
        VLOG(REPORT_LOG_ERROR, "slice control buffer of %u bytes too small.", size);
        m_decoder->releaseBuffer(dx::kSliceControlBuffer);
        return false;
    }
    if (m_shortFormat)
        std::memcpy(buf, m_short, sliceBytes);
    else
        std::memcpy(buf, m_long, sliceBytes);
    m_decoder->releaseBuffer(dx::kSliceControlBuffer);

    // Each entry holds the buffer type, the bytes used and a macroblock count, which is 0 for the
    // two buffers that don't depend on the slices.
    m_exec[0] = {dx::kPictureParametersBuffer, static_cast<uint32_t>(sizeof(m_pp)), 0};
    m_exec[1] = {dx::kInverseQuantizationMatrixBuffer, static_cast<uint32_t>(sizeof(m_qm)), 0};
    m_exec[2] = {dx::kBitstreamBuffer, static_cast<uint32_t>(written), mbs};
    m_exec[3] = {dx::kSliceControlBuffer, static_cast<uint32_t>(sliceBytes), mbs};
    m_execCount = 4;
    return true;
}

// Executes the buffers if they were all committed, then ends the frame and unlocks the device in
// either case, to match BeginFrame. Rendering follows only if execution and the end of the frame
// both succeeded; otherwise m_state becomes 4.
bool DecoderDxva2::EndFrame(bool committed) {
    int32_t hr = committed ? m_decoder->execute(m_exec, m_execCount) : dx::kFail;
    const bool executed = hr == dx::kOk;
    if (committed && !executed)
        VLOG(REPORT_LOG_INFO, "Failed to Execute, result:0x%x.", static_cast<unsigned>(hr));
    hr = m_decoder->endFrame();
    const bool ended = hr == dx::kOk;
    if (!ended) VLOG(REPORT_LOG_INFO, "Failed to EndFrame, result:0x%x.", static_cast<unsigned>(hr));
    hr = m_device->unlockDevice();
    if (hr != dx::kOk) {
        VLOG(REPORT_LOG_INFO, "Failed to UnlockDevice, result:0x%x.", static_cast<unsigned>(hr));
        m_state = 4;
    }
    if (executed && ended && committed) return FrameRender();
    m_state = 4;
    return false;
}

// Picks the next picture in display order and presents it. Returns true once it is shown, or when
// there is no window to draw in.
bool DecoderDxva2::FrameRender() {
    // After order count 4, a picture with 5 or 6 is accepted, since streams step by one or by two.
    // A count of 0 is accepted at all times, which lets a new sequence begin.
    auto it = std::find_if(m_display.begin(), m_display.end(), [this](const DisplayEntry& d) {
        return d.poc == 0 || d.poc == m_lastPresentedPoc + 2 || d.poc == m_lastPresentedPoc + 1;
    });
    if (it == m_display.end()) {
        VLOG(REPORT_LOG_INFO, "not found picture need render presentation size:%d.",
             static_cast<int>(m_display.size()));
        // The queue is kept, so its entries are tried again after the next picture.
        return false;
    }
    const int surface = it->surface;
    m_lastPresentedPoc = it->poc;
    // Drops the other waiting pictures too; they won't be shown later.
    m_display.clear();
    if (m_window == nullptr) return true;  // the desktop: nothing is drawn
    int32_t hr = m_device->present(surface, m_width, m_height);
    if (hr == dx::kOk) {
        if (m_cb != nullptr) {
            // The picture is already on the screen, so the callback gets empty planes and serves
            // only as a signal.
            void* planes[4] = {nullptr, nullptr, nullptr, nullptr};
            int strides[4] = {0, 0, 0, 0};
            m_cb(m_flags, planes, strides, m_user);
        }
        return true;
    }
    int32_t level = m_device->testCooperativeLevel();
    VLOG(REPORT_LOG_INFO, "Failed to Present, result:0x%x, TestCooperativeLevel:0x%x.",
         static_cast<unsigned>(hr), static_cast<unsigned>(level));
    // State 2 makes Decode return 1 now and try a reset on a later call. Any other present error
    // leaves m_state alone, and Decode returns -1.
    if (level == dx::kDeviceLost || level == dx::kDeviceNotReset) m_state = 2;
    return false;
}

// Returns an opened decoder that the caller hands to platformDxva2Close, or null for values out of
// range or a failed start. extra is the window to draw in; null is accepted and means that nothing
// is drawn.
void* platformDxva2Open(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                        void* user) {
    if (!(width >= 16 && width <= 7680 && height >= 16 && height <= 4320 && fps >= 1 && cb != nullptr))
        return nullptr;
    auto* d = new (std::nothrow) DecoderDxva2();
    if (d == nullptr) return nullptr;
    if (!d->Init(flags, width, height, fps, cb, user, extra)) {
        delete d;
        return nullptr;
    }
    return d;
}

// Deleting null does nothing, so a failed open may be closed as well.
void platformDxva2Close(void* state) { delete static_cast<DecoderDxva2*>(state); }

int platformDxva2Decode(void* state, const unsigned char* data, int len) {
    if (state == nullptr) return -1;
    return static_cast<DecoderDxva2*>(state)->Decode(data, len);
}

}  // namespace cg::client::video
