// The game-server frame reader takes peer bytes cut anywhere: every input,
// in blocks of any size, must be read without touching a byte outside the
// frame a listener is given, and the reader must never sit on a complete
// frame or hold more than a frame in progress.
//
// Input: byte 0 is the block size (0: the rest in one block), the rest the
// stream.

#include "gamelink/game/frame_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using cg::client::game::GameFrameReader;
using cg::client::game::GameProtocolListeners;

uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Checks that a payload is the front frame's and that the length a listener
// reads from it covers exactly that frame's payload, then reads all of it.
class Checker : public cg::client::game::GameProtocolControlListener,
                public cg::client::game::GameProtocolOutputListener,
                public cg::client::game::GameProtocolCryptoListener,
                public cg::client::game::GameProtocolImeListener,
                public cg::client::game::GameProtocolAudioListener,
                public cg::client::game::GameProtocolVideoListener {
public:
    const GameFrameReader* reader = nullptr;
    uint64_t sum = 0;

    void onControl(const uint8_t* p) override { check(p, 4 + u16(p + 2)); }
    void onOutput(const uint8_t* p) override { check(p, 4 + u16(p + 2)); }
    void onEncrypt(const uint8_t* p) override { check(p, 4 + u16(p + 2)); }
    void onIme(const uint8_t* p) override { check(p, 4 + u16(p + 2)); }
    void onAudio(const uint8_t* p) override { check(p, 16 + static_cast<size_t>(u32(p + 12))); }
    void onVideo(const uint8_t* p, int64_t) override { check(p, 192 + static_cast<size_t>(u32(p + 48))); }
    void setNetProto(int) override {}

private:
    void check(const uint8_t* payload, size_t length) {
        const uint8_t* front = reader->data();
        if (payload != front + 16) std::abort();
        if (16 + length + 8 != u32(front + 8) || u32(front + 8) > reader->size()) std::abort();
        for (size_t i = 0; i < length; ++i) sum += payload[i];
    }
};

// True when the cache's front is a frame the reader should have taken.
bool completeFrameLeft(const GameFrameReader& reader) {
    if (reader.size() <= 16) return false;
    const uint8_t* p = reader.data();
    const uint32_t total = u32(p + 8);
    if (u32(p) != 0x19901113 || u32(p + 4) != 1 || total < 24 || total > 0xA00000) return false;
    return total <= reader.size() && u32(p + total - 8) == total && u32(p + total - 4) == 0x20200413;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t block = data[0] == 0 ? size : data[0];
    GameProtocolListeners lists;
    Checker checker;
    lists.control.push_back(&checker);
    lists.output.push_back(&checker);
    lists.crypto.push_back(&checker);
    lists.ime.push_back(&checker);
    lists.audio.push_back(&checker);
    lists.video.push_back(&checker);
    GameFrameReader reader(lists);
    checker.reader = &reader;
    int dumps = 0;
    reader.setProtoStreamWriter([&dumps](const void*, int length) {
        if (length <= 0) std::abort();
        return ++dumps > 1;
    });

    for (size_t pos = 1; pos < size; pos += block) {
        const size_t n = size - pos < block ? size - pos : block;
        // An exact-size heap copy, so a read past the block is caught.
        std::vector<uint8_t> copy(data + pos, data + pos + n);
        if (!reader.appendCacheAndCheck(copy.data(), static_cast<int>(n))) std::abort();
        reader.consumeFrames(copy.data(), static_cast<int>(n));
        if (completeFrameLeft(reader)) std::abort();
        // Either at most 16 unmatched bytes, or a frame in progress.
        if (reader.size() > 16 && u32(reader.data() + 8) <= reader.size()) std::abort();
    }
    if (dumps > 2) std::abort();
    return static_cast<int>(checker.sum & 0);
}
