/*
 * Turns interleaved 16-bit PCM into AAC-LC frames with ADTS headers, using libavcodec. aacInit
 * opens the one encoder the process holds, aacEncoder feeds it input of any length, and aacUninit
 * frees it. Samples that do not fill a frame wait in the encoder for the next call. The functions
 * share that encoder through a global without a lock, so calls must not overlap.
 */
#include "gamelink/audio/aac_encoder.h"

#include "gamelink/audio/adts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <vector>

namespace {

namespace adts = cg::client::game::adts;

// One raw AAC frame carries at most 6144 bits per channel; the ADTS header
// adds 7 bytes.
constexpr int kMaxRawBytesPerChannel = 6144 / 8;

struct Encoder {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int channels = 0;
    int frameLength = 0;  // samples per channel per frame
    int freqIndex = 0;
    std::vector<int16_t> pending;  // interleaved input not yet a whole frame
    // Room for one full ADTS frame: with two channels, 7 + 768 * 2 = 1543 bytes.
    int maxOutBytes = 0;
};

Encoder* g_encoder = nullptr;
int g_maxOutbufSize = 0;

// Also takes an encoder that openEncoder left half built, since the libav free functions accept
// members that are still null.
void freeEncoder(Encoder* e) {
    if (!e) return;
    av_packet_free(&e->packet);
    av_frame_free(&e->frame);
    avcodec_free_context(&e->context);
    delete e;
}

// On false, whatever was allocated so far stays in e, and the caller has to release it with
// freeEncoder.
bool openEncoder(Encoder& e, int bitRate, int sampleRate, int channels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    e.context = avcodec_alloc_context3(codec);
    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.context || !e.frame || !e.packet) return false;
    e.context->profile = FF_PROFILE_AAC_LOW;
    e.context->bit_rate = bitRate;
    e.context->sample_rate = sampleRate;
    e.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&e.context->ch_layout, channels);
    if (avcodec_open2(e.context, codec, nullptr) < 0) return false;
    e.channels = channels;
    // frame_size is filled in by avcodec_open2, so it can only be read after the open.
    e.frameLength = e.context->frame_size;
    e.frame->nb_samples = e.frameLength;
    e.frame->format = AV_SAMPLE_FMT_FLTP;
    e.frame->sample_rate = sampleRate;
    if (av_channel_layout_copy(&e.frame->ch_layout, &e.context->ch_layout) < 0) return false;
    // The buffer is sized from nb_samples, format and ch_layout, so all three must be set before
    // this call.
    if (av_frame_get_buffer(e.frame, 0) < 0) return false;
    e.maxOutBytes = adts::kHeaderLength + kMaxRawBytesPerChannel * channels;
    return true;
}

// Appends every packet the encoder has ready to out as ADTS frames; false
// when encoding failed or a frame does not fit.
bool collect(Encoder& e, char* out, int capacity, int* used) {
    for (;;) {
        const int got = avcodec_receive_packet(e.context, e.packet);
        // EAGAIN means the encoder needs more input before it has another packet, which is the
        // normal way out of the loop.
        if (got == AVERROR(EAGAIN)) return true;
        if (got < 0) return false;
        const int total = adts::kHeaderLength + e.packet->size;
        const bool fits = total <= adts::kMaxFrameLength && *used + total <= capacity;
        if (fits) {
            adts::writeHeader(reinterpret_cast<uint8_t*>(out + *used), 2, e.freqIndex, e.channels, total);
            std::memcpy(out + *used + adts::kHeaderLength, e.packet->data, e.packet->size);
            *used += total;
        }
        av_packet_unref(e.packet);
        if (!fits) return false;
    }
}

}  // namespace

int aacInit(int bitRate, int sampleRate, int channelMode, int* frameLength) {
    if (frameLength) *frameLength = 0;
    // The old encoder goes before the arguments are checked, so a failed init leaves none open and
    // the maximum size at 0.
    freeEncoder(g_encoder);
    g_encoder = nullptr;
    g_maxOutbufSize = 0;
    const int freqIndex = adts::frequencyIndex(sampleRate);
    if (bitRate < 1 || freqIndex < 0 || channelMode < 1 || channelMode > 2) return 0;
    auto* e = new Encoder;
    e->freqIndex = freqIndex;
    if (!openEncoder(*e, bitRate, sampleRate, channelMode)) {
        freeEncoder(e);
        return 0;
    }
    g_encoder = e;
    g_maxOutbufSize = e->maxOutBytes;
    if (frameLength) *frameLength = e->frameLength;
    return 1;
}

int aacEncoder(const char* pcm, int pcmBytes, char* out, int* outCapacity, int* outLength) {
    if (!pcm || pcmBytes <= 0 || !out || !outCapacity || *outCapacity <= 0 || !outLength) return 0;
    *outLength = 0;
    Encoder* e = g_encoder;
    if (!e) return 0;
    // A sample is two bytes, so an odd last byte is ignored: 5 bytes give 2 samples.
    const size_t samples = static_cast<size_t>(pcmBytes / 2);
    const size_t start = e->pending.size();
    e->pending.resize(start + samples);
    std::memcpy(e->pending.data() + start, pcm, samples * 2);

    const size_t perFrame = static_cast<size_t>(e->frameLength) * e->channels;
    size_t taken = 0;
    int used = 0;
    bool ok = true;
    // With 1024 samples per frame and two channels, perFrame is 2048, so 5000 pending values give
    // two frames and leave 904 for the next call.
    while (ok && e->pending.size() - taken >= perFrame) {
        // The encoder may still hold a reference to the frame's buffers from the last send, and
        // this gives the frame its own copy before they are overwritten.
        if (av_frame_make_writable(e->frame) < 0) {
            ok = false;
            break;
        }
        const int16_t* in = e->pending.data() + taken;
        for (int c = 0; c < e->channels; ++c) {
            auto* plane = reinterpret_cast<float*>(e->frame->extended_data[c]);
            // Splits the channels into planes and scales to floats from -1.0 up to just under 1.0:
            // 16384 becomes 0.5.
            for (int i = 0; i < e->frameLength; ++i) plane[i] = in[i * e->channels + c] / 32768.0f;
        }
        taken += perFrame;
        ok = avcodec_send_frame(e->context, e->frame) >= 0 && collect(*e, out, *outCapacity, &used);
    }
    // Frames already taken are removed even after a failure, so they are not encoded twice.
    e->pending.erase(e->pending.begin(), e->pending.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!ok) return 0;
    *outLength = used;
    // Success can come with a length of 0, when the input did not complete a frame or the encoder
    // has no packet ready yet.
    return 1;
}

int aacUninit() {
    const bool wasOpen = g_encoder != nullptr;
    freeEncoder(g_encoder);
    g_encoder = nullptr;
    g_maxOutbufSize = 0;
    return wasOpen ? 1 : 0;
}

int aacDecoder() { return 0; }

int getMaxOutbufSize() { return g_maxOutbufSize; }
