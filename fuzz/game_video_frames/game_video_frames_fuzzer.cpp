// The game server's video frames carry H.264 or HEVC access units that go
// straight into the decoders, and a header whose codec and picture size
// choose and size the decoder: any stream of frames, read by the frame
// reader, must be decoded or refused without crashing or leaking, and every
// picture handed on must be readable in full at the size its record states,
// as the window reads it.
//
// Input: byte 0 chooses the decoder (byte % 4: 0 the session's adapter,
// which picks the kind the product picks; 1..3 one software kind of the
// front end directly), then the stream of frames, read in one block.

#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/game/frame_reader.h"
#include "gamelink/video/game_video_decoder.h"
#include "gamelink/video/video_decoder.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace cg::client::game;

const char* const kDirectKinds[] = {"sw_dec_open_avc", "sw_dec_mf_avc", "sw_dec_qx_hevc"};

uint64_t g_sum = 0;

// Reads a picture as the window does (GLRender::setFrame): the record's
// height rows of its width in luma, half of each in both chroma planes,
// each row at its plane's stride.
void readPicture(int width, int height, void** planes, const int* strides) {
    if (planes[0] == nullptr) return;  // presented by the back end itself
    if (width < 1 || height < 1) std::abort();
    for (int p = 0; p < 3; ++p) {
        if (planes[p] == nullptr || strides[p] < 1) std::abort();
        const int w = p == 0 ? width : width / 2;
        const int h = p == 0 ? height : height / 2;
        if (w < 1 || h < 1) continue;
        const auto* base = static_cast<const uint8_t*>(planes[p]);
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = base + static_cast<size_t>(y) * static_cast<size_t>(strides[p]);
            g_sum += row[0] + row[w - 1];
        }
    }
}

// The session's side of the adapter: every record ends here once.
class Owner : public GameVideoDecoderCallback {
public:
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        if (info == nullptr || planes == nullptr || strides == nullptr) std::abort();
        readPicture(info->width, info->height, reinterpret_cast<void**>(planes), strides);
        FrameInfoManager::freeInfo(info);
    }
    void onVideoFormatChanged(int, int, int) override {}
};

// What the rate control reads from a video header, then one decode.
struct Header {
    int codec;  // 1 H.264, 2 HEVC, 0 other
    int width;
    int height;
    int frameType;
    const uint8_t* data;
    int length;
};

Header readHeader(const uint8_t* payload) {
    const uint8_t codecByte = payload[3];
    return {codecByte == 1   ? 1
            : codecByte == 3 ? 2
                             : 0,
            frame::readU16(payload + 40),
            frame::readU16(payload + 42),
            payload[44] == 1   ? 1
            : payload[44] == 2 ? 3
                               : 0,
            payload + frame::kVideoHeaderLength,
            static_cast<int>(frame::readU32(payload + frame::kVideoOffsetDataLength))};
}

class AdapterListener : public GameProtocolVideoListener {
public:
    void onVideo(const uint8_t* payload, int64_t) override {
        const Header h = readHeader(payload);
        if (!m_open) {
            if (h.codec == 0 || h.width < 1 || h.height < 1) return;
            if (!m_decoder.open(0, h.codec, h.width, h.height, 60, nullptr, &m_owner)) return;
            m_open = true;
        }
        _frame_info_t* info = FrameInfoManager::newInfo();
        if (info == nullptr) return;
        info->codec = h.codec;
        info->width = h.width;
        info->height = h.height;
        info->slice = h.frameType;
        info->len = h.length;
        m_decoder.decode(info, h.data, h.length);
        if (!m_decoder.handedOver()) FrameInfoManager::freeInfo(info);
    }
    void setNetProto(int) override {}

private:
    Owner m_owner;
    GameVideoDecoder m_decoder;
    bool m_open = false;
};

class DirectListener : public GameProtocolVideoListener {
public:
    explicit DirectListener(const char* kind) : m_kind(kind) {}
    ~DirectListener() { video_decoder_close(m_handle); }

    void onVideo(const uint8_t* payload, int64_t) override {
        const Header h = readHeader(payload);
        if (m_handle == nullptr) {
            m_handle = video_decoder_open(m_kind, 0, h.width, h.height, 60, nullptr, onFrame, this);
            if (m_handle == nullptr) return;
            m_width = h.width;
            m_height = h.height;
        }
        if (video_decoder_decode(m_handle, h.data, h.length) < 0) {
            video_decoder_close(m_handle);
            m_handle = nullptr;
        }
    }
    void setNetProto(int) override {}

private:
    static void onFrame(int, void* planes[4], int strides[4], void* user) {
        auto* self = static_cast<DirectListener*>(user);
        readPicture(self->m_width, self->m_height, planes, strides);
    }

    const char* m_kind;
    VideoDecoderHandle* m_handle = nullptr;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace

// The codec libraries are opened and closed with every decoder. Built for
// fuzzing they carry coverage counters that libFuzzer keeps reading, so
// each is held open here once and for all (libFuzzer calls this before the
// first input; the corpus driver does not need it).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* name : {"libQxVpxDec.so", "libQxHevcDec.so", "libffdxva2.so"}) {
        if (dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr) continue;
#ifdef MORVA_CODEC_DIR
        dlopen((std::string(MORVA_CODEC_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
#endif
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    AdapterListener adapter;
    DirectListener direct(kDirectKinds[(data[0] % 4 + 2) % 3]);
    GameProtocolListeners lists;
    if (data[0] % 4 == 0)
        lists.video.push_back(&adapter);
    else
        lists.video.push_back(&direct);
    GameFrameReader reader(lists);
    // An exact-size heap copy, so a read past the input is caught.
    std::vector<uint8_t> copy(data + 1, data + size);
    if (!reader.appendCacheAndCheck(copy.data(), static_cast<int>(copy.size()))) std::abort();
    reader.consumeFrames(copy.data(), static_cast<int>(copy.size()));
    return static_cast<int>(g_sum & 0);
}
