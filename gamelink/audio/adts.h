#pragma once

// The 7-byte ADTS header (no CRC) in front of each raw AAC frame.

#include <cstdint>

namespace cg::client::game::adts {

constexpr int kHeaderLength = 7;
// frame_length is a 13-bit field and counts the header.
constexpr int kMaxFrameLength = (1 << 13) - 1;

// The sampling-frequency index of an AAC sample rate; -1 for other rates.
int frequencyIndex(int sampleRate);

// Writes the header for one frame of frameLength bytes (header included);
// objectType 2 is AAC-LC, channels 1..7.
void writeHeader(uint8_t* out, int objectType, int frequencyIndex, int channels, int frameLength);

}  // namespace cg::client::game::adts
