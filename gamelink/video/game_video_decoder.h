#pragma once

// The game's video decoder adapter for one stream: picks the first decoder
// kind of the front end that opens, reopens the decoder when the stream's
// format changes or after a decode error, and stamps the decode times into
// each frame timing record.
//
// Threads: open on the thread that opens the stream; everything else on the
// stream's decode thread. The frame callback comes from the front end during
// decode, on that thread.

#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/video_decoder.h"

#include <cstdint>

namespace cg::client::game {

// Implemented by the session. Both slots run on the decode thread.
class GameVideoDecoderCallback {
public:
    virtual ~GameVideoDecoderCallback() = default;
    // Every record ends here exactly once: decoded (planes Y, U, V and
    // strides), or with all planes null and strides 0 when the frame was
    // dropped, lost or not decoded (its loss field says why). The callee
    // owns the record from now on (FrameInfoManager::closeInfo frees it).
    virtual void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) = 0;
    virtual void onVideoFormatChanged(int codec, int width, int height) = 0;
};

class GameVideoDecoder {
public:
    GameVideoDecoder() = default;
    ~GameVideoDecoder();
    GameVideoDecoder(const GameVideoDecoder&) = delete;
    GameVideoDecoder& operator=(const GameVideoDecoder&) = delete;

    // Refused when a decoder is open, width > 7680, height > 4320 or codec
    // not 1 (H.264) or 2 (H.265). Reads "debug:stop_decode".
    bool open(int streamId, int codec, int width, int height, int fps, void* renderWindow,
              GameVideoDecoderCallback* callback);
    // Tries the kinds of the codec in order. H.264: false when none opened;
    // H.265: true either way.
    bool openDecoder();
    // Decodes one access unit for the record: 0 or a positive status, or a
    // negative result after which the decoder has been closed. The record
    // is handed to the callback when a picture came out; otherwise it stays
    // the caller's (see handedOver).
    int decode(_frame_info_t* info, const uint8_t* data, int length);
    // Whether the last decode gave its record to the callback.
    bool handedOver() const { return m_handedOver; }
    void closeDecoder();

    bool decoderOpen() const { return m_handle != nullptr; }
    const char* kind() const { return m_kind; }

private:
    static void onFrame(int flags, void* planes[4], int strides[4], void* user);

    int m_streamId = -1;
    int m_codec = 0;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
    void* m_renderWindow = nullptr;
    GameVideoDecoderCallback* m_callback = nullptr;
    VideoDecoderHandle* m_handle = nullptr;
    const char* m_kind = nullptr;
    _frame_info_t* m_currentRecord = nullptr;
    bool m_handedOver = false;
    bool m_stopDecode = false;
    bool m_opened = false;
};

}  // namespace cg::client::game
