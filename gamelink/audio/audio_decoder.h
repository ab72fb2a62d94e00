#pragma once

// The audio decoder front end of the client core: a handle-based flat
// interface over a table of back ends chosen by kind name. Both kinds,
// "fdkaac" and "mf-aac", take an ADTS AAC byte stream and give interleaved
// signed 16-bit PCM frames with the channel count and the sample rate given
// at open (a stream that changes its rate is resampled to that one).
//
// Threads: a handle is used by one thread at a time; the PCM callback runs on
// the thread that calls audio_decoder_decode, inside that call. Log lines go
// through report_log.

#include "gamelink/gamelink_export.h"

extern "C" {

// Called once per decoded frame: the stream id given to open, one plane
// pointer and its size in bytes (the frame's real PCM size: samples per
// channel x channels x 2), and the user value given to open. The plane is
// valid only during the call.
typedef void (*audio_decoder_pcm_callback)(int streamId, const void** planes, int* sizes, void* user);

typedef struct audio_decoder audio_decoder;

// Null for bad arguments (empty kind, streamId < 0, channels < 1,
// sampleRate < 1, no callback), a kind not in the table, or a back end that
// refuses to open.
GAMELINK_API audio_decoder* audio_decoder_open(const char* kind, int streamId, int channels, int sampleRate,
                                               audio_decoder_pcm_callback callback, void* user);

// The back end's result: 0 when the data was taken, negative on failure
// ("fdkaac": -1 bad arguments, -2 input refused, -3 corrupt frame or no
// sound; "mf-aac": -1 bad arguments, -7 input refused, -8 no output). A null
// handle gives -1. 0 without a PCM callback means the data only began a
// frame (its sound comes with the call that completes it); data that gave
// no sound otherwise is a failure.
GAMELINK_API int audio_decoder_decode(audio_decoder* handle, const void* data, int length);

// Closes and frees the handle; null is ignored.
GAMELINK_API void audio_decoder_close(audio_decoder* handle);

}  // extern "C"
