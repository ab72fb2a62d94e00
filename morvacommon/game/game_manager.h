#pragma once

// GameManager runs one cloud-game session for the player: it owns the
// client core's session (IProcess), opens it with the user's, machine's and
// schedule's parameters, turns the session's notices into work on the main
// thread, reports the course of the game to the UI state (IGameStatusNotify)
// with a status id, reconnects a broken session up to three times in a row,
// plays the session's audio streams and feeds the game window with frames,
// cursor, IME changes and a periodic refresh of the session's figures.
//
// The input side (keys, mouse, clipboard, controllers, microphone, in-game
// hotkeys) is implemented in game_manager_input.cpp on the fields below.
//
// Threads:
// - Main thread: the public operations, every slot, openGameProcess and the
//   closing of sessions.
// - Session threads: the ProcessCallback notices (video from the decode
//   thread of its stream). They touch only processLock (shared), audioLock,
//   canReconnect, reconnectCount and firstDisconnectError (written only by
//   the connect and disconnect notices, which the session delivers one at a
//   time), xinputSetState, dumpNextFrame, the frame ledger, the render
//   queue and window operations that re-post themselves to the main
//   thread.
// - Controller poll thread: the GameControllerManagerListener notices.
//
// processLock: every call into `process` holds it shared for the length of
// the call. It is held exclusively only on the main thread, for the whole
// of openGameProcess and for the moment of clearing the pointer; a session
// is closed and destroyed after its pointer was cleared and the lock
// released, so no thread calls a destroyed session and no session thread
// calling back during close waits on the lock. Window calls that may block
// on the main thread (a renderer reset) are never made under processLock.
//
// Frame records: every record the session hands over is entered in the
// frame ledger with the generation of the session that made it. It goes back
// to that session (returnFrame) only while that session is still the
// current one or is being closed; a record of a session that was closed
// (after a reconnection or stopGame) is freed instead, and records still
// outstanding when the driver is destroyed are freed then. None reaches
// another session. Each record's timing reaches its session once: shown (the
// window reports it), drawn by nobody (the driver reports it), or dropped by
// the client (reported as such by the driver): the oldest waiting picture
// when more than RenderQueue::kMaxWaitingPictures wait, a picture that could
// not be copied, and every record still waiting for the main thread when its
// session closes.
//
// Presentation: the decode thread copies each picture (loss 0, planes
// present) into a picture buffer of the render queue (RenderQueue) and
// queues its record there; a record without a picture is queued in its
// place after the driver reported it (a hardware-path frame resets the
// renderer first, on the decode thread). One queued call brings the main
// thread to the queue, where RenderPacer presents one picture per paint of
// the window: the oldest waiting picture goes to the window
// (processVideoFrameWithData, on the main thread), then renderFrame shows
// it and reports it; the next waits for the window's framePainted, or
// RenderPacer::kPaintWaitMs when the window paints nothing. Records without
// a picture are passed on at once, in order. A burst is shown frame by
// frame; a slow main thread loses the oldest pictures, never the newest,
// and a shown picture waited at most kMaxWaitingPictures paints.

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gamelink/debug/frame_info.h"
#include "gamelink/game/controller/game_controller_manager.h"
#include "gamelink/game/error_helper.h"
#include "gamelink/game/process.h"
#include "gamelink/base/thread_checker.h"
#include "morvacommon/game/game_audio_output.h"
#include "morvacommon/game/game_message_dispatch_delegate.h"
#include "morvacommon/game/game_shortcuts_interface.h"
#include "morvacommon/game/render_pacer.h"
#include "morvacommon/game/render_queue.h"
#include "morvacommon/game/shortcut_manager.h"
#include "outside/corekit/crit_sec_lock.h"

class IGameStatusNotify;
class IGameWindowInterface;
class QClipboard;
class QTimer;

Q_DECLARE_METATYPE(cg::client::error::ErrorHelper)
Q_DECLARE_METATYPE(frame_info_t*)

// The two motor speeds handed to the controller vibration entry point.
struct XINPUT_VIBRATION {
    uint16_t wLeftMotorSpeed;
    uint16_t wRightMotorSpeed;
};
// The vibration entry point of the loaded controller module: (index, speeds)
// -> result (ignored).
using XInputSetStateFn = uint32_t (*)(uint32_t index, XINPUT_VIBRATION* vibration);

// Game status ids passed to IGameStatusNotify::GameStatusCallbackOnMainThread.
enum GameStatusId {
    kGameStatusUserClose = 1,
    kGameStatusFirstFrame = 2,
    kGameStatusConnectFailed = 3,
    kGameStatusReconnecting = 4,
    kGameStatusDisconnected = 5,
    kGameStatusAuthFailed = 6,
    kGameStatusEncryptFailed = 7,
    kGameStatusBeginFailed = 8,
    kGameStatusEndWithError = 9,
    kGameStatusDocUploaded = 10,
    kGameStatusUserIdle = 11,
    kGameStatusCgsCriticalExit = 12,
};

class GameManager : public QObject,
                    public cg::client::game::ProcessCallback,
                    public cg::client::device::GameControllerManagerListener,
                    public IGameMessageDispatchDelegate,
                    public IGameShortcutsInterface {
    Q_OBJECT
public:
    // One entry of the key table, per virtual-key code 0 to 255.
    struct KeyState {
        int key = 0;
        int location = 0;   // 0 standard, 1 left, 2 right, 3 numeric keypad
        int action = 0;     // 1 down, anything else up
        int modifiers = 0;  // lock-key bits
        bool valid = false;
    };

    // The window is not owned and must outlive stopGame.
    explicit GameManager(IGameWindowInterface* window);
    // Does not stop the session: stopGame comes first. Frees frame records
    // the window never returned.
    ~GameManager() override;

    GameManager(const GameManager&) = delete;
    GameManager& operator=(const GameManager&) = delete;
    // Test seam: the input tests put a fake session and the first-frame flag
    // in place.
    friend class GameManagerInputTest;

    // Main thread, before startGame: the signed-in user's session key, which
    // the game session signs in with. Never logged.
    void setSessionKey(std::string key) { sessionKey = std::move(key); }
    // Main thread. True when the window and the session are set up; else
    // false with *error filled. statusNotify is not owned. netDownload and
    // netUpload are the network test's bit/s, netLatency its ms.
    bool startGame(QString gameId, QString gameName, int windowParam, QString threadId, QString proxyIp,
                   int proxyPort, QString cgsIp, QString optionQuery, int64_t netDownload, int64_t netUpload,
                   int64_t netLatency, QString commandLine, IGameStatusNotify* statusNotify,
                   cg::client::error::ErrorHelper* error);
    // Main thread. Ends the session and releases what startGame set up;
    // harmless without a successful startGame, or twice.
    void stopGame();
    bool showGameWindow();
    // 0 reconnecting, 1 connected again.
    void notifyConnectState(int state);

    // Period of the figures refresh in milliseconds (1000 by default); takes
    // effect on a running timer too. Main thread.
    void setInfoPeriod(int periodMs);
    // The longest wait for the window's paint of a presented picture before
    // the next is presented, ms (RenderPacer::kPaintWaitMs by default).
    // Main thread.
    void setPaintWaitMs(int waitMs) { renderPacer.setPaintWaitMs(waitMs); }

    // ProcessCallback, session threads.
    void onProcessState(int state) override;
    void onProcessConnect(int module, int code, int subCode, const char* msg) override;
    void onProcessDisconnect(int module, int code, int subCode, const char* msg) override;
    void onProcessRecv(const unsigned char* data, unsigned length) override;
    void onProcessAuth(int module, int code, int subCode, const char* msg) override;
    void onProcessBegin(int module, int code, int subCode, const char* msg) override;
    void onProcessEnd(int module, int code, int subCode, const char* msg) override;
    void onProcessDocDownload(int module, int code, int subCode, const char* msg) override;
    void onProcessDocUpload(int module, int code, int subCode, const char* msg) override;
    void onProcessAudioStreamIn(int streamId, int codec, int value2, int channels, int value3, int value0,
                                int sampleRate, int bitRate) override;
    void onProcessAudioStreamOut(int streamId) override;
    void onProcessAudioData(int streamId, int audioFlag, int value2, int channels, int value3, int value0,
                            int sampleRate, int bitRate, const void** data, int* length) override;
    void onProcessVideoFrame(frame_info_t* info, uint8_t** planes, int* strides) override;
    void onProcessCursorVisibility(bool visible) override;
    void onProcessCursorPos(float x, float y) override;
    void onProcessGameControllerVibration(int index, const uint16_t* motorSpeeds) override;
    void onProcessCgsInfo(int mainCode, int subCode) override;
    void onProcessEncrypt(int module, int code, int subCode, const char* msg) override;
    void onProcessHardwareInfo(int kind, const void* data, int length) override;
    void onProcessImeEnableStat(bool enabled) override;
    void onProcessImeCompositionPos(float x, float y, float height) override;
    void onProcessVideoLagging() override;
    void onProcessCursorImageNew(const void* data, int length) override;
    void onProcessCursorImageIndex(int index) override;
    void onProcessHiJackUrl(const void* data, int length) override;
    void onProcessMicrophoneState(bool on) override;

    // GameControllerManagerListener, controller poll thread
    // (game_manager_input.cpp).
    void onGameControllerPlugin(int index) override;
    void onGameControllerUnplug(int index) override;
    void onGameControllerState(int index, const cg::client::device::state* s) override;

    // IGameMessageDispatchDelegate (game_manager_input.cpp).
    void SendFocusIn() override;
    void SendFocusOut() override;
    void SendKeyboardKey(int key, int location, int action, int modifiers) override;
    void SendClipboardData() override;
    void SendMouseKey(int button, int action, int x, int y, int width, int height) override;
    void SendMouseWheel(int delta, int x, int y, int width, int height) override;
    void SendMouseMove(int dx, int dy, int x, int y, int width, int height) override;
    // Reports the record's timing through reportFrame.
    bool SendFrameInfo(frame_info_t* info) override;
    void sendImeText(const QString& text) override;
    bool sendGodSwitchGameVideo(int width, int height, int fps) override;
    void SetAdaptiveVideo(bool on) override;
    void SendMicrophoneData(const void* data, int length) override;
    // Hands the record back through returnFrame.
    void NotifyFrameRendered(frame_info_t* info) override;
    void NotifyUserCloseWindow() override;
    void NotifyUserIdle() override;
    void NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                              int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                              int64_t gameOffline, int64_t gameOnline) override;

    // IGameShortcutsInterface, main thread (game_manager_input.cpp).
    void onResetWindowLayout() override;
    void onUnlockCursor() override;
    void onToggleDebugSend() override;
    void onMarkFlag() override;

    // The frame ledger, any thread. returnFrame gives a record back to the
    // session that made it while that session is current, else frees it;
    // null is ignored. reportFrame sends the record's timing to its own
    // session; false when that session is gone or the record is not one of
    // the current session's.
    void returnFrame(frame_info_t* info);
    bool reportFrame(frame_info_t* info);

signals:
    void toNotifyGameStatusOnMainThread(int notify_id, cg::client::error::ErrorHelper error_helper);
    void toReconnect();
    void toBeginGame();
    void toEndGame(QString err);
    // The render queue has records and no call was pending.
    void toRenderVideoFrames();
    void toChangeCursor(bool visible);

protected slots:
    void onNotifyGameStatusOnMainThread(int notify_id, cg::client::error::ErrorHelper error_helper);
    void onReconnect();
    void onBeginGame();
    void onEndGame(QString err);
    // The queue's post: the pacer presents what waits (onRenderVideoFrame).
    void onRenderVideoFrames();
    void onChangeCursor(bool visible);
    void onHandleFirstFrame();
    void onRefreshInfo();
    void onDebugPortConnected();
    void onDebugReceived(const uint8_t* data, int len);
    void onDebugPortDisconnected();

private:
    bool initGameWindow();
    // Main thread, holding processLock exclusively throughout.
    bool openGameProcess(cg::client::error::ErrorHelper* error, bool reconnect);
    // Main thread: clears `process` under the exclusive lock (keeping it as
    // the closing session), lets hand-offs of decode threads that are under
    // way finish (serving a pending renderer reset), gives every record
    // still waiting in the render queue back to it as dropped, then
    // sendClose, close and destroy.
    void closeProcess();
    // Main thread (game_manager_input.cpp).
    void initGameController();
    // In a run driven by the test agent: its virtual keyboard and mouse feed
    // the Send* operations below, and its controllers join the controller
    // manager's sources. Main thread; once per driver.
    void connectTestDevices();
    // Tells the test agent whether the game began (main thread; nothing
    // without an agent).
    void reportTestBegin(bool success, const std::string& error);
    void postStatus(int id, const cg::client::error::ErrorHelper& record);
    void reportGameOut(int subCode);
    void reportVideoConfig();
    void closeAudioPlayers();
    void joinAudioClosers();
    void freeOutstandingFrames();
    // Main thread, the pacer's presentation of one record taken from the
    // render queue: its picture (null for none, valid during the call) to
    // the window, the first frame of a connection, then the window's
    // renderFrame. A record of a closed session is freed instead. True when
    // the window got a picture to paint.
    bool onRenderVideoFrame(frame_info_t* info, const RenderQueue::Picture* picture);
    // Under processLock (shared or exclusive): the session of that
    // generation, current or being closed; null when it is gone.
    cg::client::game::IProcess* sessionOf(uint64_t generation) const;
    // Removes the record from the ledger; false when it was not there (some
    // other thread took it first, and only that thread may close it).
    bool takeFromLedger(frame_info_t* info, uint64_t& generation);
    // A record that will never be shown, out of the ledger (or never in
    // it): its timing is reported as dropped by the client unless it was
    // reported already, and it goes back to the session of `generation`;
    // freed when that session is gone. Takes processLock shared.
    void closeDropped(frame_info_t* info, uint64_t generation);
    // The decode thread's hand-off ends (see windowCallsInFlight).
    void finishWindowCall();
    // Under processLock (shared or exclusive): the generation of `process`,
    // 0 without a session.
    uint64_t currentGeneration() const;

    // The injected pointer, as fractions of the picture (test agent).
    float testPointerX = 0.5f;
    float testPointerY = 0.5f;
    bool testDevicesConnected = false;

    IGameWindowInterface* gameWindow = nullptr;  // not owned
    int renderWindowId = 0;
    IGameStatusNotify* statusNotify = nullptr;  // not owned
    std::string sessionKey;                     // never logged
    QString gameId;
    QString gameName;
    int windowParam = 0;
    QString threadId;
    QString proxyIp;
    int proxyPort = 0;
    QString cgsIp;
    QString optionQuery;
    int64_t netDownload = 0;  // bit/s (the network test's figures)
    int64_t netUpload = 0;    // bit/s
    int64_t netLatency = 0;   // ms
    std::string commandLine;  // UTF-8
    int width = 0;
    int height = 0;
    int fps = 0;
    int rateMode = 0;
    int crf = 0;
    int bitrate = 0;
    std::atomic<bool> canReconnect{false};  // set once state 8 was reached, never cleared
    int reconnectCount = 0;                 // attempts in the current series
    struct DisconnectError {
        int module = 0;
        int code = 0;
        int subCode = 0;
        std::string msg;
    } firstDisconnectError;

    cg::client::game::IProcess* process = nullptr;  // owned; ProcessFactory
    mutable std::shared_mutex processLock;
    uint64_t processGeneration = 0;  // of `process`; under processLock
    uint64_t lastGeneration = 0;     // main thread
    // The video frame index the last closed session reached and the frames
    // whose records it could not send: a reconnection's session goes on from
    // them, so the frames sent while no connection was up, and those, are
    // recorded as lost. Main thread.
    int64_t lastVideoFrameIndex = -1;
    std::vector<int64_t> unsentVideoFrames;
    // Of the last session closed: the frames whose records went out shortly
    // before its connection closed (IProcess::getInFlightVideoFrameIndices).
    std::vector<int64_t> inFlightVideoFrames;

    int64_t gameBeginTime = 0;  // ms of time_ms(); 0 until the first authorisation notice
    std::atomic<bool> firstFrameShown{false};

    corekit::CCGAutoCriticalSection audioLock;
    std::map<int, std::unique_ptr<IGameAudioOutput>> audioPlayers;  // stream id -> output; under audioLock

    cg::client::device::IGameControllerManager* controllerManager = nullptr;  // process-wide, not owned
    std::array<std::atomic<bool>, 4> controllerPlugged{};
    void* xinputModule = nullptr;  // handle of the loaded controller module
    std::atomic<XInputSetStateFn> xinputSetState{nullptr};

    QTimer* infoTimer = nullptr;  // owned; null until the first frame
    int infoPeriodMs = 1000;
    std::atomic<bool> dumpNextFrame{false};
    ShortcutManager shortcuts;
    std::array<KeyState, 256> keyStates{};
    QClipboard* clipboard = nullptr;  // the application's, looked up once

    // The frame ledger: records handed over by the session and not yet
    // given back, with their session's generation.
    std::mutex framesLock;
    std::unordered_map<frame_info_t*, uint64_t> framesOut;

    // The records waiting for the main thread's render call (each also in
    // the ledger), with their pictures, and what presents them (main
    // thread; paced by gameWindow's paints while a window is set).
    RenderQueue renderQueue;
    RenderPacer renderPacer;

    // While closeProcess closes a session: that session and its
    // generation, so that records of frames still under way reach it;
    // under processLock, null otherwise.
    cg::client::game::IProcess* closingProcess = nullptr;
    uint64_t closingGeneration = 0;

    // Decode-thread hand-offs under way, from the window call to the
    // record's place in the render queue (counted so that closing a session
    // can let them finish first and then take back what waits); guarded by
    // windowCallsLock.
    std::mutex windowCallsLock;
    std::condition_variable windowCallsDone;
    int windowCallsInFlight = 0;

    // Audio closes the session asked for, each on a worker joined by
    // stopGame and the destructor.
    std::mutex audioClosersLock;
    std::vector<std::thread> audioClosers;

    // The main thread: the constructing one, which owns the window's and the
    // timers' Qt objects. GAMELINK_DCHECK_RUN_ON at the main-thread methods.
    cg::client::ThreadChecker mainThread;
};
