#pragma once

// The client core's AAC encoder: one process-wide AAC-LC encoder that gives
// ADTS frames, used by the player for microphone audio. fdk-aac is not on
// this system; the encoder is libavcodec's, behind the same calls.
//
// Threads: not locked. The encoder lives from aacInit to aacUninit and
// callers use it from one thread at a time.

#include "gamelink/gamelink_export.h"

extern "C" {

// Opens the encoder (closing one that is open): AAC-LC, ADTS, bitRate in
// bit/s, sampleRate one of the AAC rates (8000 to 96000 Hz), channelMode the
// channel count, 1 or 2. frameLength, when given, receives the samples per
// channel of one frame (1024), or 0 when the encoder could not be opened.
// 1 on success, 0 on failure (the encoder is then closed).
GAMELINK_API int aacInit(int bitRate, int sampleRate, int channelMode, int* frameLength);

// Encodes pcmBytes / 2 interleaved signed 16-bit samples. The encoder keeps
// input until it has a whole frame and holds back its start-up delay, so a
// call gives one ADTS frame or none (outLength 0); a call with more than one
// frame's samples may give several frames back to back. 0 without encoding
// when a pointer is null, pcmBytes is 0 or *outCapacity is 0 (outLength is
// then untouched); 0 with *outLength = 0 when encoding fails or the frames
// do not fit into outCapacity bytes; 1 otherwise.
GAMELINK_API int aacEncoder(const char* pcm, int pcmBytes, char* out, int* outCapacity, int* outLength);

// Closes the encoder and frees its buffer; getMaxOutbufSize is 0 after it.
// 1 on success, 0 when no encoder was open.
GAMELINK_API int aacUninit();

// No AAC decoding here (the decoders are audio_decoder_*): always 0.
GAMELINK_API int aacDecoder();

// The most bytes one aacEncoder call produces for one frame, found by the
// last successful aacInit; 0 before any and after aacUninit.
GAMELINK_API int getMaxOutbufSize();

}  // extern "C"
