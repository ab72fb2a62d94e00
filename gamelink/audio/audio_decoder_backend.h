#pragma once

// One entry of the audio decoder table: the kind name and the back end's
// three operations over its own state.

#include "gamelink/audio/audio_decoder.h"

namespace cg::client::game {

struct AudioDecoderBackend {
    const char* kind;
    // Null when the back end refuses (the arguments were checked before).
    void* (*open)(int streamId, int channels, int sampleRate, audio_decoder_pcm_callback callback,
                  void* user);
    void (*close)(void* state);
    int (*decode)(void* state, const void* data, int length);
};

// The table in its order: "mf-aac", then "fdkaac".
extern const AudioDecoderBackend kFdkAacBackend;
extern const AudioDecoderBackend kMfAacBackend;

}  // namespace cg::client::game
