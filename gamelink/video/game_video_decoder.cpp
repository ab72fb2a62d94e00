/*
 * Feeds one stream's access units to a decoder that is created on demand. open only checks and
 * stores the settings; the first decode creates the handle through openDecoder. While
 * video_decoder_decode runs, m_currentRecord ties the frame to the picture onFrame receives, and
 * onFrame passes both to the callback. A changed format closes the handle and reopens within the
 * same decode call, while a negative result leaves the reopening to the next one.
 */
#include "gamelink/video/game_video_decoder.h"

#include "gamelink/base/time.h"
#include "gamelink/report/client_name_tables.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::game {

GameVideoDecoder::~GameVideoDecoder() { closeDecoder(); }

bool GameVideoDecoder::open(int streamId, int codec, int width, int height, int fps, void* renderWindow,
                            GameVideoDecoderCallback* callback) {
    // The size limits are inclusive: 7680 x 4320 passes, 7681 x 4320 is refused. Only a live
    // handle blocks a second open, so after closeDecoder new settings can be stored.
    if (m_handle != nullptr || width > 7680 || height > 4320 || (codec != 1 && codec != 2)) return false;
    m_streamId = streamId;
    m_codec = codec;
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_renderWindow = renderWindow;
    m_callback = callback;
    int stop = cg::sys::config::keys::kDebugStopDecodeDefault;
    cg::sys::config::StorageFactory::instance()->getInt(cg::sys::config::keys::kDebugStopDecode, &stop);
    m_stopDecode = stop != 0;
    m_opened = true;
    return true;
}

bool GameVideoDecoder::openDecoder() {
    if (m_codec == 1) {
        // Every kind of the list is tried: the libavcodec decoder under the
        // Media Foundation name is always allowed here, there is no
        // operating system version that rules it out.
        for (const char* kind : kAvcDecoderKinds) {
            VLOG(REPORT_LOG_INFO, "before open avc decoder");
            m_handle = video_decoder_open(kind, 0, m_width, m_height, m_fps, m_renderWindow, onFrame, this);
            VLOG(REPORT_LOG_INFO, "after open avc decoder");
            if (m_handle != nullptr) {
                m_kind = kind;
                VLOG(REPORT_LOG_INFO, "success init avc video decoder %s", kind);
                break;
            }
        }
        if (m_handle == nullptr) return false;
        if (m_callback != nullptr) m_callback->onVideoFormatChanged(m_codec, m_width, m_height);
        return true;
    }
    for (const char* kind : kHevcDecoderKinds) {
        VLOG(REPORT_LOG_INFO, "before open hevc decoder");
        m_handle = video_decoder_open(kind, 0, m_width, m_height, m_fps, m_renderWindow, onFrame, this);
        VLOG(REPORT_LOG_INFO, "after open hevc decoder");
        if (m_handle != nullptr) {
            m_kind = kind;
            VLOG(REPORT_LOG_INFO, "success inti hevc video decoder %s", kind);
            break;
        }
    }
    // When no H.265 kind opened, m_handle is still null here. decode therefore tests it again and
    // returns -1, whereas a failed H.264 open makes it return 0.
    return true;
}

void GameVideoDecoder::closeDecoder() {
    if (m_handle == nullptr) return;
    video_decoder_close(m_handle);
    // Null marks the decoder as closed, so a repeated call does nothing and decode knows to open
    // again. Format and window stay stored because openDecoder reads them.
    m_handle = nullptr;
    m_kind = nullptr;
}

int GameVideoDecoder::decode(_frame_info_t* info, const uint8_t* data, int length) {
    m_handedOver = false;
    if (info == nullptr) return -1;
    if (m_handle != nullptr &&
        (info->codec != m_codec || info->width != m_width || info->height != m_height)) {
        closeDecoder();
        VLOG(REPORT_LOG_INFO, "frame_id:%lld, resolution:%d x %d -> %d x %d, codec:%d -> %d, frame type:%d",
             static_cast<long long>(info->index), m_width, m_height, info->width, info->height, m_codec,
             info->codec, info->slice);
        // openDecoder below reads these fields, so they must change first: on a switch from 1280 x
        // 720 to 1920 x 1080 the new handle is opened with 1920 x 1080.
        m_codec = info->codec;
        m_width = info->width;
        m_height = info->height;
    }
    if (m_handle == nullptr && !openDecoder()) {
        VLOG(REPORT_LOG_ERROR, "open decoder failed");
        return 0;
    }
    info->dts0 = time_ms();
    // onFrame finds the record only through this field, so it must be set before
    // video_decoder_decode runs.
    m_currentRecord = info;
    if (m_stopDecode && info->slice != 1) {
        m_currentRecord = nullptr;
        return 0;
    }
    if (m_handle == nullptr) {
        m_currentRecord = nullptr;
        VLOG(REPORT_LOG_INFO, "decoder is null");
        return -1;
    }
    const int result = video_decoder_decode(m_handle, data, length);
    // From here on info is not touched, since the callback may already have freed it. Clearing the
    // field also keeps a later picture from being matched to this record.
    m_currentRecord = nullptr;
    if (result < 0) {
        VLOG(REPORT_LOG_ERROR, "video_decoder_decode failed with %d", result);
        closeDecoder();
    }
    return result;
}

void GameVideoDecoder::onFrame(int, void* planes[4], int strides[4], void* user) {
    auto* self = static_cast<GameVideoDecoder*>(user);
    _frame_info_t* info = self->m_currentRecord;
    // A picture with no frame being decoded, or a second picture out of one
    // access unit: there is no record for it, and handing the same record
    // over twice would free it twice.
    if (info == nullptr || self->m_callback == nullptr) return;
    self->m_currentRecord = nullptr;
    info->dts1 = time_ms();
    info->decode_time = info->dts1 - info->dts0;
    self->m_handedOver = true;
    self->m_callback->onVideoFrameDecoded(info, reinterpret_cast<uint8_t**>(planes), strides);
}

}  // namespace cg::client::game
