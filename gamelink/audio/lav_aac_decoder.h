#pragma once

// AAC decoding over libavcodec, shared by both audio decoder back ends: an
// ADTS byte stream goes in (any split: several frames or part of one per
// call), each decoded frame comes out as interleaved signed 16-bit PCM with
// exactly the channel count and the sample rate asked for at open (a frame
// of another rate is resampled).
//
// Framing is ours, not libavcodec's parser: each ADTS frame is found by its
// header and handed to the decoder whole. Bytes outside a frame (no header
// in front of them) are dropped where they are found, never held for the
// next call; what a call leaves held is the start of one frame whose header
// is good (or the first bytes of such a header), at most kMaxHeldBytes.
// Once a frame has given sound, a header counts only when its profile, rate
// and channel configuration are the stream's: a sync word met inside junk
// then almost never passes for a frame, and so never swallows the good
// frames after it. A stream that changes its format gives no sound until
// kUnlockAfterFailedCalls calls in a row have failed; the next frame's
// format is the stream's then.
//
// Memory: libavcodec's decoder keeps what a frame configures (a channel
// element of about 530 KiB for each element named) until it is closed. A
// frame reaches it only when it fits the stream (aac_frame_check.h), and the
// decoder is replaced by a fresh one after a frame that did not decode,
// gave no sound or gave more channels than the stream takes. Held bytes,
// the stream's format and the resampler are ours and stay. Between calls a
// decoder holds what one clean frame of at most max(channels, 2) channels
// configures.
//
// Threads: one caller at a time; the frame callback runs inside decode().

#include "gamelink/audio/pcm_resampler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cg::client::game {

class LavAacDecoder {
public:
    enum class Result {
        // A frame gave sound, or the call only held the start of a frame
        // (nothing dropped, nothing decoded: its sound comes with the call
        // that completes it).
        kOk,
        kInputFailed,  // libavcodec refused the input or has no decoder
        // A frame did not decode or gave no sound, or bytes outside a frame
        // were dropped and no frame gave sound.
        kDecodeFailed
    };

    // pcm: interleaved 16-bit samples at sampleRate (the rate of open);
    // bytes = samples per channel x channels x 2, the real size of the
    // frame.
    using FrameSink = std::function<void(const uint8_t* pcm, int bytes, int sampleRate)>;

    // Input held from one call to the next, bytes: the largest ADTS frame
    // (13-bit length).
    static constexpr size_t kMaxHeldBytes = 8191;
    static constexpr int kUnlockAfterFailedCalls = 4;

    // Null when libavcodec has no AAC decoder, channels is outside 1..16 or
    // sampleRate < 1.
    static std::unique_ptr<LavAacDecoder> create(int channels, int sampleRate);
    ~LavAacDecoder();

    LavAacDecoder(const LavAacDecoder&) = delete;
    LavAacDecoder& operator=(const LavAacDecoder&) = delete;

    // Feeds length bytes; a partial frame at the end waits for the next call.
    Result decode(const uint8_t* data, size_t length, const FrameSink& sink);

private:
    struct Lav;
    LavAacDecoder(int channels, int sampleRate);
    // A fresh libavcodec decoder in place of the one there; false when none
    // opens (decode then tries again with its next frame).
    bool openContext();
    // Length of the ADTS frame whose header starts at p (avail bytes there,
    // at least 7); 0 when it is not a header of this stream.
    int frameLengthAt(const uint8_t* p) const;
    // True when the avail (< 7) bytes at p may begin such a header.
    bool mayBeHeaderStart(const uint8_t* p, size_t avail) const;
    // One whole frame that fits the stream; *frames counts those that gave
    // sound.
    Result decodeFrame(const uint8_t* frame, int length, const FrameSink& sink, int* frames);
    Result drain(const FrameSink& sink, int* frames);

    std::unique_ptr<Lav> m_lav;
    int m_channels;
    int m_sampleRate;
    int m_maxChannels;           // what a frame may configure: max(channels, 2)
    bool m_recycle = false;      // the decoder configured more than the stream takes
    std::vector<int16_t> m_pcm;  // grown to the largest frame once
    // The start of the next frame, held between calls (at most
    // kMaxHeldBytes), and the frame handed to libavcodec with its padding.
    std::vector<uint8_t> m_held;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_work;  // the held bytes and one chunk of input, scanned together
    PcmResampler m_resampler;
    // Header bytes 2 and 3 (profile, rate, channels) of the last frame that
    // gave sound, masked; -1 before the first and after an unlock.
    int m_config = -1;
    int m_failedCalls = 0;  // in a row, without sound
};

}  // namespace cg::client::game
