#pragma once

// The in-game frame: the frameless, translucent top-level window that lies
// over the game's video inside the game window. It shows everything drawn on
// top of the picture (float button and menu, latency and bit-rate overlay,
// timing row, debug line, bad-network label, idle countdown, loading tip,
// resolution tip, maintenance notices, reconnect notice, user id) and passes
// every input that starts at the window to its IWndMessageDispatchDelegate.
//
// Input from the X server: the frame reads the xcb events Qt hands to
// nativeEvent and never consumes them (Qt goes on handling each one):
//   - key press and release -> onKeyDown / onKeyUp with a NativeKeyMessage
//     (SysKeyDown / SysKeyUp while Alt (Mod1) is held, the X key code and
//     state, autoRepeat for a press of a key that is already down). The X
//     server repeats a held key as a release and a press while the key
//     stays down: such a release is not passed on (the frame asks the
//     server for the key's state), so a held key gives repeated key-downs
//     and one key-up;
//   - focus in (while the cursor is inside the frame) and focus out of the
//     window -> onFocusIn / onFocusOut; focus moves caused by pointer
//     position or keyboard grabs (a popup menu) are not activation changes
//     and are skipped;
//   - pointer motion (core or XInput2) -> onMouseMove in frame pixels.
// Raw mouse motion goes to the delegate only through deliverRawInput, the one
// path to onRawInput, which whoever selects XInput2 raw events feeds.
//
// Timers (idle tick 6000 ms, countdown 1000 ms, resolution tip 10000 ms,
// bad-network label 2000 ms, reconnected notice 2000 ms) and the maintenance
// dispatcher's timers run on the IMaintainClock given at construction, so
// tests can run them on virtual time.
//
// Idle watch: every idle tick adds 6000 ms of idle time; from an hour on a
// 30-second countdown runs (the text shows 30 .. 0) and on its 31st tick the
// delegate gets onUserIdleTimeout, once; recordUserAction removes the
// countdown and starts the idle time again from 0.
//
// Threads: main (GUI) thread only. The clipboard change and the dispatcher's
// signals arrive queued.

#include "gamelink/measure/perf_info.h"
#include "morvacommon/game/native_input.h"
#include "morvacommon/game/wnd_message_dispatch_delegate.h"
#include "player/ui/game/maintain/custom_window_maintain_dispatcher.h"
#include "player/ui/game/maintain/maintain_clock.h"

#include <QCursor>
#include <QMainWindow>
#include <QMovie>
#include <QString>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

class GameFloatButton;
class QClipboard;
class QLabel;
class QPushButton;

class CustomWindow : public QMainWindow {
    Q_OBJECT

public:
    // delegate: receiver of the frame's events (not owned, may be null, never
    // changed). clock: the frame's and the dispatcher's timers
    // (systemMaintainClock() when null); service: the maintenance poller
    // (Singleton<MaintainService> when null). Both must outlive the frame.
    CustomWindow(IWndMessageDispatchDelegate* delegate, QWidget* parent = nullptr,
                 IMaintainClock* clock = nullptr, MaintainService* service = nullptr);
    ~CustomWindow() override;

    static constexpr int kIdleTickMs = 6000;
    static constexpr int64_t kIdleThresholdMs = 3600000;
    static constexpr int kCountdownTickMs = 1000;
    static constexpr int kCountdownSeconds = 30;
    static constexpr int kResolutionTipMs = 10000;
    static constexpr int kNetbadMs = 2000;
    static constexpr int kReconnectedMs = 2000;

    // Float button, idle watch, tips and clipboard watch for gameId. Always
    // true.
    bool init(std::string gameId);
    // Stops every watch and timer that init started.
    void uninit();

    // The overlay, from the session's period record (ms), the bit rate in
    // bit/s and the frame rate; called once a second.
    void updateStats(float bitRate, const _perf_info_t& perf, int frameRate);
    void setDebugText(const QString& text);
    void hideResolutionTip();
    // Any input of the player: ends a running countdown and restarts the
    // idle time.
    void recordUserAction();
    // The reconnect notice: connection lost (state 0) and back (state 1).
    void notifyConnecting();
    void notifyConnected();
    // Always true.
    bool setGameCursorVisible(bool visible);
    void setCursorLocked(bool locked);
    // x, y: fractions of the frame's size; the system cursor is put there,
    // kept one pixel inside the edges.
    void moveCursorTo(float x, float y);
    void setGameCursor(const QCursor& cursor) { m_gameCursor = cursor; }
    QCursor gameCursor() const { return m_gameCursor; }
    // The latency and bit-rate widget; the game window sets its visibility.
    QWidget* status() const { return m_status; }

    // Raw pointer motion of the mouse device: the only call of onRawInput.
    void deliverRawInput(const NativeRawMouse& input);

    // The texts of the full-screen and unlock-cursor key combinations, as
    // the hotkey table names them; kept for the frame, not displayed.
    void setShortcutTexts(const std::string& fullScreen, const std::string& unlockCursor);
    const std::string& fullScreenShortcutText() const { return m_fullScreenShortcutText; }
    const std::string& unlockCursorShortcutText() const { return m_unlockCursorShortcutText; }

signals:
    void showGameSettingDialog();
    void showMouseSensitiveDialog();
    void toClipboardDataChange();
    void unlockMouseCursor();

public slots:
    void onRecordUserNoAction();
    void onExitCountDown();
    void onResolutionTipTimeout();
    void onNetbadTipTimeout();
    void onFeedbackClicked();
    void onFloatButtonExitGameClicked();
    void onMaintain(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline, int64_t globalOnline,
                    MAINTAINSERVICE_GAME_STATUS gameStatus, int64_t gameOffline, int64_t gameOnline);
    void onShowTipImportant(QString text);
    void onHideTipImportant();
    void onShowTipNormal(QString text);
    void onHideTipNormal();
    void ReconnectNotifyhideTimer();
    void onClipboardDataChanged();
    void onCloseGameTips();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void showNoticeTips();
    void showResolutionTip();
    void initMaintainTips();
    void uninitMaintainTips();
    void stopCountdown();
    void showCountdownText(int seconds);
    void showReconnecting();
    void handleXcbEvent(const void* event);
    // One key event of this window: X key code and X state as the server sent them.
    void handleKey(uint32_t keycode, uint32_t state, bool down, bool autoRepeat);
    void focusInFromWindowSystem();

    IWndMessageDispatchDelegate* const m_delegate;  // not owned
    IMaintainClock* const m_clock;                  // not owned
    CustomWindowMaintainDispatcher m_dispatcher;
    std::string m_gameId;
    std::string m_fullScreenShortcutText;
    std::string m_unlockCursorShortcutText;

    // The form; children of the central widget, owned through Qt.
    QWidget* m_customWidget = nullptr;
    QWidget* m_countdownContent = nullptr;
    QLabel* m_descCountdown = nullptr;
    QWidget* m_status = nullptr;
    QLabel* m_statusRtt = nullptr;
    QLabel* m_statusBitrate = nullptr;
    QLabel* m_statusDebug = nullptr;
    QLabel* m_netbad = nullptr;
    QWidget* m_statusDetail = nullptr;
    QLabel* m_statusTotal = nullptr;
    QLabel* m_statusPtsEts = nullptr;
    QLabel* m_statusEtsDts = nullptr;
    QLabel* m_statusDtsSts = nullptr;
    QLabel* m_statusRtsRts0 = nullptr;
    QLabel* m_statusRts0Dts0 = nullptr;
    QLabel* m_statusDts0Dts1 = nullptr;
    QLabel* m_statusDts1Pts0 = nullptr;
    QLabel* m_statusFps = nullptr;
    QWidget* m_reconnectingTip = nullptr;
    QLabel* m_reconnectingText = nullptr;
    QLabel* m_reconnectingBk = nullptr;
    QLabel* m_reconnectingMovieLabel = nullptr;
    QLabel* m_userId = nullptr;

    GameFloatButton* m_floatButton = nullptr;  // child of the frame; made by init
    QWidget* m_importantTip = nullptr;         // children of the frame while the
    QLabel* m_importantTipLabel = nullptr;     // maintenance tips are set up
    QLabel* m_normalTip = nullptr;
    QLabel* m_resolutionTip = nullptr;      // exists only while shown
    QLabel* m_gameTip = nullptr;            // the loading tip and its close button,
    QPushButton* m_gameTipClose = nullptr;  // only while shown

    std::unique_ptr<IMaintainTimer> m_idleTimer;       // made by init
    std::unique_ptr<IMaintainTimer> m_countdownTimer;  // only while a countdown runs
    std::unique_ptr<IMaintainTimer> m_resolutionTipTimer;
    std::unique_ptr<IMaintainTimer> m_netbadTimer;
    std::unique_ptr<IMaintainTimer> m_reconnectHideTimer;

    int64_t m_idleThreshold = kIdleThresholdMs;  // ms
    std::atomic<int64_t> m_idleTime{0};          // ms without input
    int m_countdownSeconds = kCountdownSeconds;
    int m_countdownElapsed = 0;  // ticks of the running countdown
    // The idle exit of the running countdown was reported; the countdown
    // stays up, its timer stopped, until input or the game's end.
    bool m_idleTimeoutSent = false;

    QCursor m_gameCursor{Qt::ArrowCursor};
    QMovie m_reconnectMovie;
    QClipboard* m_clipboard = nullptr;  // not owned
    bool m_maintainTipsUp = false;

    std::bitset<256> m_keysDown;  // X key codes pressed and not yet released
};
