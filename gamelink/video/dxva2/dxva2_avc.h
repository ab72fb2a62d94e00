#pragma once

// The H.264 hardware decoder of kind "dxva2-avc": parses each access unit's
// headers on the host, keeps the reference pictures, fills the DXVA picture
// parameters, quantisation matrix, bitstream and slice control buffers,
// submits them to the platform DXVA2 device and presents every decoded
// picture into the render window itself (the frame callback then gets empty
// planes). A lost device is reset and decoding resumes at the next IDR.
//
// Threads: one thread opens, decodes and closes. The status report feedback
// counter is process-wide and unlocked, as only one decoder runs at a time.

#include "gamelink/h264/h264_parser.h"
#include "gamelink/h264/h264_poc.h"
#include "gamelink/video/video_decoder.h"
#include "platform/dxva2/dxva2_device.h"
#include "platform/dxva2/dxva2_types.h"

#include <deque>
#include <memory>

namespace cg::client::video {

class DecoderDxva2 {
public:
    static constexpr int kMaxSlices = 175;
    static constexpr int kSurfaces = 16;

    DecoderDxva2();
    ~DecoderDxva2();

    bool Init(int flags, int width, int height, int fps, VideoFrameCallback cb, void* user, void* window);
    void Uninit();
    // 0 decoded and presented; 1 nothing to do (no slice, device lost, not
    // ready); 2 skipped while waiting for an IDR after a reset; -1 failure.
    int Decode(const unsigned char* data, int len);

    struct ReferenceEntry {
        h264::Poc poc;
        int frame_num = 0;
        int surface = 0;
        int slice_type = 0;
        bool longTerm = false;
        int longTermFrameIdx = 0;
    };
    struct DisplayEntry {
        int poc = 0;
        int surface = 0;
        int slice_type = 0;
    };

    int state() const { return m_state; }
    int currentSurface() const { return m_currentSurface; }
    const std::deque<ReferenceEntry>& references() const { return m_refs; }

private:
    bool CreateDecoder();
    void DumpAdapterIdentifier();
    bool ResetDevice();
    bool BeginFrame();
    bool CommitBuffer(const unsigned char* data);
    bool EndFrame(bool committed);
    void HandlePOC(int surface);
    bool FrameRender();
    void FillPictureParameters(int surface);
    void FillSliceLong(int index, uint32_t location, uint32_t size);
    void FillSliceReferenceLists(platform::dxva2::DXVA_Slice_H264_Long& record);
    void markReferences(int surface);
    int picNum(const ReferenceEntry& e) const;

    platform::dxva2::DXVA_PicParams_H264 m_pp{};
    platform::dxva2::DXVA_Qmatrix_H264 m_qm{};
    int m_sliceCount = 0;
    platform::dxva2::DXVA_Slice_H264_Short m_short[kMaxSlices]{};
    platform::dxva2::DXVA_Slice_H264_Long m_long[kMaxSlices]{};
    int m_firstMb[kMaxSlices]{};
    h264::Parser m_parser;
    h264::PocState m_pocState;
    h264::Poc m_poc;
    int m_maxLongTermFrameIdx = -1;  // "no long-term frame indices"
    int m_currentSurface = 0;
    VideoFrameCallback m_cb = nullptr;
    int m_flags = 0;
    void* m_user = nullptr;
    std::deque<ReferenceEntry> m_refs;  // newest first
    std::deque<DisplayEntry> m_display;
    int m_lastPresentedPoc = 0;
    int m_width = 0, m_height = 0, m_fps = 0;
    int m_state = 0;

    // The device context.
    std::unique_ptr<platform::dxva2::IDevice> m_device;
    std::unique_ptr<platform::dxva2::IVideoDecoder> m_decoder;
    void* m_window = nullptr;  // null: the desktop window
    bool m_shortFormat = true;
    platform::dxva2::DecoderConfig m_config;
    platform::dxva2::BufferDescription m_exec[4]{};
    int m_execCount = 0;
};

// Back-end operations of the front end's table.
void* platformDxva2Open(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                        void* user);
void platformDxva2Close(void* state);
int platformDxva2Decode(void* state, const unsigned char* data, int len);

}  // namespace cg::client::video
