#pragma once

#include "gamelink/env/decodertest/decodertest.h"
#include "gamelink/env/decodertest/nalu_file_reader.h"
#include "gamelink/h264/h264_parser.h"
#include "gamelink/video/video_decoder.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cg::client::env {

class DecoderTestImpl : public IDecoderTest {
public:
    DecoderTestImpl() = default;
    ~DecoderTestImpl() override;

    bool start(const char* path, void* window, bool software, DecoderTestCallback* cb) override;
    void stop() override;

private:
    void stopLocked();
    void run();
    int openDecoder();
    // One access unit: units up to and including the first slice. 0 with
    // an empty unit at the end of the file.
    int parseNaluType(std::vector<uint8_t>* accessUnit);
    static void onFrame(int flags, void* planes[4], int strides[4], void* user);

    std::mutex m_mutex;  // start and stop
    void* m_window = nullptr;
    bool m_software = false;
    DecoderTestCallback* m_cb = nullptr;
    std::string m_path;  // empty when idle
    std::FILE* m_file = nullptr;
    NaluFileReader m_reader;
    std::unique_ptr<video::h264::Parser> m_parser;
    VideoDecoderHandle* m_decoder = nullptr;
    int m_width = 0, m_height = 0;
    int64_t m_decodeBegin = 0;        // ms, time of the current decode call
    std::atomic<bool> m_stop{false};  // set by stop, read by the test's thread
    std::thread m_thread;
};

}  // namespace cg::client::env
