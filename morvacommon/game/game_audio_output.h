#pragma once

// One audio stream's sound output as the game session driver plays it. The
// driver makes one per stream the session announces, through
// GameManagerServices::createAudioOutput, which the player fills with its
// own output; the driver owns it and calls it under its audio lock, on the
// transport's delivery thread (open, write) and on a closing worker or the
// main thread (close, which may wait for the output's own thread).

#include <cstdint>

class IGameAudioOutput {
public:
    // Interleaved 16-bit PCM, the only format the session delivers.
    static constexpr int kFormatPcm16 = 2;

    virtual ~IGameAudioOutput() = default;

    // False when the output cannot play this format; the driver then
    // reports the stream and drops the output.
    virtual bool open(int format, int channels, int64_t channelLayout, int sampleRate) = 0;
    // Plane 0 with its size in bytes, valid during the call.
    virtual bool write(const void** data, const int* length) = 0;
    virtual void close() = 0;
};
