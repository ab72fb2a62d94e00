#pragma once

// AAC decoding over libavcodec, shared by both audio decoder back ends: an
// ADTS byte stream goes in (any split: several frames or part of one per
// call), each decoded frame comes out as interleaved signed 16-bit PCM with
// exactly the channel count asked for at open.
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

    // Null when libavcodec has no AAC decoder or channels is outside 1..16.
    static std::unique_ptr<LavAacDecoder> create(int channels);
    ~LavAacDecoder();

    LavAacDecoder(const LavAacDecoder&) = delete;
    LavAacDecoder& operator=(const LavAacDecoder&) = delete;

    // Feeds length bytes; a partial frame at the end waits for the next call.
    Result decode(const uint8_t* data, size_t length, const FrameSink& sink);

private:
    struct Lav;
    explicit LavAacDecoder(int channels);
    Result drain(const FrameSink& sink);

    std::unique_ptr<Lav> m_lav;
    int m_channels;
    std::vector<int16_t> m_pcm;  // grown to the largest frame once
};

}  // namespace cg::client::game
