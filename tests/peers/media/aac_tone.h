#pragma once

// The game server's sound: a sine tone encoded as an ADTS AAC-LC stream
// with libavcodec's encoder, and the listening side's check of decoded PCM.
// Written from the ADTS and AAC layouts, independent of the client's
// encoder and decoders.

#include <cstdint>
#include <vector>

namespace media {

using Bytes = std::vector<uint8_t>;

// Interleaved signed 16-bit samples of a sine at hz, amplitude 0.5 of full
// scale, every channel the same, starting at phase 0.
std::vector<int16_t> sinePcm(int sampleRate, int channels, double hz, int samplesPerChannel);

// `frames` ADTS frames (1024 samples per channel each) of the tone, one
// vector per frame. Empty when the encoder cannot be opened (a rate that is
// not an AAC rate, channels outside 1..8).
std::vector<Bytes> aacToneFrames(int sampleRate, int channels, double hz, int frames);

// What an independent libavcodec decoder makes of an ADTS stream.
struct DecodedAac {
    int sampleRate = 0;
    int channels = 0;
    int frames = 0;            // ADTS frames decoded
    std::vector<int16_t> pcm;  // interleaved
    bool ok = false;           // every frame decoded
};
DecodedAac decodeAdts(const Bytes& stream);

// Goertzel power of one channel of interleaved PCM at hz, normalised so a
// full-scale sine gives about 0.25; skip leading samples per channel first
// (the codec's start-up delay).
double tonePower(const std::vector<int16_t>& pcm, int channels, int channel, int sampleRate, double hz,
                 int skipSamples = 0);

}  // namespace media
