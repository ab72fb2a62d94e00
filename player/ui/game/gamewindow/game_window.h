#pragma once

// The top window of a running game. It lays itself out (windowed and centred
// with its title bar, or covering the monitor), takes and releases the
// pointer (confined to the render widget, raw motion on), turns key, mouse,
// wheel and raw-motion events into game input for the session's sink, shows
// the server's cursor images, resets the renderer when the stream's picture
// changes and brings calls from session threads onto the main thread.
//
// Ownership: owns its render widget (with the renderer), the virtual mouse,
// the cursor cache and the microphone thread; the sink is the session's
// (GameManager), set by init and not owned.
//
// Threads: main thread, except processVideoFrameWithData/-WithNoData (the
// main thread, where the driver hands pictures over and a reset is done at
// once, or a decode thread, which a reset blocks until the main thread has
// rebuilt the renderer; the main thread never waits on it),
// setMicrophoneEnabled and isMinimized (any thread), and the re-posting
// operations (any thread: re-posted to the main thread through queued
// signals). framePainted follows each paint of the current renderer.
//
// The in-game frame (CustomWindow) lies over the render widget and takes the
// player's input; the window reads the XInput2 raw motion that inputBegin
// selects and feeds it to the frame's one raw-input path.

#include "gamelink/base/thread_checker.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/game/wnd_message_dispatch_delegate.h"
#include "player/ui/game/audio_input/audio_capture.h"
#include "player/ui/game/render/render_widget.h"
#include "player/ui/game/virtualmouse/virtualmouse.h"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QImage>
#include <QLabel>
#include <QMetaType>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace cg::client {
class QTimer;
class IGameSettingsController;
}  // namespace cg::client
namespace morva::platform::keys {
class KeyTranslator;
}
namespace morva::platform::x11input {
class PointerConfinement;
class RawMotion;
}  // namespace morva::platform::x11input
class AudioHelper;
class CustomWindow;
class GameSettingsDialog;
class GameWindowExitDialog;
class ImeInputCtrl;
class MouseSensitiveDialog;

// The four plane strides of a reset, as one value a queued signal can carry.
struct StrideSet {
    int stride[4] = {0, 0, 0, 0};
};
Q_DECLARE_METATYPE(StrideSet)

class GameWindow : public IGameWindowInterface,
                   public IWndMessageDispatchDelegate,
                   public AudioCaptureWindow,
                   public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    GameWindow();
    ~GameWindow() override;

    // IGameWindowInterface
    bool init(IGameMessageDispatchDelegate* sink, const QString& gameId, const QString& title,
              int unused) override;
    void uninit() override;
    void disconnectResetRender() override;
    WId renderWinId() override;
    void toggleShowFullScreen() override;
    void changeCursorVisibility(bool visible) override;
    void changeCursorPos(float x, float y) override;
    void handleUserAction() override;
    bool inputBegin() override;
    bool inputEnd() override;
    void renderFrame(frame_info_t* info) override;
    void processVideoFrameWithData(frame_info_t* info, uint8_t** planes, int* strides) override;
    void processVideoFrameWithNoData(frame_info_t* info) override;
    void updateStats(_perf_info_t perf, int frameRate, float bitRate) override;
    void setTipText(QString text) override;
    void resetWindowLayout() override;
    void unlockCursor() override;
    void setShortcutTexts(const std::string& fullScreenKey, const std::string& unlockCursorKey) override;
    void changeImeInputState(bool enable) override;
    void updateImeInputPos(float x, float yTop, float yBottom) override;
    void notifyVideoLagging() override;
    void setCursorImageNew(const void* data, int length) override;
    void setCursorImageIndex(uint32_t index) override;
    void setMicrophoneEnabled(bool enable) override;
    void notifyConnectState(uint32_t state) override;
    bool isMinimized() override;
    void setHiJackUrl(QString url) override;
    // Makes the renderer for that stream now (its pictures' strides are
    // their widths, as the driver's render queue packs them); its shaders
    // are built once the window is shown.
    void prepareRender(int width, int height, int fps) override;

    // IWndMessageDispatchDelegate
    void onFocusIn() override;
    void onFocusOut() override;
    void onKeyPressEvent(QKeyEvent* event) override;
    void onKeyReleaseEvent(QKeyEvent* event) override;
    void onMousePressEvent(QMouseEvent* event) override;
    void onMouseReleaseEvent(QMouseEvent* event) override;
    void onWheelEvent(QWheelEvent* event) override;
    void onRawInput(const NativeRawMouse* input) override;
    void onMouseMoveEvent(QMouseEvent* event) override;
    void onMouseMove(int x, int y) override;
    void onMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                          int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus, int64_t gameOffline,
                          int64_t gameOnline) override;
    void onRequestExit() override;
    void onUserIdleTimeout() override;
    void onSetAdaptiveVideo(bool on) override;
    void onKeyDown(const NativeKeyMessage* message) override;
    void onKeyUp(const NativeKeyMessage* message) override;

    // AudioCaptureWindow: the microphone thread's packets, to the sink.
    bool sendMicrophoneData(const void* data, int length) override;

    // QAbstractNativeEventFilter: XInput2 raw motion while input is on.
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

    // Read by tests and the session tool.
    RenderWidget* renderWidget() const { return m_renderWidget; }
    VirtualMouse* virtualMouse() const { return m_virtualMouse.get(); }
    bool cursorLocked() const { return m_cursorLocked; }
    QWidget* titleBar() const { return m_title; }
    // The cursor last shown for the game (null shape before any image).
    const QCursor& gameCursor() const { return m_gameCursor; }
    // Made by init; null before.
    MouseSensitiveDialog* sensitivityDialog() const { return m_sensitivityDialog; }
    CustomWindow* customWindow() const { return m_customWindow; }
    // Made by the first settings request; null before.
    GameSettingsDialog* settingsDialog() const { return m_settingsDialog; }
    // Made by the first exit request; null before.
    GameWindowExitDialog* exitDialog() const { return m_exitDialog; }
    // The auto-test grabs kept so far, scaled down (see onAutoTestTimeOut).
    const std::deque<QImage>& testImages() const { return m_testImages; }
    bool testFinished() const { return m_testFinished; }

    // Only absolute http and https addresses with a host are opened.
    static bool isOpenableUrl(const QString& url);

    // Most auto-test grabs kept, and the width they are scaled down to.
    static constexpr int kMaxTestImages = 60;
    // Between two auto-test checks in a run driven by the test agent.
    static constexpr int kAutoTestIntervalMs = 1000;
    static constexpr int kTestImageWidth = 320;

signals:
    void toChangeCursorVisibility(bool visible);
    void toChangeCursorPos(float x, float y);
    void tohandleUserAcitionOnMainThread();
    void toResetRender(int on, int vsync, int width, int height, StrideSet stride);
    void toToggleShowFullScreen(bool full);
    void toChangeImeInputState(bool enable);
    void toUpdateImeInputPos(float x, float yTop, float yBottom);
    void toSetCursorImage(void* cursorImage, int length);
    void toSetCursorImageIndex(uint32_t index);
    void toNotifyConnectState(uint32_t state);
    void toExitDlg();
    void toClipboardDataChange();
    void toSetHiJackUrl(QString url);
    // A URL that was handed to the desktop's URL handler (after the check).
    void urlOpened(QString url);

public slots:
    void onUnlockCursor();
    void onChangeCursorVisibility(bool visible);
    void onChangeCursorPos(float x, float y);
    void OnHandleUserAcitionOnMainThread();
    void onResetRender(int on, int vsync, int width, int height, StrideSet stride);
    void OnToggleShowFullScreen(bool full);
    void onAutoTestTimeOut();
    void onChangeImeInputState(bool enable);
    void onUpdateImeInputPos(float x, float yTop, float yBottom);
    void onCommitText(QString text);
    void onShowGameSettingDialog();
    void onShowMouseSensitiveDialog();
    // Takes ownership of `cursorImage` (allocated with new[]).
    void onSetCursorImage(void* cursorImage, int length);
    void onSetCursorImageIndex(uint32_t index);
    void onNotifyConnectState(uint32_t state);
    void onExitDlg();
    void onClipboardDataChange();
    void onSetHiJackUrl(QString url);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

protected slots:
    void onCloseClicked() override;

private:
    struct Rect {
        int left = 0, top = 0, right = 1919, bottom = 1079;
    };
    struct CachedCursor {
        std::unique_ptr<uint8_t[]> bytes;
        QCursor cursor;
    };

    bool onUiThread() const { return QThread::currentThread() == m_uiThread; }
    void buildForm();
    void updateLayoutMetrics();
    void layoutWindow(bool showTitle, bool reclip, int width, int height);
    void coverMonitor();
    void lockCursor();
    void releaseCursor();
    void clipCursor();
    void placeImeBox();
    void showGameCursor(const QCursor& cursor);
    int keyLocationOnPress(int key, int xLocation);
    int keyLocationOnRelease(int key, int xLocation);
    morva::platform::keys::KeyTranslator* keys();

    QWidget* m_game = nullptr;
    QWidget* m_title = nullptr;
    QLabel* m_titleName = nullptr;
    QPushButton* m_titleMin = nullptr;
    QPushButton* m_titleClose = nullptr;
    RenderWidget* m_renderWidget = nullptr;

    IGameMessageDispatchDelegate* m_sink = nullptr;
    bool m_firstShow = true;
    QThread* m_uiThread;
    // The same thread, for GAMELINK_DCHECK_RUN_ON at the methods that never
    // re-post themselves.
    cg::client::ThreadChecker m_mainThread;
    uint8_t m_keyDown[255] = {};
    // Once, when the comparisons end: the result picture and GameEnded.
    void reportAutoTestEnd();
    int m_autoTestCount = 0;
    // Made on the first frame of a run driven by the test agent with a
    // duration; child of this window.
    QTimer* m_autoTestTimer = nullptr;
    bool m_autoTestReported = false;
    std::deque<QImage> m_testImages;
    std::deque<double> m_testScores;
    bool m_testFinished = false;
    bool m_cursorLocked = false;
    std::unique_ptr<VirtualMouse> m_virtualMouse;
    std::unordered_map<uint32_t, CachedCursor> m_cursorCache;
    QCursor m_gameCursor{Qt::ArrowCursor};
    CustomWindow* m_customWindow = nullptr;        // owned
    GameWindowExitDialog* m_exitDialog = nullptr;  // child of this window
    ImeInputCtrl* m_imeInput = nullptr;
    MouseSensitiveDialog* m_sensitivityDialog = nullptr;  // child of this window
    GameSettingsDialog* m_settingsDialog = nullptr;       // child of this window
    float m_imeX = 0, m_imeYTop = 0, m_imeYBottom = 0;
    std::shared_ptr<cg::client::IGameSettingsController> m_settings;
    Rect m_monitorRect;
    int m_gameWidth = 1028, m_gameHeight = 616;
    int m_monitorWidth = 1920, m_monitorHeight = 1080;
    std::atomic<bool> m_minimized{false};
    AudioHelper* m_micThread = nullptr;  // child QObject of this window

    QMetaObject::Connection m_resetConnection;
    // Names the blocking reset hand-off for ThreadSanitizer: the decode
    // thread's arguments (on its own stack) go to onResetRender and the new
    // render record comes back (brisel-sdk/common/tsan_annotations.h).
    // Never read or written.
    char m_resetHandOff = 0;
    // Resets posted from the decode thread and not yet run (ThreadSanitizer
    // builds only count them).
    std::atomic<int> m_resetCallsPending{0};
    std::unique_ptr<morva::platform::keys::KeyTranslator> m_keys;
    std::unique_ptr<morva::platform::x11input::PointerConfinement> m_confinement;
    std::unique_ptr<morva::platform::x11input::RawMotion> m_rawMotion;
    bool m_rawMotionOn = false;
};
