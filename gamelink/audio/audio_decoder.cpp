/*
 * Runs audio decoders behind a handle that joins one back end's functions with the state its open
 * returned. The kind name picks the back end at open; decode and close then go through the
 * handle's own copy of the entry, so a handle must not be used after close.
 */
#include "gamelink/audio/audio_decoder.h"

#include "gamelink/audio/audio_decoder_backend.h"
#include "gamelink/report/report_log.h"

#include <cstring>
#include <new>

// The handle: a copy of the back end's table entry completed with its state.
struct audio_decoder {
    cg::client::game::AudioDecoderBackend backend;
    void* state;
};

namespace {

const cg::client::game::AudioDecoderBackend* const kBackends[] = {&cg::client::game::kMfAacBackend,
                                                                  &cg::client::game::kFdkAacBackend};

}  // namespace

audio_decoder* audio_decoder_open(const char* kind, int streamId, int channels, int sampleRate,
                                  audio_decoder_pcm_callback callback, void* user) {
    // A null user passes here, but both AAC back ends refuse it, so the result is still null.
    if (!kind || !*kind || streamId < 0 || channels < 1 || sampleRate < 1 || !callback) {
        GAMELINK_LOG(REPORT_LOG_INFO, "audio_decoder_open", "invalid param");
        return nullptr;
    }
    const cg::client::game::AudioDecoderBackend* backend = nullptr;
    // The match is exact and the loop does not stop at it, so kind names must be unique or the
    // later entry wins.
    for (const auto* entry : kBackends)
        if (std::strcmp(entry->kind, kind) == 0) backend = entry;
    if (!backend) {
        GAMELINK_LOG(REPORT_LOG_INFO, "audio_decoder_open", "audio decoder %s is not supported", kind);
        return nullptr;
    }
    // Allocated before the back end opens, so running out of memory here leaves no decoder state
    // to close.
    auto* handle = new (std::nothrow) audio_decoder{*backend, nullptr};
    if (!handle) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "audio_decoder_open", "no enough memory");
        return nullptr;
    }
    handle->state = backend->open(streamId, channels, sampleRate, callback, user);
    if (!handle->state) {
        GAMELINK_LOG(REPORT_LOG_INFO, "audio_decoder_open", "audio decoder %s open failed", kind);
        delete handle;
        return nullptr;
    }
    return handle;
}

int audio_decoder_decode(audio_decoder* handle, const void* data, int length) {
    if (!handle) {
        GAMELINK_LOG(REPORT_LOG_INFO, "audio_decoder_decode", "decoder is null");
        return -1;
    }
    return handle->backend.decode(handle->state, data, length);
}

void audio_decoder_close(audio_decoder* handle) {
    if (!handle) return;
    // Must come before the delete, since both the function pointer and the state are in the
    // handle.
    handle->backend.close(handle->state);
    delete handle;
}
