// The two AAC kinds, "fdkaac" and "mf-aac". Neither fdk-aac nor Media
// Foundation is on this system: both are libavcodec's AAC decoder behind the
// results of their kind, which differ only in the codes of a failure.

#include "gamelink/audio/audio_decoder_backend.h"
#include "gamelink/audio/lav_aac_decoder.h"

#include <memory>

namespace cg::client::game {
namespace {

struct AacState {
    int streamId;
    int channels;
    int sampleRate;
    std::unique_ptr<LavAacDecoder> decoder;
    audio_decoder_pcm_callback callback;
    void* user;
};

void* aacOpen(int streamId, int channels, int sampleRate, audio_decoder_pcm_callback callback, void* user) {
    if (channels < 1 || sampleRate < 1 || !callback || !user) return nullptr;
    auto decoder = LavAacDecoder::create(channels, sampleRate);
    if (!decoder) return nullptr;
    return new AacState{streamId, channels, sampleRate, std::move(decoder), callback, user};
}

void aacClose(void* state) { delete static_cast<AacState*>(state); }

// inputFailed: the decoder refused the bytes; decodeFailed: decoding them
// failed.
template <int inputFailed, int decodeFailed>
int aacDecode(void* opaque, const void* data, int length) {
    auto* state = static_cast<AacState*>(opaque);
    if (!state || length < 0 || (length > 0 && !data)) return -1;
    // Each frame is handed on with its real size, so a mono frame or a frame
    // shorter than 1024 samples is never padded out with stale bytes; it is
    // at the channels and rate of open, the ones the caller hands on.
    const auto result =
        state->decoder->decode(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                               [state](const uint8_t* pcm, int bytes, int) {
                                   const void* planes[1] = {pcm};
                                   int sizes[1] = {bytes};
                                   state->callback(state->streamId, planes, sizes, state->user);
                               });
    switch (result) {
        case LavAacDecoder::Result::kOk:
            return 0;
        case LavAacDecoder::Result::kInputFailed:
            return inputFailed;
        case LavAacDecoder::Result::kDecodeFailed:
            return decodeFailed;
    }
    return decodeFailed;
}

}  // namespace

const AudioDecoderBackend kFdkAacBackend = {"fdkaac", aacOpen, aacClose, aacDecode<-2, -3>};
const AudioDecoderBackend kMfAacBackend = {"mf-aac", aacOpen, aacClose, aacDecode<-7, -8>};

}  // namespace cg::client::game
