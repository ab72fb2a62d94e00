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
// Bad payloads: a payload fails when it decodes with an error (which is
// also how the back end tells of one that gave no sound at all). A payload
// that only began a frame (result 0, no sound yet) is neither good nor bad:
// its frame is judged with the payload that completes it, so a stream cut
// anywhere, even every few bytes, is judged by its frames. A stream with bad
// payloads goes on, whatever their pattern: it is dropped (its decoder
// closed until the server announces the stream again) only when at least
// kDropFailures of its last kWindow judged payloads failed, three quarters of
// some three seconds. One in three bad at random, or a burst of 90 in a
// row, never comes near that.
//
// Memory under junk is the back end's to bound (lav_aac_decoder.h): the
// decoder lives as long as the stream, and what it holds between payloads
// is what a clean frame of the stream configures.

#include "gamelink/audio/audio_decoder.h"
#include "gamelink/game/audio_streams.h"

#include <bitset>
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
    // The rules above: payloads judged together and the failures among them
    // that drop the stream.
    static constexpr int kWindow = 128;
    static constexpr int kDropFailures = 96;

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
    // Records one payload's outcome; true when the stream is to be dropped.
    bool recordOutcome(bool failed);
    void drop();

    int m_streamId = 0;
    int m_codec = 0;
    int m_format = 0;
    int m_channels = 0;
    int m_sampleRate = 0;
    GameAudioDecoderCallback* m_callback = nullptr;
    audio_decoder* m_handle = nullptr;
    bool m_failing = false;  // the last payload decoded with an error
    int m_framesOut = 0;     // frames handed on, counted by onPcm
    // The outcomes of the last kWindow judged payloads since open, a ring
    // of bits (set: failed), the next place in it and the failures it holds.
    std::bitset<kWindow> m_outcomes;
    int m_next = 0;
    int m_failures = 0;
};

}  // namespace cg::client::game
