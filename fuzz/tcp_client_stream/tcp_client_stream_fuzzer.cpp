// What the plain TCP client delivers to the game session is peer bytes,
// cut into blocks wherever TCP cut them: first the relay proxy's
// authorisation reply, then the game server's frames. The session's reader
// takes them as its client's delivery thread hands them over. It must read
// the reply across any cut, tell the outcome once, dispatch no frame before
// the proxy accepted nor after it refused, and hand each listener a frame
// it can read to the lengths the frame states.
//
// Input: byte 0 is the block size (0: the rest in one block), the rest the
// stream.

#include "gamelink/game/game_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using cg::client::game::GameProtocol;

uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class Checker : public cg::client::game::GameProtocolDataListener,
                public cg::client::game::GameProtocolControlListener,
                public cg::client::game::GameProtocolOutputListener,
                public cg::client::game::GameProtocolCryptoListener,
                public cg::client::game::GameProtocolImeListener,
                public cg::client::game::GameProtocolAudioListener,
                public cg::client::game::GameProtocolVideoListener {
public:
    int auths = 0;
    int authResult = 1;  // no outcome yet
    uint64_t sum = 0;

    // The data listener: every block, and the authorisation outcome.
    void onOpen(int, int) override {}
    void onRecv(const unsigned char* data, int length) override {
        if (data == nullptr || length < 1) std::abort();
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int, int) override {}
    void onAuth(int result, int, const std::string&) override {
        if (++auths > 1) std::abort();
        authResult = result;
    }

    void onControl(const uint8_t* p) override { read(p, 4 + u16(p + 2)); }
    void onOutput(const uint8_t* p) override { read(p, 4 + u16(p + 2)); }
    void onEncrypt(const uint8_t* p) override { read(p, 4 + u16(p + 2)); }
    void onIme(const uint8_t* p) override { read(p, 4 + u16(p + 2)); }
    void onAudio(const uint8_t* p) override { read(p, 16 + static_cast<size_t>(u32(p + 12))); }
    void onVideo(const uint8_t* p, int64_t) override { read(p, 192 + static_cast<size_t>(u32(p + 48))); }
    void setNetProto(int) override {}

private:
    // A frame reaches the listeners only once the proxy accepted.
    void read(const uint8_t* payload, size_t length) {
        if (authResult != 0) std::abort();
        for (size_t i = 0; i < length; ++i) sum += payload[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t block = data[0] == 0 ? size : data[0];
    Checker checker;
    GameProtocol protocol;
    protocol.addDataListener(&checker);
    protocol.addControlListener(&checker);
    protocol.addOutputListener(&checker);
    protocol.addCryptoListener(&checker);
    protocol.addImeListener(&checker);
    protocol.addAudioListener(&checker);
    protocol.addVideoListener(&checker);

    for (size_t pos = 1; pos < size; pos += block) {
        const size_t n = size - pos < block ? size - pos : block;
        // An exact-size heap copy, so a read past the block is caught.
        std::vector<uint8_t> copy(data + pos, data + pos + n);
        protocol.onRecv(copy.data(), static_cast<int>(n));
        // Accepted, refused, or still waiting for the whole reply.
        if (protocol.authorised() != (checker.authResult == 0)) std::abort();
    }
    return static_cast<int>(checker.sum & 0);
}
