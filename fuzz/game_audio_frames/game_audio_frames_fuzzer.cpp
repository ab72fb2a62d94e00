// The game server's audio frames carry AAC bytes that go straight into the
// stream decoders: any stream of frames, read by the frame reader and given
// to the decoders of two announced streams, must be decoded or refused
// without reading outside the payload, crashing or leaking, and every
// decoded block handed on must be whole sample frames of the announced
// channel count that the consumer can read in full.
//
// Input: byte 0 the announced channel count (1 + byte % 8), byte 1 the
// announced sample rate (an index into a table of rates a server may
// name), then the stream of frames, read in one block.

#include "gamelink/audio/game_audio_decoder.h"
#include "gamelink/game/frame_reader.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using cg::client::game::GameAudioDecoder;

const int kRates[] = {48000, 44100, 22050, 16000, 8000, 96000, 7350, 1};

// What the session's owner does with a decoded block: reads every byte.
class Sink : public cg::client::game::GameAudioFrameSink {
public:
    int channels = 0;
    uint64_t sum = 0;

    void onAudioFrameDecoded(int, int format, int frameChannels, int, int, int, const void** data,
                             int* length) override {
        if (format != GameAudioDecoder::kFormatPcm16 || frameChannels != channels) std::abort();
        if (data == nullptr || length == nullptr || data[0] == nullptr || length[0] <= 0) std::abort();
        if (length[0] % (2 * channels) != 0) std::abort();
        const auto* bytes = static_cast<const uint8_t*>(data[0]);
        for (int i = 0; i < length[0]; ++i) sum += bytes[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Sink sink;
    sink.channels = 1 + data[0] % 8;
    const int rate = kRates[data[1] % (sizeof(kRates) / sizeof(kRates[0]))];
    GameAudioDecoder first, second;
    if (!first.open(1, GameAudioDecoder::kCodecAac, sink.channels, rate, &sink)) return 0;
    if (!second.open(2, GameAudioDecoder::kCodecAac, sink.channels, rate, &sink)) return 0;

    cg::client::game::GameProtocolListeners lists;
    lists.audio.push_back(&first);
    lists.audio.push_back(&second);
    cg::client::game::GameFrameReader reader(lists);
    // An exact-size heap copy, so a read past the input is caught.
    std::vector<uint8_t> copy(data + 2, data + size);
    if (!reader.appendCacheAndCheck(copy.data(), static_cast<int>(copy.size()))) std::abort();
    reader.consumeFrames(copy.data(), static_cast<int>(copy.size()));
    return static_cast<int>(sink.sum & 0);
}
