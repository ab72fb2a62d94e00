#pragma once

// Interleaved signed 16-bit PCM from the rate a stream decodes at to the
// rate it was announced with, over libswresample. A stream that changes its
// rate midway (or turns on SBR, which doubles it) then still plays at the
// speed its consumer, opened at the announced rate, expects.
//
// The converter is made when the input rate first differs from the output
// rate and made again when the input rate changes; samples it holds for its
// filter (a few ms) are dropped then. Rates outside kMinRate..kMaxRate are
// not converted: a frame at such a rate, or for such an output, has no
// output at all (converting 192 kHz to 1 Hz would take a filter of
// gigabytes).
//
// Threads: one caller at a time.

#include <cstdint>
#include <vector>

struct SwrContext;

namespace cg::client::game {

class PcmResampler {
public:
    // The lowest AAC rate, and twice the highest (with SBR), samples per
    // second.
    static constexpr int kMinRate = 7350;
    static constexpr int kMaxRate = 192000;

    PcmResampler(int channels, int outRate);
    ~PcmResampler();

    PcmResampler(const PcmResampler&) = delete;
    PcmResampler& operator=(const PcmResampler&) = delete;

    // samples per channel at pcm, at inRate. Returns the converted samples
    // (samples per channel in *outSamples), valid until the next call; pcm
    // itself when inRate is the output rate; null when nothing comes out
    // (the rates cannot be converted, or the filter still fills).
    const int16_t* convert(const int16_t* pcm, int samples, int inRate, int* outSamples);

private:
    void reset();

    int m_channels;
    int m_outRate;
    int m_inRate = 0;  // of the converter, 0 while there is none
    SwrContext* m_swr = nullptr;
    std::vector<int16_t> m_out;
};

}  // namespace cg::client::game
