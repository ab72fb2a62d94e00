#pragma once

// AAC decoding over libavcodec, shared by both audio decoder back ends: an
// ADTS byte stream goes in (any split: several frames or part of one per
// call), each decoded frame comes out as interleaved signed 16-bit PCM with
// exactly the channel count asked for at open.
//
// The parser holds at most kMaxHeldBytes of input without a frame in it.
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

    // Input the parser may hold without finding a frame, bytes: twice the
    // largest ADTS frame (13-bit length).
    static constexpr size_t kMaxHeldBytes = 2 * 8191;
    // Input copied and parsed at a time, bytes.
    static constexpr size_t kInputChunkBytes = 64 * 1024;

    // Null when libavcodec has no AAC decoder or channels is outside 1..16.
    static std::unique_ptr<LavAacDecoder> create(int channels);
    ~LavAacDecoder();

    LavAacDecoder(const LavAacDecoder&) = delete;
    LavAacDecoder& operator=(const LavAacDecoder&) = delete;

    // Feeds length bytes; a partial frame at the end waits for the next call.
    // More than kMaxHeldBytes without a frame are dropped (kDecodeFailed).
    Result decode(const uint8_t* data, size_t length, const FrameSink& sink);

private:
    struct Lav;
    explicit LavAacDecoder(int channels);
    Result drain(const FrameSink& sink);
    // Drops what the parser holds; false when no new parser can be made.
    bool resetParser();

    std::unique_ptr<Lav> m_lav;
    int m_channels;
    std::vector<int16_t> m_pcm;    // grown to the largest frame once
    size_t m_heldBytes = 0;        // taken by the parser since its last frame, bytes
    std::vector<uint8_t> m_input;  // padded copy of the input; at most one chunk and the padding
};

}  // namespace cg::client::game
