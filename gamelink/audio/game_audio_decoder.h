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
// Bad payloads: a stream with occasional bad payloads goes on; what counts
// is the share that fails among the last kWindow payloads. The stream is
// failing when at least kFailuresMin of them failed and more than half did.
// A failing stream has its decoder closed and opened afresh, at most
// kReopensMax times in a row; a reopen is forgiven once kWindow payloads
// have passed after it without the stream failing again. A stream still
// failing after kReopensMax reopens is junk: its audio is dropped (the
// decoder closed) until the server announces the stream again. Occasional
// bad payloads (one in ten, one in three, bursts of up to some 24 in a row
// after a good stretch) therefore never silence a stream.
//
// Memory under junk: a failing stream leaves libavcodec's decoder holding
// what the junk configured (up to some 27 MiB). A junk stream fails every
// payload, so each decoder it gets sees kFailuresMin payloads before the
// reopen frees it, and the stream is dropped after
// kFailuresMin x (kReopensMax + 1) payloads: it holds what a few failed
// frames configure, and a session's 8 streams together stay below 64 MiB.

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
    // The failing rule (see above): payloads judged together, the fewest
    // failures that count, and the reopens in a row before the stream is
    // dropped.
    static constexpr int kWindow = 32;
    static constexpr int kFailuresMin = 4;
    static constexpr int kReopensMax = 2;

    GameAudioDecoder() = default;
    ~GameAudioDecoder() override;

    GameAudioDecoder(const GameAudioDecoder&) = delete;
    GameAudioDecoder& operator=(const GameAudioDecoder&) = delete;

    // Refused when already open, codec is not 1, channels is outside 1..16,
    // sampleRate < 1 or there is no callback. Tries the kinds of
    // kAudioDecoderKinds (client_name_tables.h) in order.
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
    // Records one payload's outcome; true when the stream is now failing.
    bool recordOutcome(bool failed);
    // The stream is failing: reopen, or drop after kReopensMax reopens.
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
    // The outcomes of the last m_judged payloads (at most kWindow) of this
    // decoder: bit i set when the payload i places back failed.
    uint32_t m_outcomes = 0;
    int m_judged = 0;
    int m_reopens = 0;      // reopens in a row, not yet forgiven
    int m_sinceReopen = 0;  // payloads since the last reopen, up to kWindow
};

}  // namespace cg::client::game
