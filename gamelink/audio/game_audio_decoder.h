#pragma once

// The decoder of one audio stream of a game session. It is an audio listener
// of the game protocol: every audio payload of its stream goes through the
// audio decoder front end, and each decoded frame goes to the session's
// callback as interleaved 16-bit PCM (format 2).
//
// Threads: open and close on the session's thread while the decoder is not
// a listener; onAudio and the callback on the transport's delivery thread.
// The session owns the object; it makes it through the stream decoder
// factory, which this module installs when the library loads.
//
// Memory under junk: a failing stream leaves libavcodec's decoder holding
// what the junk configured (up to some 27 MiB). After kFailuresMax failed
// payloads (not forgiven by kGoodRunToForgive payloads in a row that
// decode) the decoder is closed and opened afresh; when the fresh one fails
// as often, the stream's audio is dropped (the decoder closed) until the
// server announces the stream again. A junk stream thus holds what a few
// failed frames configure, and a session's 8 streams together stay below
// 64 MiB.

#include "gamelink/audio/audio_decoder.h"
#include "gamelink/game/audio_streams.h"

#include <cstdint>

namespace cg::client::game {

// The session's receiver of decoded frames (one slot, onAudioFrameDecoded):
// data[0] and length[0] are one frame, valid during the call; value3 and
// value0 are 3 and 0.
using GameAudioDecoderCallback = GameAudioFrameSink;

class GameAudioDecoder : public GameAudioStreamDecoder {
public:
    static constexpr int kCodecAac = 1;
    static constexpr int kFormatPcm16 = 2;
    static constexpr int kMaxChannels = 16;
    // Failed payloads after which the decoder is reopened, or the stream
    // dropped when it was reopened already; kGoodRunToForgive payloads in a
    // row that decode clear the count.
    static constexpr int kFailuresMax = 4;
    static constexpr int kGoodRunToForgive = 16;

    GameAudioDecoder() = default;
    ~GameAudioDecoder() override;

    GameAudioDecoder(const GameAudioDecoder&) = delete;
    GameAudioDecoder& operator=(const GameAudioDecoder&) = delete;

    // Refused when already open, codec is not 1, channels is outside 1..16,
    // sampleRate < 1 or there is no callback. Tries "fdkaac", then "mf-aac".
    bool open(int streamId, int codec, int channels, int sampleRate,
              GameAudioDecoderCallback* callback) override;
    // Closes the handle (audio_decoder_close); the object may be opened again.
    void close() override;
    bool isOpen() const { return m_handle != nullptr; }

    // payload: the 16-byte audio header (stream id at byte 2, data length at
    // 12), then the AAC data; the reader has checked the length.
    void onAudio(const uint8_t* payload) override;

private:
    static void onPcm(int streamId, const void** planes, int* sizes, void* user);
    void clear();
    // kFailuresMax payloads failed: reopen once, else drop.
    void onFailing();

    int m_streamId = 0;
    int m_codec = 0;
    int m_format = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    GameAudioDecoderCallback* m_callback = nullptr;
    audio_decoder* m_handle = nullptr;
    const char* m_kind = nullptr;  // the back end opened, one of the static kind names
    bool m_failing = false;        // the last frame failed to decode
    int m_failures = 0;            // payloads failed since the count was last cleared
    int m_goodRun = 0;             // payloads decoded in a row
    bool m_reopened = false;       // reopened and not yet forgiven
};

}  // namespace cg::client::game
