// Plays the local testbed in the player's game window for N seconds: the
// fake relay proxy and game server on loopback stream the moving test
// pattern (H.264 at 60 fps, an IDR every 2 s), the client's video path (game
// protocol over the relay proxy, rate control, decoder) decodes it, and the
// decode thread copies each picture into the session driver's render queue;
// on the main thread the driver's pacer hands one picture per paint of the
// window to GameWindow (which copies it into its renderer, resetting the
// renderer when the picture changes) and shows it, and the record goes back,
// as the session driver does (past the queue's bound the oldest waiting
// picture is dropped by the client). Prints frames shown against frames decoded, the losses by
// kind and the per-stage times of the frame records, and saves a screenshot
// of the game area; the last line is a summary for scripts ("summary: sent
// N decoded N shown N p50 MS p99 MS cpu_ms MS", receive to shown and the
// process's CPU time, the stream's encoder included).
//
// The window opens on $DISPLAY; without one (or with MORVA_PLAY_XVFB=1) the
// run starts a private Xvfb of MORVA_PLAY_SCREEN (WIDTHxHEIGHT, default
// 1280x720: the roads' screen, where the window shows the stream pixel for
// pixel; 1920x1080 makes the renderer scale it).
//
// Usage: play_window [seconds [width height]]   (default 10 s, 1280x720)

#include "bench/support/percentile.h"
#include "bench/support/process_cpu.h"
#include "gamelink/base/time.h"
#include "gamelink/game/game_protocol.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/rate_control.h"
#include "gamelink/video/rate_control_channel.h"
#include "morvacommon/game/render_pacer.h"
#include "morvacommon/game/render_queue.h"
#include "outside/configvault/storage.h"
#include "player/ui/game/gamewindow/game_window.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/testbed/video_testbed.h"
#include "tests/support/play_display.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cg::client::game;

// Closes every record: those the window showed (main thread, after
// renderFrame) and those the decoder gave up (decode thread).
class Records {
public:
    void close(_frame_info_t* info, bool shown) {
        computeFramePeriods(info);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_byLoss[info->loss];
            // The decoder stamps the decode's end on a frame that gave a picture.
            if (info->dts1 != 0) ++m_decoded;
            if (shown && info->loss == kFrameDecoded) {
                if (m_shown == 0) {
                    m_firstDecodedMs = info->dts1;
                    m_firstShownMs = info->pts0;
                }
                ++m_shown;
                // rts is on the transport's clock, not time_ms: left out.
                m_stages["queue (dts0-rts0)"].push_back(info->rts0_dts0);
                m_stages["decode (dts1-dts0)"].push_back(info->dts0_dts1);
                m_stages["decoded->shown (pts0-dts1)"].push_back(info->dts1_pts0);
                m_stages["record->shown (pts0-rts0)"].push_back(info->pts0 - info->rts0);
                m_receiveToShownMs.push_back(info->pts0 - info->rts);
            }
        }
        FrameInfoManager::instance().closeInfo(info);
        ++m_records;
    }
    int records() const { return m_records.load(); }

    std::mutex m_mutex;
    std::map<int, int> m_byLoss;
    std::map<std::string, std::vector<int64_t>> m_stages;
    int m_shown = 0;
    int m_decoded = 0;
    std::vector<int64_t> m_receiveToShownMs;  // of each frame shown
    int64_t m_firstDecodedMs = 0;             // time_ms() when the first shown picture was decoded
    int64_t m_firstShownMs = 0;               // and when it was shown

private:
    std::atomic<int> m_records{0};
};

// The session side of the window: shown frames come back here.
class Sink : public IGameMessageDispatchDelegate {
public:
    explicit Sink(Records& records) : m_records(records) {}
    void SendFocusIn() override {}
    void SendFocusOut() override {}
    void SendKeyboardKey(int, int, int, int) override {}
    void SendClipboardData() override {}
    void SendMouseKey(int, int, int, int, int, int) override {}
    void SendMouseWheel(int, int, int, int, int) override {}
    void SendMouseMove(int, int, int, int, int, int) override {}
    bool SendFrameInfo(frame_info_t*) override { return true; }
    void sendImeText(const QString&) override {}
    bool sendGodSwitchGameVideo(int, int, int) override { return true; }
    void SetAdaptiveVideo(bool) override {}
    void SendMicrophoneData(const void*, int) override {}
    void NotifyFrameRendered(frame_info_t* info) override { m_records.close(info, true); }
    void NotifyUserCloseWindow() override {}
    void NotifyUserIdle() override {}
    void NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS, int64_t, int64_t, MAINTAINSERVICE_GAME_STATUS,
                              int64_t, int64_t) override {}

private:
    Records& m_records;
};

class Decoded : public GameVideoDecoderCallback {
public:
    // Main thread.
    Decoded(GameWindow* window, Records& records)
        : m_records(records),
          m_pacer(m_queue, [window](_frame_info_t* info, const RenderQueue::Picture* picture) {
              if (picture == nullptr) return false;
              uint8_t* planes[3] = {picture->planes[0], picture->planes[1], picture->planes[2]};
              int strides[4] = {picture->strides[0], picture->strides[1], picture->strides[2], 0};
              window->processVideoFrameWithData(info, planes, strides);
              window->renderFrame(info);
              return true;
          }) {
        m_pacer.setWindow(window);
    }
    // Decode thread.
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        if (info->loss != kFrameDecoded || !planes || !planes[0]) {
            m_records.close(info, false);
            return;
        }
        const RenderQueue::Pushed pushed =
            m_queue.pushPicture(info, planes, strides, info->width, info->height);
        for (_frame_info_t* dropped : pushed.dropped) {
            dropped->pts0 = time_ms();
            dropped->loss = kFrameDroppedByClient;
            m_records.close(dropped, false);
        }
        if (pushed.post)
            QMetaObject::invokeMethod(
                &m_pacer, [this] { m_pacer.run(); }, Qt::QueuedConnection);
    }
    // Main thread, the decode thread stopped: what still waits was never shown.
    void dropWaiting() {
        m_pacer.setWindow(nullptr);
        for (_frame_info_t* waiting : m_queue.takeAll()) {
            waiting->loss = kFrameDroppedByClient;
            m_records.close(waiting, false);
        }
    }
    void onVideoFormatChanged(int codec, int width, int height) override {
        std::printf("decoder format: codec %d, %dx%d\n", codec, width, height);
    }

private:
    Records& m_records;
    RenderQueue m_queue;
    RenderPacer m_pacer;  // after the queue it presents
};

}  // namespace

int main(int argc, char** argv) {
    const int64_t programStartMs = time_ms();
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

    // The current display, or a private Xvfb when there is none, and the
    // runtime folder Qt wants.
    test_support::PlayDisplay display;
    std::string displayError;
    if (!display.open("play_window", displayError)) {
        std::printf("FAILED: %s\n", displayError.c_str());
        return 1;
    }
    std::printf("play_window: on %s\n", display.description().c_str());
    const char* pulseServer = std::getenv("PULSE_SERVER");
    const std::string pulseSocket =
        std::string(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "") + "/pulse/native";
    if ((!pulseServer || !*pulseServer) && access(pulseSocket.c_str(), F_OK) != 0)
        std::printf(
            "play_window: no PulseAudio server here; Qt's \"pa_context_connect() failed\" is harmless, this "
            "run "
            "plays no sound\n");
    QApplication app(argc, argv);

    Records records;
    Sink sink(records);
    GameWindow window;
    if (!window.init(&sink, "play_window", "MORVA test pattern", 0)) {
        std::printf("FAILED: the game window did not initialise\n");
        return 1;
    }
    // As the session driver does: the renderer for the stream is made, and
    // its shaders built, before the first picture.
    window.prepareRender(width, height, kFps);
    window.show();
    // Mapped and drawn once before the stream starts, so that the first
    // renderer reset finds the main thread idle.
    for (const int64_t until = time_ms() + 10000; time_ms() < until;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (window.windowHandle() && window.windowHandle()->isExposed()) break;
    }
    QCoreApplication::processEvents();

    testbed::Testbed bed;
    if (!bed.start()) {
        std::printf("FAILED: the relay proxy did not start\n");
        return 1;
    }
    media::RateControlSink rateControlPort;
    rateControlPort.start();

    Decoded decoded(&window, records);
    RateControl rc;
    GameProtocol protocol;
    cg::client::error::ErrorHelper error;
    std::printf(
        "play_window: opening the session; the relay proxy's reply to the transport probe prints one line "
        "per "
        "transport it offers (tcpsupport, udpsupport, multisupport)\n");
    if (!testbed::openVideoSession(bed, protocol, rc, &decoded, rateControlPort.port(), kFps, error)) {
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
    std::printf("play_window: %d s, %d frames of %dx%d H.264 at %d fps through the fake relay proxy\n",
                seconds, frames, width, height, kFps);
    // The stream starts once the main thread runs its loop; the run ends
    // when every frame has a closed record, or at the deadline.
    bool started = false;
    int64_t streamStartMs = 0;
    QTimer::singleShot(0, [&] {
        streamStartMs = time_ms();
        started = streamer.start(config);
        if (!started) app.quit();
    });
    const int64_t deadline = time_ms() + seconds * 1000 + 30000;
    // The longest the window's thread went without running this check
    // (due every 20 ms): how long the window was frozen at worst.
    int64_t lastTickMs = 0;
    int64_t longestGapMs = 0;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const int64_t now = time_ms();
        if (lastTickMs != 0) longestGapMs = std::max(longestGapMs, now - lastTickMs);
        lastTickMs = now;
        if (records.records() < frames && now <= deadline) return;
        // The decode thread may wait on this loop for a renderer reset:
        // none may be asked for once the loop stops.
        window.disconnectResetRender();
        app.quit();
    });
    check.start(20);
    app.exec();
    if (!started || streamer.encodeFailed()) {
        std::printf("FAILED: the test pattern could not be encoded\n");
        return 1;
    }

    const bool complete = records.records() >= frames;
    QString shot;
    if (GLRender* render = window.renderWidget()->render()) {
        const QString dir = QCoreApplication::applicationDirPath() + "/screenshots";
        QDir().mkpath(dir);
        shot = dir + "/play_window.png";
        if (!render->grabFramebuffer().save(shot)) shot.clear();
    }
    window.disconnectResetRender();
    QCoreApplication::processEvents();
    streamer.waitDone(5000);
    protocol.shutdown();
    rc.closeAll();
    decoded.dropWaiting();
    window.uninit();

    std::lock_guard<std::mutex> lock(records.m_mutex);
    std::printf("frames: %d sent, %d records, %d decoded, %d shown in the game window\n", streamer.sent(),
                records.records(), records.m_decoded, records.m_shown);
    std::printf("losses: %d lost before the client, %d dropped by the client, %d decode errors, %d other\n",
                records.m_byLoss[kFrameLostBeforeClient], records.m_byLoss[kFrameDroppedByClient],
                records.m_byLoss[kFrameDecodeError],
                records.m_byLoss[kFrameDecoderFailure4] + records.m_byLoss[kFrameDecoderFailure5]);
    std::printf("IDR requests to the proxy: %zu, answered by the game server: %d\n",
                rateControlPort.requests().size(), streamer.idrsAnswered());
    if (records.m_shown > 0)
        std::printf(
            "first frame: decoded %lld ms, shown %lld ms after the stream started (%.1f s after play_window "
            "started)\n",
            static_cast<long long>(records.m_firstDecodedMs - streamStartMs),
            static_cast<long long>(records.m_firstShownMs - streamStartMs),
            (records.m_firstShownMs - programStartMs) / 1000.0);
    std::printf("window thread: longest pause %lld ms (its timer is due every 20 ms)\n",
                static_cast<long long>(longestGapMs));
    if (!shot.isEmpty()) std::printf("screenshot: %s\n", shot.toLocal8Bit().constData());
    if (!complete || records.records() != streamer.sent()) {
        std::printf(
            "FAILED: the session ended early (%d records for %d frames sent); no stage times printed\n",
            records.records(), streamer.sent());
        return 1;
    }
    if (records.m_shown != frames)
        std::printf(
            "NOT CLEAN: %d of %d frames were not shown; the stage times below cover only the shown ones and "
            "are "
            "not a clean figure\n",
            frames - records.m_shown, frames);
    std::printf("%-30s %8s %8s %8s\n", "stage (ms)", "p50", "p99", "max");
    for (const auto& s : records.m_stages)
        std::printf("%-30s %8lld %8lld %8lld\n", s.first.c_str(),
                    static_cast<long long>(bench_support::percentile(s.second, 0.5)),
                    static_cast<long long>(bench_support::percentile(s.second, 0.99)),
                    static_cast<long long>(bench_support::percentile(s.second, 1.0)));
    std::printf(
        "stamps of each frame record, on the client's ms clock: rts0 the record made as the frame arrived,\n"
        "dts0 and dts1 decoding begun and ended, pts0 the picture shown in the window\n");
    std::printf("summary: sent %d decoded %d shown %d p50 %lld p99 %lld cpu_ms %lld\n", streamer.sent(),
                records.m_decoded, records.m_shown,
                static_cast<long long>(bench_support::percentile(records.m_receiveToShownMs, 0.5)),
                static_cast<long long>(bench_support::percentile(records.m_receiveToShownMs, 0.99)),
                static_cast<long long>(bench_support::processCpuMs()));
    return 0;
}
