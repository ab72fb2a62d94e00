// The "fdkaac" kind. fdk-aac is not on this system; its decoder is
// libavcodec's AAC decoder behind the same results.

#include "gamelink/audio/audio_decoder_backend.h"
#include "gamelink/audio/lav_aac_decoder.h"

#include <memory>

namespace cg::client::game {
namespace {

struct FdkAacState {
    int streamId;
    int channels;
    int sampleRate;
    std::unique_ptr<LavAacDecoder> decoder;
    audio_decoder_pcm_callback callback;
    void* user;
};

void* fdkOpen(int streamId, int channels, int sampleRate, audio_decoder_pcm_callback callback, void* user) {
    if (channels < 1 || sampleRate < 1 || !callback || !user) return nullptr;
    auto decoder = LavAacDecoder::create(channels);
    if (!decoder) return nullptr;
    return new FdkAacState{streamId, channels, sampleRate, std::move(decoder), callback, user};
}

void fdkClose(void* state) { delete static_cast<FdkAacState*>(state); }

int fdkDecode(void* opaque, const void* data, int length) {
    auto* state = static_cast<FdkAacState*>(opaque);
    if (!state || length < 0 || (length > 0 && !data)) return -1;
    // Each frame is handed on with its real size, so a mono frame or a frame
    // shorter than 1024 samples is never padded out with stale bytes.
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
            return -2;
        case LavAacDecoder::Result::kDecodeFailed:
            return -3;
    }
    return -3;
}

}  // namespace

const AudioDecoderBackend kFdkAacBackend = {"fdkaac", fdkOpen, fdkClose, fdkDecode};

}  // namespace cg::client::game
