/*
 * Makes AAC test tones and measures them after decoding. The encoding side synthesizes a float
 * sine, runs it through libavcodec and puts a hand-built ADTS header before each raw packet. The
 * decoding side walks such a stream by its length fields, feeds each frame to a separate decoder
 * and gathers 16-bit interleaved PCM, whose strength at a chosen frequency can then be measured.
 * The functions share no state, and codec objects live only for one call.
 */
#include "tests/peers/media/aac_tone.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstring>

namespace media {
namespace {

// The position in the table is the index an ADTS header stores, so the order of the rates matters:
// 44100 gives 4. A rate outside the table gives -1, which the encoder function turns into an empty
// result.
int frequencyIndex(int rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

// The 13-bit length field counts the 7 header bytes as well and is spread over three bytes. For
// 300 raw bytes the length is 307: out[3] gets 0 from it, out[4] gets 38, and the low three bits
// (3) go to the top of out[5], giving 0x7F.
Bytes adtsFrame(int freqIndex, int channels, const uint8_t* raw, int rawSize) {
    const int length = 7 + rawSize;
    Bytes out(static_cast<size_t>(length));
    out[0] = 0xFF;
    // The low bit says that no CRC follows, which is what makes the header 7 bytes long.
    out[1] = 0xF1;
    // The 1 in the top bits selects AAC-LC. The channel value straddles two bytes: stereo puts 0
    // here and 2 in the top bits of out[3].
    out[2] = static_cast<uint8_t>((1 << 6) | (freqIndex << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    // The low five bits here and the high six of the next byte are the buffer fullness, all ones
    // for variable rate.
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    std::memcpy(out.data() + 7, raw, static_cast<size_t>(rawSize));
    return out;
}

}  // namespace

std::vector<int16_t> sinePcm(int sampleRate, int channels, double hz, int samplesPerChannel) {
    std::vector<int16_t> pcm(static_cast<size_t>(samplesPerChannel) * channels);
    for (int i = 0; i < samplesPerChannel; ++i) {
        // The peak of 16384 fits in int16_t. At 1000 Hz and 48000 samples per second, i = 12 is a
        // quarter period and gives exactly that peak.
        const auto v =
            static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * M_PI * hz * i / sampleRate)));
        for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = v;
    }
    return pcm;
}

std::vector<Bytes> aacToneFrames(int sampleRate, int channels, double hz, int frames) {
    std::vector<Bytes> out;
    const int freqIndex = frequencyIndex(sampleRate);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (freqIndex < 0 || channels < 1 || channels > 8 || !codec) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    ctx->bit_rate = 64000 * channels;
    ctx->sample_rate = sampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    if (avcodec_open2(ctx, codec, nullptr) >= 0) {
        // The frame size is known only once the encoder is open, so the frame's buffer is
        // allocated after that.
        const int n = ctx->frame_size;
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = sampleRate;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        // Takes every packet that is ready. Packets beyond the requested count are dropped but
        // still unreferenced.
        auto drain = [&] {
            while (avcodec_receive_packet(ctx, packet) == 0) {
                if (static_cast<int>(out.size()) < frames)
                    out.push_back(adtsFrame(freqIndex, channels, packet->data, packet->size));
                av_packet_unref(packet);
            }
        };
        // Extra input covers the encoder's start-up delay.
        for (int f = 0; static_cast<int>(out.size()) < frames && f < frames + 8; ++f) {
            // The encoder may still hold a reference to the samples sent last time; this gives the
            // frame its own buffer before they are overwritten.
            av_frame_make_writable(frame);
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                // The sample index runs on across frames (f * n + i), so the sine has no phase
                // jump at frame borders.
                for (int i = 0; i < n; ++i)
                    plane[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * (f * n + i) / sampleRate));
            }
            if (avcodec_send_frame(ctx, frame) < 0) break;
            drain();
        }
        // A null frame starts the flush, which releases packets the encoder was still holding.
        avcodec_send_frame(ctx, nullptr);
        drain();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

DecodedAac decodeAdts(const Bytes& stream) {
    DecodedAac result;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return result;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    // Walks the ADTS frames by their length fields: one packet per frame.
    size_t pos = 0;
    // A tail shorter than a header ends the loop with pos short of the end, so the result is not
    // ok. An empty stream is ok with zero frames, provided the decoder opens.
    while (ok && pos + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + pos;
        // The mask leaves out the MPEG version and CRC bits, so either value of those passes,
        // while the sync bits and a zero layer are required.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
            ok = false;
            break;
        }
        const size_t length = ((h[3] & 3u) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
        // A length below 7 is rejected because a zero would keep pos in place forever.
        if (length < 7 || pos + length > stream.size()) {
            ok = false;
            break;
        }
        av_new_packet(packet, static_cast<int>(length));
        std::memcpy(packet->data, h, length);
        ok = avcodec_send_packet(ctx, packet) >= 0;
        av_packet_unref(packet);
        while (ok && avcodec_receive_frame(ctx, frame) == 0) {
            const int ch = frame->ch_layout.nb_channels;
            result.sampleRate = frame->sample_rate;
            result.channels = ch;
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < ch; ++c) {
                    const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
                    // The upper clamp makes full scale 32767; an unclamped 1.0 would become 32768
                    // and overflow int16_t. The lower one maps to -32768.
                    result.pcm.push_back(static_cast<int16_t>(
                        std::lround(std::fmax(-1.0f, std::fmin(v, 0.99997f)) * 32768.0f)));
                }
            av_frame_unref(frame);
        }
        ++result.frames;
        pos += length;
    }
    result.ok = ok && pos == stream.size();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return result;
}

double tonePower(const std::vector<int16_t>& pcm, int channels, int channel, int sampleRate, double hz,
                 int skipSamples) {
    if (channels < 1) return 0.0;
    const size_t total = pcm.size() / static_cast<size_t>(channels);
    // Also keeps n below from being zero.
    if (total <= static_cast<size_t>(skipSamples)) return 0.0;
    const double w = 2.0 * M_PI * hz / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = static_cast<size_t>(skipSamples); i < total; ++i) {
        const double x = pcm[i * channels + channel] / 32768.0;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(total - skipSamples);
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Dividing by n squared removes the dependence on length: a sine of amplitude A gives about A
    // * A / 4, so the half-scale tone gives about 0.0625.
    return power / (n * n);
}

}  // namespace media
