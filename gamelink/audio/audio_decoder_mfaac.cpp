// The "mf-aac" kind. Media Foundation is not on this system; its AAC
// transform is libavcodec's AAC decoder behind the same results.

#include "gamelink/audio/audio_decoder_backend.h"
#include "gamelink/audio/lav_aac_decoder.h"

#include <memory>

namespace cg::client::game {
namespace {

// One object per open stream, passed around as the opaque state pointer. It owns the transform, so
// deleting the state frees both, while user is only borrowed and must outlive it.
struct MfAacState {
    int streamId;
    int channels;
    int sampleRate;
    std::unique_ptr<LavAacDecoder> transform;
    audio_decoder_pcm_callback callback;
    void* user;
};

// Null is the only sign of refusal. The state is built last, so an early return leaves nothing to
// free.
void* mfOpen(int streamId, int channels, int sampleRate, audio_decoder_pcm_callback callback, void* user) {
    if (channels < 1 || sampleRate < 1 || !callback || !user) return nullptr;
    auto transform = LavAacDecoder::create(channels);
    if (!transform) return nullptr;
    return new MfAacState{streamId, channels, sampleRate, std::move(transform), callback, user};
}

void mfClose(void* state) { delete static_cast<MfAacState*>(state); }

// Sound comes out through the callback before this returns; the result carries only the status.
// Null data is accepted when length is 0.
int mfDecode(void* opaque, const void* data, int length) {
    auto* state = static_cast<MfAacState*>(opaque);
    if (!state || length < 0 || (length > 0 && !data)) return -1;
    const auto result =
        state->transform->decode(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                                 [state](const uint8_t* pcm, int bytes, int) {
                                     // The PCM is interleaved, hence a single plane. Both arrays
                                     // are locals that end with the callback, so a receiver must
                                     // not keep their addresses.
                                     const void* planes[1] = {pcm};
                                     int sizes[1] = {bytes};
                                     state->callback(state->streamId, planes, sizes, state->user);
                                 });
    switch (result) {
        case LavAacDecoder::Result::kOk:
            return 0;
        case LavAacDecoder::Result::kInputFailed:
            return -7;
        case LavAacDecoder::Result::kDecodeFailed:
            return -8;
    }
    // Reached only by a value outside the enumerators, which then counts as a decode failure.
    return -8;
}

}  // namespace

const AudioDecoderBackend kMfAacBackend = {"mf-aac", mfOpen, mfClose, mfDecode};

}  // namespace cg::client::game
