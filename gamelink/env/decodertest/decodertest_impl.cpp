/*
 * Plays one .264 file through a video decoder on a worker thread and reports the outcome to a
 * callback. start checks its arguments, fills the shared members and launches run, which opens a
 * decoder for the picture size in the first unit, then alternates between collecting units and
 * decoding them. The worker reads those members without the mutex, so they are set before the
 * thread starts and cleared only after it is joined. A non-empty m_path marks the object busy,
 * even after run has ended by itself, until stop is called.
 */
#include "gamelink/env/decodertest/decodertest_impl.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"

#include <cstring>
#include <new>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::env {

namespace {

const char* const kSoftwareKinds[] = {"sw_dec_qx_avc", "sw_dec_open_avc"};
const char* const kHardwareKinds[] = {"hw_dec_dxva2_avc"};
constexpr int kFps = 960;

}  // namespace

IDecoderTest* DecoderTestFactory::create() { return new (std::nothrow) DecoderTestImpl(); }

void DecoderTestFactory::destroy(IDecoderTest* test) { delete test; }

// The join in stopLocked must come before the members go: destroying a std::thread that is still
// joinable ends the program.
DecoderTestImpl::~DecoderTestImpl() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopLocked();
}

bool DecoderTestImpl::start(const char* path, void* window, bool software, DecoderTestCallback* cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path == nullptr || path[0] == '\0' || cb == nullptr || !m_path.empty()) {
        VLOG(REPORT_LOG_INFO, "invalid param");
        return false;
    }
    // The last dot of the whole path counts, and so does case: a.264.bak yields .bak and a.H264
    // yields .H264, both refused.
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) {
        VLOG(REPORT_LOG_INFO, "%s is not supported", path);
        return false;
    }
    if (std::strcmp(dot, ".264") != 0) {
        VLOG(REPORT_LOG_INFO, "%s file is not supported", dot);
        return false;
    }
    m_window = window;
    m_software = software;
    m_cb = cb;
    m_file = std::fopen(path, "rb");
    if (m_file == nullptr) {
        VLOG(REPORT_LOG_INFO, "open file %s failed", path);
        stopLocked();
        return false;
    }
    m_path = path;
    if (!m_reader.open(m_file)) {
        VLOG(REPORT_LOG_INFO, "no enough memory");
        stopLocked();
        return false;
    }
    // stopLocked leaves m_stop true; if it were still set, run would skip its loop and report
    // completion without decoding anything.
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void DecoderTestImpl::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopLocked();
}

void DecoderTestImpl::stopLocked() {
    // Raised before the join, so that run leaves after the decode call in progress and not at the
    // end of the file.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_reader.close();
    m_path.clear();
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_window = nullptr;
    m_cb = nullptr;
    m_software = false;
}

int DecoderTestImpl::openDecoder() {
    std::vector<uint8_t> unit;
    size_t offset = 0;
    int rc = m_reader.read(&unit, &offset);
    if (rc != 0) {
        VLOG(REPORT_LOG_INFO, "read sps and pps failed with %d", rc);
        return rc;
    }
    m_parser.reset(new (std::nothrow) video::h264::Parser());
    if (!m_parser) {
        VLOG(REPORT_LOG_INFO, "h264_new failed");
        return kDecoderTestNoSps;
    }
    const int type = unit.empty() ? -1 : m_parser->parseNal(unit.data() + offset, unit.size() - offset);
    if (type != 7) {
        VLOG(REPORT_LOG_INFO, type < 0 ? "parse sps failed" : "first nalu is not sps");
        m_parser.reset();
        return kDecoderTestNoSps;
    }
    const video::h264::Sps& sps = *m_parser->lastSps();
    // 120 by 68 macroblocks give 1920 x 1088; a bottom crop of 4 in 4:2:0 frames takes off 4 * 2 =
    // 8 rows, leaving 1080. Without frame_mbs_only_flag a map unit spans two macroblock rows,
    // hence 32.
    m_width = (sps.pic_width_in_mbs_minus1 + 1) * 16;
    m_height = (sps.pic_height_in_map_units_minus1 + 1) * (sps.frame_mbs_only_flag ? 16 : 32);
    if (sps.frame_cropping_flag) {
        // Crop offsets count in chroma samples (two luma samples for 4:2:0),
        // and in field rows when the frame is coded as fields.
        const int unitX = (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
        const int unitY = (sps.chroma_format_idc == 1 ? 2 : 1) * (2 - sps.frame_mbs_only_flag);
        m_width -= unitX * (sps.frame_crop_left_offset + sps.frame_crop_right_offset);
        m_height -= unitY * (sps.frame_crop_top_offset + sps.frame_crop_bottom_offset);
    }
    const char* const* kinds = m_software ? kSoftwareKinds : kHardwareKinds;
    const int count = m_software ? 2 : 1;
    for (int i = 0; i < count && m_decoder == nullptr; ++i) {
        m_decoder = video_decoder_open(kinds[i], 0, m_width, m_height, kFps, m_window, onFrame, this);
        if (m_decoder != nullptr) VLOG(REPORT_LOG_INFO, "open decoder %s ok", kinds[i]);
    }
    if (m_decoder == nullptr) {
        VLOG(REPORT_LOG_INFO, "no fit decoder");
        m_parser.reset();
        return kDecoderTestNoDecoder;
    }
    // The first unit is decoded again from the file.
    std::rewind(m_file);
    // The buffer still holds bytes read past the first unit, and m_eof may be set; neither fits a
    // file that is read from its start again.
    m_reader.reset();
    return 0;
}

// Joins whole units, prefixes included, until one of types 1 to 5 arrives, so two parameter sets
// and the slice after them (7, 8, 5) reach the decoder as one buffer. Units left after the last
// slice come out as a final buffer, and the call after that returns an empty one.
int DecoderTestImpl::parseNaluType(std::vector<uint8_t>* accessUnit) {
    accessUnit->clear();
    std::vector<uint8_t> unit;
    for (;;) {
        size_t offset = 0;
        if (int rc = m_reader.read(&unit, &offset)) return rc;
        if (unit.empty()) return 0;
        accessUnit->insert(accessUnit->end(), unit.begin(), unit.end());
        const int type = m_parser->parseNal(unit.data() + offset, unit.size() - offset);
        if (type < 0) {
            VLOG(REPORT_LOG_INFO, "read_nal_unit failed with %d", type);
            return kDecoderTestDecodeFailed;
        }
        if (type >= 1 && type <= 5) return 0;
    }
}

void DecoderTestImpl::run() {
    int code = openDecoder();
    if (code != 0) {
        VLOG(REPORT_LOG_INFO, "open decoder failed with %d", code);
        m_cb->onDecoderTestError(kModuleEnvironment, code, 0, "open decoder failed");
        return;
    }
    m_cb->onDecoderTestBegin(0, m_width, m_height);
    const char* message = "";
    std::vector<uint8_t> au;
    while (!m_stop) {
        code = parseNaluType(&au);
        if (code != 0) {
            message = "read nalu failed";
            break;
        }
        if (au.empty()) {
            message = "no more data";
            break;
        }
        m_decodeBegin = time_ms();
        const int rc = video_decoder_decode(m_decoder, au.data(), static_cast<int>(au.size()));
        if (rc < 0) {
            VLOG(REPORT_LOG_INFO, "decode frame failed with %d", rc);
            message = "decode frame failed";
            code = kDecoderTestDecodeFailed;
            break;
        }
    }
    VLOG(REPORT_LOG_INFO, "%s", message);
    video_decoder_close(m_decoder);
    // stopLocked does not touch the decoder, so run closes it; the null lets openDecoder try its
    // kinds again in the next test.
    m_decoder = nullptr;
    m_parser.reset();
    // A stop request leaves code at 0 and so ends in onDecoderTestComplete, just like the end of
    // the file.
    if (code != 0)
        m_cb->onDecoderTestError(kModuleEnvironment, code, 0, message);
    else
        m_cb->onDecoderTestComplete();
}

void DecoderTestImpl::onFrame(int, void* planes[4], int strides[4], void* user) {
    auto* self = static_cast<DecoderTestImpl*>(user);
    self->m_cb->onDecoderTestFrame(self->m_decodeBegin, time_ms(), planes, strides);
}

}  // namespace cg::client::env
