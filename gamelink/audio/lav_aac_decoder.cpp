#include "gamelink/audio/lav_aac_decoder.h"

#include "gamelink/audio/aac_frame_check.h"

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

std::unique_ptr<LavAacDecoder> LavAacDecoder::create(int channels, int sampleRate) {
    if (channels < 1 || channels > kMaxChannels || sampleRate < 1) return nullptr;
    std::unique_ptr<LavAacDecoder> decoder(new LavAacDecoder(channels, sampleRate));
    if (!decoder->openContext()) return nullptr;
    return decoder;
}

LavAacDecoder::LavAacDecoder(int channels, int sampleRate)
    : m_channels(channels),
      m_sampleRate(sampleRate),
      m_maxChannels(std::max(channels, 2)),
      m_resampler(channels, sampleRate) {}

LavAacDecoder::~LavAacDecoder() = default;

bool LavAacDecoder::openContext() {
    m_lav.reset();
    m_recycle = false;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    auto lav = std::make_unique<Lav>();
    lav->context = avcodec_alloc_context3(codec);
    lav->packet = av_packet_alloc();
    lav->frame = av_frame_alloc();
    if (!lav->context || !lav->packet || !lav->frame) return false;
    // Reserved bits set are errors: random bytes then pass for a channel
    // element half as often, and so reach what they would configure behind
    // one half as often.
    lav->context->err_recognition |= AV_EF_BITSTREAM;
    if (avcodec_open2(lav->context, codec, nullptr) < 0) return false;
    m_lav = std::move(lav);
    return true;
}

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
    Result worst = Result::kOk;
    size_t dropped = 0;  // bytes outside a frame, or of a frame that did not decode
    int frames = 0;      // frames that gave sound
    int decoded = 0;     // frames handed to libavcodec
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
            // A header whose frame is not the stream's (as far as it is
            // there) is no header: the search goes on from its next byte,
            // so what it claimed to hold is searched too.
            const int frameLength = frameLengthAt(p + i);
            const size_t there = std::min(avail, static_cast<size_t>(frameLength));
            if (frameLength == 0 ||
                !aacFrameFitsStream(p + i, there, static_cast<size_t>(frameLength), m_maxChannels)) {
                ++dropped;
                ++i;
                continue;
            }
            if (there < static_cast<size_t>(frameLength)) {
                m_held.assign(p + i, p + n);
                break;
            }
            ++decoded;
            const int before = frames;
            const Result r = decodeFrame(p + i, frameLength, sink, &frames);
            if (r == Result::kInputFailed || (r == Result::kDecodeFailed && worst == Result::kOk)) worst = r;
            if (r != Result::kOk || frames == before) {
                ++dropped;
                ++i;
                continue;
            }
            i += static_cast<size_t>(frameLength);
        }
    }
    if (worst == Result::kOk && frames == 0 && (dropped > 0 || decoded > 0)) worst = Result::kDecodeFailed;
    if (frames > 0) {
        m_failedCalls = 0;
    } else if (worst != Result::kOk && ++m_failedCalls >= kUnlockAfterFailedCalls) {
        // The stream has changed its format (or sends junk): its next frame
        // that gives sound sets it anew.
        m_config = -1;
        m_failedCalls = 0;
    }
    return worst;
}

LavAacDecoder::Result LavAacDecoder::decodeFrame(const uint8_t* frame, int length, const FrameSink& sink,
                                                 int* frames) {
    if (!m_lav && !openContext()) return Result::kInputFailed;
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
    Result result;
    const int before = *frames;
    if (sent == AVERROR_INVALIDDATA)
        result = Result::kDecodeFailed;
    else if (sent < 0 && sent != AVERROR(EAGAIN))
        result = Result::kInputFailed;
    else
        result = drain(sink, frames);
    const bool sound = result == Result::kOk && *frames > before;
    // The stream's format is the one of a frame that gave sound.
    if (sound) m_config = configOf(frame);
    // What a failed frame configured stays in the decoder, whatever the
    // decoder says its configuration is now: a fresh one holds none of it.
    if (!sound || m_recycle) openContext();
    return result;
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
        if (sourceChannels > m_maxChannels) m_recycle = true;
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
        // And the rate of open: a consumer opened at that rate plays a
        // frame of another one at the wrong speed.
        int outSamples = 0;
        const int16_t* out = m_resampler.convert(m_pcm.data(), samples, rate, &outSamples);
        if (!out) continue;
        ++*frames;
        sink(reinterpret_cast<const uint8_t*>(out), outSamples * m_channels * 2, m_sampleRate);
    }
}

}  // namespace cg::client::game
