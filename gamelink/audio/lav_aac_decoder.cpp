#include "gamelink/audio/lav_aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>

namespace cg::client::game {

struct LavAacDecoder::Lav {
    AVCodecParserContext* parser = nullptr;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Lav() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        if (parser) av_parser_close(parser);
    }
};

namespace {

constexpr int kMaxChannels = 16;

int16_t toS16(float v) {
    const float scaled = std::nearbyint(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// One sample of source channel ch at index i, whatever libavcodec's layout.
float sampleAt(const AVFrame* f, int ch, int i, int sourceChannels) {
    switch (f->format) {
        case AV_SAMPLE_FMT_FLTP:
            return reinterpret_cast<const float*>(f->extended_data[ch])[i];
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(f->extended_data[0])[i * sourceChannels + ch];
        case AV_SAMPLE_FMT_S16P:
            return reinterpret_cast<const int16_t*>(f->extended_data[ch])[i] / 32768.0f;
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * sourceChannels + ch] / 32768.0f;
        default:
            return 0.0f;
    }
}

}  // namespace

std::unique_ptr<LavAacDecoder> LavAacDecoder::create(int channels) {
    if (channels < 1 || channels > kMaxChannels) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return nullptr;
    std::unique_ptr<LavAacDecoder> decoder(new LavAacDecoder(channels));
    Lav& lav = *decoder->m_lav;
    lav.parser = av_parser_init(AV_CODEC_ID_AAC);
    lav.context = avcodec_alloc_context3(codec);
    lav.packet = av_packet_alloc();
    lav.frame = av_frame_alloc();
    if (!lav.parser || !lav.context || !lav.packet || !lav.frame) return nullptr;
    if (avcodec_open2(lav.context, codec, nullptr) < 0) return nullptr;
    return decoder;
}

bool LavAacDecoder::resetParser() {
    Lav& lav = *m_lav;
    if (lav.parser) av_parser_close(lav.parser);
    lav.parser = av_parser_init(AV_CODEC_ID_AAC);
    m_heldBytes = 0;
    return lav.parser != nullptr;
}

LavAacDecoder::LavAacDecoder(int channels) : m_lav(std::make_unique<Lav>()), m_channels(channels) {}

LavAacDecoder::~LavAacDecoder() = default;

LavAacDecoder::Result LavAacDecoder::decode(const uint8_t* data, size_t length, const FrameSink& sink) {
    Lav& lav = *m_lav;
    if (!lav.parser) return Result::kInputFailed;
    while (length > 0) {
        // libavcodec reads (and copies) up to AV_INPUT_BUFFER_PADDING_SIZE
        // bytes past the end of what it is given: the caller's bytes go
        // through a padded copy.
        const size_t chunk = std::min(length, kInputChunkBytes);
        m_input.assign(data, data + chunk);
        m_input.resize(chunk + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        data += chunk;
        length -= chunk;
        const uint8_t* in = m_input.data();
        size_t left = chunk;
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(lav.parser, lav.context, &out, &outSize, in,
                                              static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) return Result::kInputFailed;
            in += used;
            left -= static_cast<size_t>(used);
            m_heldBytes += static_cast<size_t>(used);
            if (outSize > 0) m_heldBytes = 0;
            // Bytes without a frame header are kept by the parser, all of
            // them, while it looks for one; more than two of the largest
            // frames is not a stream.
            if (m_heldBytes > kMaxHeldBytes)
                return resetParser() ? Result::kDecodeFailed : Result::kInputFailed;
            if (outSize > 0) {
                lav.packet->data = out;
                lav.packet->size = outSize;
                const int sent = avcodec_send_packet(lav.context, lav.packet);
                av_packet_unref(lav.packet);
                if (sent == AVERROR_INVALIDDATA) return Result::kDecodeFailed;
                if (sent < 0 && sent != AVERROR(EAGAIN)) return Result::kInputFailed;
                const Result drained = drain(sink);
                if (drained != Result::kOk) return drained;
            }
            // The parser holds a partial frame back and consumes all it was
            // given; nothing used and nothing out means it is waiting for more.
            if (used == 0 && outSize == 0) return Result::kOk;
        }
    }
    return Result::kOk;
}

LavAacDecoder::Result LavAacDecoder::drain(const FrameSink& sink) {
    Lav& lav = *m_lav;
    for (;;) {
        const int got = avcodec_receive_frame(lav.context, lav.frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return Result::kOk;
        if (got < 0) return Result::kDecodeFailed;
        const AVFrame* f = lav.frame;
        const int sourceChannels = f->ch_layout.nb_channels;
        const int samples = f->nb_samples;
        if (sourceChannels < 1 || samples < 1) {
            av_frame_unref(lav.frame);
            continue;
        }
        m_pcm.resize(static_cast<size_t>(samples) * m_channels);
        // The output always has the channel count of open: one channel is
        // the mean of the source's, more channels than the source has
        // repeat its channels in turn.
        for (int i = 0; i < samples; ++i) {
            for (int c = 0; c < m_channels; ++c) {
                float v;
                if (m_channels == sourceChannels) {
                    v = sampleAt(f, c, i, sourceChannels);
                } else if (m_channels == 1) {
                    v = 0.0f;
                    for (int s = 0; s < sourceChannels; ++s) v += sampleAt(f, s, i, sourceChannels);
                    v /= static_cast<float>(sourceChannels);
                } else {
                    v = sampleAt(f, c % sourceChannels, i, sourceChannels);
                }
                m_pcm[static_cast<size_t>(i) * m_channels + c] = toS16(v);
            }
        }
        const int rate = f->sample_rate;
        av_frame_unref(lav.frame);
        sink(reinterpret_cast<const uint8_t*>(m_pcm.data()), samples * m_channels * 2, rate);
    }
}

}  // namespace cg::client::game
