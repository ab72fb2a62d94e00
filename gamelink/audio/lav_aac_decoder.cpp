#include "gamelink/audio/lav_aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cg::client::game {

struct LavAacDecoder::Lav {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    ~Lav() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

namespace {

constexpr int kMaxChannels = 16;
constexpr size_t kHeaderLength = 7;  // without the CRC
// Sampling-frequency indices 0..12 name a rate; 13..15 do not.
constexpr int kRateIndices = 13;
// Input scanned at a time, bytes.
constexpr size_t kInputChunkBytes = 64 * 1024;
// Profile, rate and channel configuration of an ADTS header: header byte 2
// but its private bit, and the top two bits of byte 3.
constexpr int kConfigMask2 = 0xFD;
constexpr int kConfigMask3 = 0xC0;

int configOf(const uint8_t* header) { return ((header[2] & kConfigMask2) << 8) | (header[3] & kConfigMask3); }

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
    lav.context = avcodec_alloc_context3(codec);
    lav.packet = av_packet_alloc();
    lav.frame = av_frame_alloc();
    if (!lav.context || !lav.packet || !lav.frame) return nullptr;
    if (avcodec_open2(lav.context, codec, nullptr) < 0) return nullptr;
    return decoder;
}

LavAacDecoder::LavAacDecoder(int channels) : m_lav(std::make_unique<Lav>()), m_channels(channels) {}

LavAacDecoder::~LavAacDecoder() = default;

int LavAacDecoder::frameLengthAt(const uint8_t* p) const {
    // Sync word, layer 0, a sampling-frequency index libavcodec knows.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0 || ((p[2] >> 2) & 0xF) >= kRateIndices) return 0;
    if (m_config >= 0 && configOf(p) != m_config) return 0;
    const int length = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int headerLength = (p[1] & 1) ? kHeaderLength : kHeaderLength + 2;  // with a CRC
    return length > headerLength ? length : 0;
}

bool LavAacDecoder::mayBeHeaderStart(const uint8_t* p, size_t avail) const {
    if (avail < 1 || p[0] != 0xFF) return false;
    if (avail >= 2 && (p[1] & 0xF6) != 0xF0) return false;
    if (avail >= 3 && ((p[2] >> 2) & 0xF) >= kRateIndices) return false;
    if (avail >= 4 && m_config >= 0 && configOf(p) != m_config) return false;
    if (avail >= 3 && m_config >= 0 && (p[2] & kConfigMask2) != (m_config >> 8)) return false;
    return true;
}

LavAacDecoder::Result LavAacDecoder::decode(const uint8_t* data, size_t length, const FrameSink& sink) {
    Lav& lav = *m_lav;
    if (!lav.context) return Result::kInputFailed;
    Result worst = Result::kOk;
    size_t dropped = 0;  // bytes outside a frame
    int frames = 0;      // frames that gave sound
    // A call that starts with a frame header starts afresh: a frame held
    // from before that it cuts short was no frame (a header met in junk).
    if (m_held.size() >= kHeaderLength && length >= kHeaderLength && frameLengthAt(data) > 0) {
        dropped += m_held.size();
        m_held.clear();
    }
    while (length > 0) {
        // The held start of a frame and the next chunk of input, scanned
        // together; at most a frame of it is held again.
        const size_t chunk = std::min(length, kInputChunkBytes);
        std::vector<uint8_t>& work = m_work;
        work.assign(m_held.begin(), m_held.end());
        work.insert(work.end(), data, data + chunk);
        m_held.clear();
        data += chunk;
        length -= chunk;
        const uint8_t* p = work.data();
        const size_t n = work.size();
        size_t i = 0;
        while (i < n) {
            if (p[i] != 0xFF) {
                const void* sync = std::memchr(p + i, 0xFF, n - i);
                const size_t next = sync ? static_cast<size_t>(static_cast<const uint8_t*>(sync) - p) : n;
                dropped += next - i;
                i = next;
                continue;
            }
            const size_t avail = n - i;
            if (avail < kHeaderLength) {
                if (mayBeHeaderStart(p + i, avail))
                    m_held.assign(p + i, p + n);
                else
                    dropped += avail;
                break;
            }
            const int frameLength = frameLengthAt(p + i);
            if (frameLength == 0) {
                ++dropped;
                ++i;
                continue;
            }
            if (static_cast<size_t>(frameLength) > avail) {
                m_held.assign(p + i, p + n);
                break;
            }
            const Result r = decodeFrame(p + i, frameLength, sink, &frames);
            if (r == Result::kInputFailed || (r == Result::kDecodeFailed && worst == Result::kOk)) worst = r;
            i += static_cast<size_t>(frameLength);
        }
    }
    if (worst == Result::kOk && dropped > 0 && frames == 0) return Result::kDecodeFailed;
    return worst;
}

LavAacDecoder::Result LavAacDecoder::decodeFrame(const uint8_t* frame, int length, const FrameSink& sink,
                                                 int* frames) {
    Lav& lav = *m_lav;
    // libavcodec reads (and copies) up to AV_INPUT_BUFFER_PADDING_SIZE
    // bytes past the end of what it is given: the frame goes through a
    // padded copy.
    m_frame.assign(frame, frame + length);
    m_frame.resize(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    lav.packet->data = m_frame.data();
    lav.packet->size = length;
    const int sent = avcodec_send_packet(lav.context, lav.packet);
    av_packet_unref(lav.packet);
    if (sent == AVERROR_INVALIDDATA) return Result::kDecodeFailed;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return Result::kInputFailed;
    const int before = *frames;
    const Result drained = drain(sink, frames);
    // The stream's format is the one of a frame that gave sound.
    if (drained == Result::kOk && *frames > before) m_config = configOf(frame);
    return drained;
}

LavAacDecoder::Result LavAacDecoder::drain(const FrameSink& sink, int* frames) {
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
        ++*frames;
        sink(reinterpret_cast<const uint8_t*>(m_pcm.data()), samples * m_channels * 2, rate);
    }
}

}  // namespace cg::client::game
