// Plays the local testbed for N seconds without a window: the fake relay
// proxy and game server on loopback, the server streaming the moving test pattern (H.264,
// 1280x720 at 60 fps, an IDR every 2 s), and the client's video path (game
// protocol over the relay proxy, rate control, decoder) taking it. Prints
// the decoded frames, the losses by kind and the per-stage times of the
// frame records.
//
// The player's session object and its presentation are not in this run
// (play_window shows the pictures in the game window): the record is closed
// where the picture arrives (pts0 = decode end).
//
// Usage: play_decode_only [seconds [width height]]   (default 10 s, 1280x720)
// The receive-to-decoded latency of the whole path is this run's
// "receive->decoded" row; pin it to two cores with taskset -c 0,1. The last
// line is a summary for scripts, as play_window's ("summary: sent N decoded
// N shown N p50 MS p99 MS cpu_ms MS", receive to decoded; every decoded
// frame counts as shown).

#include "bench/support/percentile.h"
#include "bench/support/process_cpu.h"
#include "gamelink/base/time.h"
#include "gamelink/game/game_protocol.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/rate_control.h"
#include "gamelink/video/rate_control_channel.h"
#include "outside/configvault/storage.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/testbed/video_testbed.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cg::client::game;

class Owner : public GameVideoDecoderCallback {
public:
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t**, int*) override {
        info->pts0 = time_ms();
        computeFramePeriods(info);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_byLoss[info->loss];
        if (info->loss == kFrameDecoded) {
            m_stages["receive->record (rts0-rts)"].push_back(info->rts_rts0);
            m_stages["queue (dts0-rts0)"].push_back(info->rts0_dts0);
            m_stages["decode (dts1-dts0)"].push_back(info->dts0_dts1);
            m_stages["receive->decoded (dts1-rts)"].push_back(info->dts1 - info->rts);
        }
        ++m_records;
        FrameInfoManager::instance().closeInfo(info);
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int codec, int width, int height) override {
        std::printf("decoder format: codec %d, %dx%d\n", codec, width, height);
    }
    bool waitFor(int n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_records >= n; });
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_records = 0;
    std::map<int, int> m_byLoss;
    std::map<std::string, std::vector<int64_t>> m_stages;
};

}  // namespace

int main(int argc, char** argv) {
    // Our lines keep their place among the libraries' ones in a log.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    constexpr int kFps = 60;
    const int frames = seconds * kFps;
    const int width = argc > 3 ? std::atoi(argv[2]) : 1280;
    const int height = argc > 3 ? std::atoi(argv[3]) : 720;
    if (width < 64 || height < 64 || width > 3840 || height > 2160 || width % 16 || height % 8) {
        std::printf("FAILED: bad picture size %dx%d\n", width, height);
        return 1;
    }
    cg::sys::config::StorageFactory::load("/nonexistent/configvault.ini");

    testbed::Testbed bed;
    if (!bed.start()) {
        std::printf("FAILED: the relay proxy did not start\n");
        return 1;
    }
    media::RateControlSink rateControlPort;
    rateControlPort.start();

    Owner owner;
    RateControl rc;
    GameProtocol protocol;
    cg::client::error::ErrorHelper error;
    std::printf(
        "play_decode_only: opening the session; the relay proxy's reply to the transport probe prints one "
        "line "
        "per transport it offers (tcpsupport, udpsupport, multisupport)\n");
    if (!testbed::openVideoSession(bed, protocol, rc, &owner, rateControlPort.port(), kFps, error)) {
        std::printf("FAILED: the session did not reach the game server (%d %s)\n", error.code,
                    error.msg.c_str());
        return 1;
    }

    game_server::MediaStreamer streamer(bed.server);
    // The proxy hands the client's IDR requests to the game server, which
    // answers with an IDR as a live encoder would.
    rateControlPort.setOnRequest([&streamer](const relay_proxy::ProxyRequest& r) {
        if (r.code == cg::client::game::kRateControlIdrRequest) streamer.requestIdr();
    });
    game_server::MediaStreamConfig config = testbed::benchStreamConfig(width, height, kFps, frames);
    std::printf("play_decode_only: %d s, %d frames of %dx%d H.264 at %d fps through the fake relay proxy\n",
                seconds, frames, width, height, kFps);
    if (!streamer.start(config)) {
        std::printf("FAILED: the test pattern could not be encoded\n");
        return 1;
    }

    const bool complete = owner.waitFor(frames, seconds * 1000 + 30000);
    streamer.waitDone(5000);
    if (streamer.encodeFailed()) {
        std::printf("FAILED: the test pattern could not be encoded\n");
        return 1;
    }
    protocol.shutdown();
    rc.closeAll();

    std::lock_guard<std::mutex> lock(owner.m_mutex);
    const int decoded = owner.m_byLoss[kFrameDecoded];
    std::printf("frames: %d sent, %d records, %d decoded\n", streamer.sent(), owner.m_records, decoded);
    std::printf("losses: %d lost before the client, %d dropped by the client, %d decode errors, %d other\n",
                owner.m_byLoss[kFrameLostBeforeClient], owner.m_byLoss[kFrameDroppedByClient],
                owner.m_byLoss[kFrameDecodeError],
                owner.m_byLoss[kFrameDecoderFailure4] + owner.m_byLoss[kFrameDecoderFailure5]);
    std::printf("IDR requests to the proxy: %zu\n", rateControlPort.requests().size());
    if (!complete || owner.m_records != streamer.sent()) {
        std::printf(
            "FAILED: the session ended early (%d records for %d frames sent); no stage times printed\n",
            owner.m_records, streamer.sent());
        return 1;
    }
    if (decoded != frames)
        std::printf(
            "NOT CLEAN: %d of %d frames were not decoded; the stage times below cover only the decoded "
            "ones and are not a clean figure\n",
            frames - decoded, frames);
    std::printf("%-30s %8s %8s %8s\n", "stage (ms)", "p50", "p99", "max");
    for (const auto& s : owner.m_stages)
        std::printf("%-30s %8lld %8lld %8lld\n", s.first.c_str(),
                    static_cast<long long>(bench_support::percentile(s.second, 0.5)),
                    static_cast<long long>(bench_support::percentile(s.second, 0.99)),
                    static_cast<long long>(bench_support::percentile(s.second, 1.0)));
    std::printf(
        "stamps of each frame record, on the client's ms clock: rts the frame received, rts0 its record\n"
        "made, dts0 and dts1 decoding begun and ended\n");
    const std::vector<int64_t>& toDecoded = owner.m_stages["receive->decoded (dts1-rts)"];
    std::printf("summary: sent %d decoded %d shown %d p50 %lld p99 %lld cpu_ms %lld\n", streamer.sent(),
                decoded, decoded, static_cast<long long>(bench_support::percentile(toDecoded, 0.5)),
                static_cast<long long>(bench_support::percentile(toDecoded, 0.99)),
                static_cast<long long>(bench_support::processCpuMs()));
    return 0;
}
