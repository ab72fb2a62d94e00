#pragma once

// Test doubles of GameManager's neighbours: a game window that behaves as
// the real one does at the driver's boundary (a renderer reset that blocks a
// decode thread and is done at once on the main thread, frames reported and
// returned through the sink, a paint signal after each picture shown when
// asked for), a recorder of the UI state's statuses, and a scripted
// session.
//
// Threads: the window's decode-thread operations and the recorders lock;
// everything else runs on the main thread. Waits pump the main thread's
// events until their condition holds or a generous deadline passes.

#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace game_testing {

constexpr int kWaitMs = 30000;

// Runs the main thread's events until cond holds; false after timeoutMs.
inline bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Fails and ends the process when a call does not return in time, so a
// deadlock shows as a failure with its name instead of a hung test.
class Watchdog {
public:
    Watchdog(int timeoutMs, const char* what)
        : m_thread([this, timeoutMs, what] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_done; })) {
                  std::fprintf(stderr, "%s did not return within %d ms\n", what, timeoutMs);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// Loads a settings file made for one test; returns its path (removed by
// the caller), or "" when it could not be written or loaded.
inline std::string loadTestSettings(const std::string& ini) {
    char path[] = "/tmp/game_session_settings_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool written = ::write(fd, ini.data(), ini.size()) == static_cast<ssize_t>(ini.size());
    ::close(fd);
    if (!written || !cg::sys::config::StorageFactory::load(path)) {
        std::remove(path);
        return "";
    }
    return path;
}

class FakeGameWindow : public IGameWindowInterface {
public:
    bool init(IGameMessageDispatchDelegate* s, const QString&, const QString&, int) override {
        if (s == nullptr || failInit) return false;
        sink = s;
        ++inits;
        return true;
    }
    void uninit() override {
        ++uninits;
        sink = nullptr;
    }
    void disconnectResetRender() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        resetConnected = false;
    }
    WId renderWinId() override { return renderId; }
    void toggleShowFullScreen() override {}
    void changeCursorVisibility(bool) override {}
    void changeCursorPos(float, float) override {}
    void handleUserAction() override { ++userActions; }  // controller poll thread
    bool inputBegin() override { return ++inputBegins, true; }
    bool inputEnd() override { return ++inputEnds, true; }
    void renderFrame(frame_info_t* info) override {
        // As the real window: report the timing unless the driver did, then
        // hand the record back.
        if (sink && !(info->flags & kFrameFlagReported)) {
            if (minimized) info->loss = 5;
            sink->SendFrameInfo(info);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++rendered;
        }
        // The paint the real renderer schedules, done on the next turn of
        // the event loop.
        if (paints)
            QMetaObject::invokeMethod(
                this, [this] { paint(); }, Qt::QueuedConnection);
        if (holdRecords)
            held.push_back(info);
        else if (sink)
            sink->NotifyFrameRendered(info);
    }
    void processVideoFrameWithData(frame_info_t* info, uint8_t** planes, int* strides) override {
        bool reset = false;
        const bool onMain = QThread::currentThread() == thread();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++withData;
            if (!onMain) ++withDataOffMain;
            lastHeight = info->height;
            for (int i = 0; i < 3; ++i) lastStrides[i] = strides[i];
            firstLuma.push_back(planes[0][0]);
            if (onFrameWithData) onFrameWithData();
            reset = resetConnected && (resetEveryFrame || resets == 0);
            if (reset && onMain) {
                // On its own thread the window resets at once.
                ++resets;
                reset = false;
            }
        }
        // A renderer reset holds the decode thread until the main thread
        // has served it, as the real window's blocking queued signal does.
        // The call captures nothing and finds the window through an atomic:
        // Qt's queue is invisible to ThreadSanitizer, and a capture would be
        // copied into Qt's call object after anything this code could state.
        if (reset) {
            s_resetting.store(this);
            QMetaObject::invokeMethod(
                this,
                [] {
                    FakeGameWindow* window = s_resetting.load();
                    std::lock_guard<std::mutex> lock(window->m_mutex);
                    ++window->resets;
                },
                Qt::BlockingQueuedConnection);
        }
    }
    void processVideoFrameWithNoData(frame_info_t*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++withoutData;
    }
    void updateStats(_perf_info_t, int, float) override { ++statsTicks; }
    void setTipText(QString) override {}
    void resetWindowLayout() override { ++layoutResets; }
    void unlockCursor() override { ++unlocks; }
    void setShortcutTexts(const std::string&, const std::string&) override {}
    void changeImeInputState(bool) override {}
    void updateImeInputPos(float, float, float) override {}
    void notifyVideoLagging() override {}
    void setCursorImageNew(const void*, int) override {}
    void setCursorImageIndex(uint32_t) override {}
    void setMicrophoneEnabled(bool) override {}
    void notifyConnectState(uint32_t) override {}
    bool isMinimized() override { return minimized; }
    void setHiJackUrl(QString url) override { urls.push_back(url.toStdString()); }
    void prepareRender(int width, int height, int fps) override { prepared.push_back({width, height, fps}); }

    int renderedCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return rendered;
    }
    // The renderer painted what it was given (framePainted), main thread.
    void paint() {
        ++painted;
        emit framePainted();
    }
    int resetCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return resets;
    }

    IGameMessageDispatchDelegate* sink = nullptr;
    WId renderId = 7;
    bool failInit = false;
    bool minimized = false;
    bool holdRecords = false;  // keep rendered records in `held`
    bool paints = true;        // paint after each renderFrame (else only paint() does)
    int painted = 0;
    std::vector<frame_info_t*> held;  // given back by the test
    int inits = 0, uninits = 0, inputBegins = 0, inputEnds = 0, statsTicks = 0;
    int unlocks = 0, layoutResets = 0;
    std::atomic<int> userActions{0};
    std::vector<std::string> urls;
    std::vector<std::array<int, 3>> prepared;  // prepareRender's width, height, fps

    // Decode-thread side, under the mutex.
    std::mutex m_mutex;
    bool resetConnected = true;
    bool resetEveryFrame = false;
    int withData = 0, withoutData = 0, rendered = 0, resets = 0;
    int withDataOffMain = 0;         // pictures handed over on another thread than the window's
    std::vector<uint8_t> firstLuma;  // the first Y byte of each picture handed over
    int lastHeight = 0;
    int lastStrides[3] = {0, 0, 0};
    std::function<void()> onFrameWithData;  // called under the mutex
    // The window whose reset call is being served (one decode thread).
    static inline std::atomic<FakeGameWindow*> s_resetting{nullptr};
};

class StatusRecorder : public IGameStatusNotify {
public:
    struct Status {
        int id;
        cg::client::error::ErrorHelper error;
    };
    void GameStatusCallbackOnMainThread(int status, const cg::client::error::ErrorHelper& error) override {
        statuses.push_back({status, error});
    }
    void MaintainStatusCallbackOnMainThread(MAINTAINSERVICE_GLOBAL_STATUS, int64_t, int64_t,
                                            MAINTAINSERVICE_GAME_STATUS, int64_t, int64_t) override {}
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const auto& s : statuses) out.push_back(s.id);
        return out;
    }
    int count(int id) const {
        int n = 0;
        for (const auto& s : statuses) n += s.id == id ? 1 : 0;
        return n;
    }
    bool waitFor(int id, int n = 1, int timeoutMs = kWaitMs) {
        return pumpUntil([&] { return count(id) >= n; }, timeoutMs);
    }
    std::vector<Status> statuses;
};

// A session that does nothing by itself: the test raises its notices on
// the driver. Records what the driver calls.
class ScriptedProcess : public cg::client::game::IProcess {
public:
    bool open(const char*, const char*, const char*, const char*, const char*, int, const char*,
              const char* option, const char*, int, int, int, int, int, int, int, int, int, int, int,
              cg::client::game::ProcessCallback*, const char*,
              cg::client::error::ErrorHelper* error) override {
        options.push_back(option);
        if (failOpen) {
            if (error) error->set(60003, 0, "invalid arguments");
            return false;
        }
        return true;
    }
    void close() override { ++closes; }
    bool reconn() override { return false; }
    int getState() override { return 14; }
    bool sendClose() override { return ++sendCloses, true; }
    bool sendGameControllerPlugin(int) override { return true; }
    bool sendGameControllerUnplug(int) override { return true; }
    bool sendGameControllerState(int, const XINPUT_GAMEPAD*) override { return true; }
    bool sendKeyboardKey(int, int, int, int, int) override { return true; }
    bool sendClipboardData(const void*, unsigned) override { return true; }
    bool sendMouseKey(int, int, int, int, int, int, int) override { return true; }
    bool sendMouseMove(int, int, int, int, int, int, int) override { return true; }
    bool sendMousePos(int, int, int, int, int) override { return true; }
    bool sendMouseWheel(int, int, int, int, int, int) override { return true; }
    bool sendFocusIn(int) override { return true; }
    bool sendFocusOut(int) override { return true; }
    bool sendImeText(int, const uint32_t*, int) override { return true; }
    bool sendFrameInfo(frame_info_t* info) override {
        reported.push_back(info);
        reportedLoss.push_back(info->loss);
        reportedPts0.push_back(info->pts0);
        return true;
    }
    bool sendGodSwitchGameVideo(uint16_t, uint16_t, uint16_t) override { return true; }
    void onFrameRendered(frame_info_t* info) override {
        returned.push_back(info);
        std::free(info);
    }
    void setNetTestResult(int64_t, int64_t, int64_t) override {}
    void setAdaptiveVideo(bool) override {}
    bool sendMicrophoneEncodeData(const uint8_t*, unsigned) override { return true; }
    const char* getThreadId() override { return "thread"; }
    void getPerfData(_perf_info_t*) override {}
    int getBitrate() override { return 0; }
    int getFps() override { return 0; }
    int getCpuUsage() override { return 0; }
    int getMemoryUsage() override { return 0; }
    int getHandleCount() override { return 0; }
    uint64_t getDroppedFrameCount() override { return 0; }
    int checkAdaptFrameRate(frame_info_t*) override { return 0; }
    int64_t getLastVideoFrameIndex() override { return lastVideoIndex; }
    int getUnsentVideoFrameIndices(int64_t* out, int capacity) override {
        const int n = std::min(capacity, static_cast<int>(unsentVideoFrames.size()));
        std::copy(unsentVideoFrames.begin(), unsentVideoFrames.begin() + n, out);
        return n;
    }
    int getInFlightVideoFrameIndices(int64_t* out, int capacity) override {
        const int n = std::min(capacity, static_cast<int>(inFlightVideoFrames.size()));
        std::copy(inFlightVideoFrames.begin(), inFlightVideoFrames.begin() + n, out);
        return n;
    }
    void continueVideoAfter(int64_t index, const int64_t* unsent, int count) override {
        continuedAfter.push_back(index);
        continuedUnsent.push_back(std::vector<int64_t>(unsent, unsent + count));
    }

    bool failOpen = false;
    int64_t lastVideoIndex = -1;                        // what getLastVideoFrameIndex answers
    std::vector<int64_t> unsentVideoFrames;             // and getUnsentVideoFrameIndices
    std::vector<int64_t> inFlightVideoFrames;           // and getInFlightVideoFrameIndices
    std::vector<int64_t> continuedAfter;                // each continueVideoAfter's index
    std::vector<std::vector<int64_t>> continuedUnsent;  // and its unsent frames
    int closes = 0, sendCloses = 0;
    std::vector<std::string> options;
    std::vector<frame_info_t*> reported, returned;  // pointers, for comparison only
    std::vector<int> reportedLoss;                  // each report's loss code
    std::vector<int64_t> reportedPts0;              // and its present time
};

// A frame record as the session makes them, for a picture of 8 x height.
inline frame_info_t* newFrameRecord(int height = 4) {
    auto* info = static_cast<frame_info_t*>(std::calloc(1, sizeof(frame_info_t)));
    info->width = 8;
    info->height = height;
    return info;
}

// The driver tests' main: a private home and configuration, Qt offscreen,
// the player's settings, then the tests.
inline int runDriverTests(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed, as the player's: the platform's screens stay reachable.
    static int qtArgc = 1;
    static QApplication* app = new QApplication(qtArgc, argv);
    (void)app;
    Settings::instance()->init("MorvaTest", "player");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace game_testing
