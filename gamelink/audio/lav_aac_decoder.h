#pragma once

// AAC decoding over libavcodec, shared by both audio decoder back ends: an
// ADTS byte stream goes in (any split: several frames or part of one per
// call), each decoded frame comes out as interleaved signed 16-bit PCM with
// exactly the channel count asked for at open.
//
// Framing is ours, not libavcodec's parser: each ADTS frame is found by its
// header and handed to the decoder whole. Bytes outside a frame (no header
// in front of them) are dropped where they are found, never held for the
// next call; what a call leaves held is the start of one frame whose header
// is good (or the first bytes of such a header), at most kMaxHeldBytes.
// Once a frame has decoded, a header counts only when its profile, rate and
// channel configuration are the stream's: a sync word met inside junk then
// almost never passes for a frame, and so never swallows the good frames
// after it.
//
// Junk behind frame headers makes libavcodec's context configure channel
// elements (some 420 KiB each, up to 64: about 27 MiB) that stay until the
// context goes; the owner of a stream that keeps failing drops the decoder
// (GameAudioDecoder).
//
// Threads: one caller at a time; the frame callback runs inside decode().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cg::client::game {

class LavAacDecoder {
public:
    enum class Result {
        kOk,           // every complete frame of the input was decoded
        kInputFailed,  // the decoder refused the input
        kDecodeFailed  // a frame could not be decoded (corrupt data)
    };

    // pcm: interleaved 16-bit samples; bytes = samples per channel x
    // channels x 2, the real size of the frame.
    using FrameSink = std::function<void(const uint8_t* pcm, int bytes, int sampleRate)>;

    // Input held from one call to the next, bytes: the largest ADTS frame
    // (13-bit length).
    static constexpr size_t kMaxHeldBytes = 8191;

    // Null when libavcodec has no AAC decoder or channels is outside 1..16.
    static std::unique_ptr<LavAacDecoder> create(int channels);
    ~LavAacDecoder();

    LavAacDecoder(const LavAacDecoder&) = delete;
    LavAacDecoder& operator=(const LavAacDecoder&) = delete;

    // Feeds length bytes; a partial frame at the end waits for the next call.
    // kDecodeFailed also when the call dropped bytes outside a frame and
    // decoded nothing: input that gives no sound is a failure.
    Result decode(const uint8_t* data, size_t length, const FrameSink& sink);

private:
    struct Lav;
    explicit LavAacDecoder(int channels);
    // Length of the ADTS frame whose header starts at p (avail bytes there,
    // at least 7); 0 when it is not a header of this stream.
    int frameLengthAt(const uint8_t* p) const;
    // True when the avail (< 7) bytes at p may begin such a header.
    bool mayBeHeaderStart(const uint8_t* p, size_t avail) const;
    // One whole frame; *frames counts those that gave sound.
    Result decodeFrame(const uint8_t* frame, int length, const FrameSink& sink, int* frames);
    Result drain(const FrameSink& sink, int* frames);

    std::unique_ptr<Lav> m_lav;
    int m_channels;
    std::vector<int16_t> m_pcm;  // grown to the largest frame once
    // The start of the next frame, held between calls (at most
    // kMaxHeldBytes), and the frame handed to libavcodec with its padding.
    std::vector<uint8_t> m_held;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_work;  // the held bytes and one chunk of input, scanned together
    // Header bytes 2 and 3 (profile, rate, channels) of the last frame that
    // gave sound, masked; -1 before the first.
    int m_config = -1;
};

}  // namespace cg::client::game
