/*
 * Looks up the ADTS index of a sample rate and packs the seven header bytes. writeHeader masks its
 * values without checking them, so a caller must stop at a -1 index and keep frameLength within 13
 * bits.
 */
#include "gamelink/audio/adts.h"

namespace cg::client::game::adts {

int frequencyIndex(int sampleRate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < static_cast<int>(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == sampleRate) return i;
    return -1;
}

void writeHeader(uint8_t* out, int objectType, int frequencyIndex, int channels, int frameLength) {
    const int profile = objectType - 1;
    out[0] = 0xFF;
    out[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
    out[2] =
        static_cast<uint8_t>(((profile & 3) << 6) | ((frequencyIndex & 15) << 2) | ((channels >> 2) & 1));
    // With 2 channels and 300 bytes, bytes 3 to 5 become 0x80, 0x25 and 0x9F.
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    out[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    out[6] = 0xFC;                                                   // one raw data block
}

}  // namespace cg::client::game::adts
