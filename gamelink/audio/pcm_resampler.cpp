/*
 * Converts interleaved 16-bit PCM to a fixed output rate, keeping the channel count. Successive
 * calls at one input rate share a libswresample context, so filter history carries across frames;
 * a new rate rebuilds it. The result points at the caller's samples or at a buffer the next
 * conversion may overwrite.
 */
#include "gamelink/audio/pcm_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace cg::client::game {

PcmResampler::PcmResampler(int channels, int outRate) : m_channels(channels), m_outRate(outRate) {}

PcmResampler::~PcmResampler() { reset(); }

void PcmResampler::reset() {
    swr_free(&m_swr);
    m_inRate = 0;
}

const int16_t* PcmResampler::convert(const int16_t* pcm, int samples, int inRate, int* outSamples) {
    *outSamples = 0;
    if (samples < 1) return nullptr;
    if (inRate == m_outRate) {
        // Drops samples still buffered at the old rate, so they cannot surface later.
        reset();
        *outSamples = samples;
        return pcm;
    }
    if (inRate < kMinRate || inRate > kMaxRate || m_outRate < kMinRate || m_outRate > kMaxRate)
        return nullptr;
    if (inRate != m_inRate) {
        reset();
        AVChannelLayout layout;
        av_channel_layout_default(&layout, m_channels);
        const int made = swr_alloc_set_opts2(&m_swr, &layout, AV_SAMPLE_FMT_S16, m_outRate, &layout,
                                             AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (made < 0 || swr_init(m_swr) < 0) {
            // m_inRate stays 0 after reset(), so the next call tries again.
            swr_free(&m_swr);
            return nullptr;
        }
        m_inRate = inRate;
    }
    // Upper bound per channel, including samples buffered by earlier calls.
    const int capacity = swr_get_out_samples(m_swr, samples);
    if (capacity < 1) return nullptr;
    m_out.resize(static_cast<size_t>(capacity) * m_channels);
    auto* out = reinterpret_cast<uint8_t*>(m_out.data());
    const auto* in = reinterpret_cast<const uint8_t*>(pcm);
    const int converted = swr_convert(m_swr, &out, capacity, &in, samples);
    // Zero also lands here: libswresample may have kept the input for later output.
    if (converted < 1) return nullptr;
    *outSamples = converted;
    return m_out.data();
}

}  // namespace cg::client::game
