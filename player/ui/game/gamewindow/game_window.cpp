/*
 * Runs the window of a streamed game: it shows decoded frames, passes input to m_sink and applies
 * what the stream asks of cursor, IME box and layout. Many calls that arrive on another thread are
 * emitted as queued signals and finish in a slot on the GUI thread; a renderer reset uses a
 * blocking signal, so the decode thread goes on with the new renderer in place. The constructor
 * builds the widgets, init supplies the sink and the settings, and uninit stops the microphone
 * thread. Mouse buttons, wheel, raw motion and native keys are sent only while m_cursorLocked is
 * set, which lockCursor and releaseCursor switch along with the focus messages.
 */
#include "player/ui/game/gamewindow/game_window.h"

#include "brisel-sdk/common/tsan_annotations.h"
#include "gamelink/base/file.h"
#include "gamelink/base/time.h"
#include "gamelink/gamesettings/game_settings_controller.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/autotest/result_gif.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/game/render_queue.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/ime_input_ctrl.h"
#include "outside/corekit/monitor_rect.h"
#include "outside/morvaui/game_settings_dialog.h"
#include "outside/morvaui/mouse_sensitive_dialog.h"
#include "platform/keys/virtual_keys.h"
#include "platform/x11input/pointer_confinement.h"
#include "platform/x11input/raw_motion.h"
#include "player/ui/game/audio_input/audio_helper.h"
#include "player/ui/game/exit_dialog/game_window_exit_dialog.h"
#include "player/ui/game/render/custom_window.h"
#include "player/ui/game/gamewindow/cursor_image.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QPixmap>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <QX11Info>

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Added to the game's height when the title is shown: a 1280 x 720 game gets a window of 1280 x
// 756.
constexpr int kTitleHeight = 36;

// Counted across windows: the wheel events since the last user action and
// the cursor pictures saved (main thread only).
int g_wheelCount = 0;
// Becomes part of the saved file's name, so two pictures with the same cursor index get separate
// files within one run.
int g_savedCursorCount = 0;

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Gives the button numbers that SendMouseKey takes; a button outside the list becomes 0.
int mouseButton(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 2;
        case Qt::MiddleButton:
            return 3;
        case Qt::XButton1:
            return 4;
        case Qt::XButton2:
            return 5;
        default:
            return 0;
    }
}

// Expects 16, 17 or 18: whatever is not 16 or 17 is named VK_MENU, so both callers check the range
// first.
const char* sideKeyName(int key) { return key == 16 ? "VK_SHIFT" : (key == 17 ? "VK_CONTROL" : "VK_MENU"); }

}  // namespace

// buildForm has to come first, because the connections and the size calculation below use the
// widgets it creates.
GameWindow::GameWindow() : IGameWindowInterface(nullptr), m_uiThread(QThread::currentThread()) {
    // A queued or blocking connection stores its arguments by registered type name; without this
    // Qt could not carry a StrideSet to the slot and would drop the call with a warning.
    qRegisterMetaType<StrideSet>("StrideSet");
    setFocusPolicy(Qt::StrongFocus);
    buildForm();
    connect(m_renderWidget, &RenderWidget::framePainted, this, &IGameWindowInterface::framePainted);

#if defined(BRISEL_TSAN_ENABLED)
    // Connected first, so it runs on the emitting thread once the signal
    // has laid out its arguments and before the blocking call is posted.
    connect(
        this, &GameWindow::toResetRender, this,
        [this](int, int, int, int, StrideSet) {
            // Counted up before the call is posted, so event() sees a pending reset by the time
            // the posted call reaches it.
            m_resetCallsPending.fetch_add(1);
            BRISEL_TSAN_RELEASE(&m_resetHandOff);
        },
        Qt::DirectConnection);
    m_resetConnection = connect(
        this, &GameWindow::toResetRender, this,
        [this](int on, int vsync, int width, int height, StrideSet stride) {
            // Counted down as the reset begins, which pairs with the increment on the emitting
            // thread.
            m_resetCallsPending.fetch_sub(1);
            onResetRender(on, vsync, width, height, stride);
        },
        Qt::BlockingQueuedConnection);
#else
    // The handle is kept so that disconnectResetRender can cut this one link. Emitting from the
    // GUI thread would make the thread wait for itself, which is why both frame functions test
    // onUiThread() and call the slot directly there.
    m_resetConnection = connect(this, &GameWindow::toResetRender, this, &GameWindow::onResetRender,
                                Qt::BlockingQueuedConnection);
#endif
    // Queued links run their slot from the GUI thread's event loop, in the order one thread
    // emitted them. The emitting thread does not wait, so arguments have to travel by value or as
    // memory handed over to the slot.
    connect(this, &GameWindow::toChangeCursorVisibility, this, &GameWindow::onChangeCursorVisibility,
            Qt::QueuedConnection);
    connect(this, &GameWindow::toChangeCursorPos, this, &GameWindow::onChangeCursorPos, Qt::QueuedConnection);
    connect(this, &GameWindow::tohandleUserAcitionOnMainThread, this,
            &GameWindow::OnHandleUserAcitionOnMainThread, Qt::QueuedConnection);
    connect(this, &GameWindow::toToggleShowFullScreen, this, &GameWindow::OnToggleShowFullScreen,
            Qt::QueuedConnection);
    connect(this, &GameWindow::toChangeImeInputState, this, &GameWindow::onChangeImeInputState,
            Qt::QueuedConnection);
    connect(this, &GameWindow::toUpdateImeInputPos, this, &GameWindow::onUpdateImeInputPos,
            Qt::QueuedConnection);
    connect(this, &GameWindow::toSetCursorImage, this, &GameWindow::onSetCursorImage, Qt::QueuedConnection);
    connect(this, &GameWindow::toSetCursorImageIndex, this, &GameWindow::onSetCursorImageIndex,
            Qt::QueuedConnection);
    connect(this, &GameWindow::toNotifyConnectState, this, &GameWindow::onNotifyConnectState,
            Qt::QueuedConnection);
    // Queued even when emitted on the GUI thread, so closeEvent has returned before the dialog
    // starts its own event loop.
    connect(this, &GameWindow::toExitDlg, this, &GameWindow::onExitDlg, Qt::QueuedConnection);
    connect(this, &GameWindow::toSetHiJackUrl, this, &GameWindow::onSetHiJackUrl, Qt::QueuedConnection);

    // A first estimate, the window less its title bar and margins; init replaces it with the size
    // of the render widget.
    const int vmWidth = width() - 2 * m_title->x();
    const int vmHeight = height() - 2 * m_title->y() - m_title->height();
    // The nothrow form yields null where plain new would throw, so the window still opens without
    // a virtual mouse and the methods that use it test the pointer.
    m_virtualMouse.reset(new (std::nothrow) VirtualMouse(vmWidth, vmHeight));
    if (!m_virtualMouse)
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::GameWindow", "[gamerunning]no enough memory");

    m_customWindow = new CustomWindow(this);
    m_renderWidget->setCustomWindow(m_customWindow);

    m_imeInput = new ImeInputCtrl(m_customWindow);
    m_imeInput->hide();
    connect(m_imeInput, &ImeInputCtrl::commitText, this, &GameWindow::onCommitText);

    // On another platform both pointers stay null: confinement is then skipped and inputBegin
    // reports failure.
    if (QX11Info::isPlatformX11()) {
        m_confinement =
            std::make_unique<morva::platform::x11input::PointerConfinement>(QX11Info::connection());
        m_rawMotion = std::make_unique<morva::platform::x11input::RawMotion>(QX11Info::connection());
    }
}

GameWindow::~GameWindow() {
    // Done while the members are still alive, since inputEnd goes through the confinement, the
    // overlay and the raw motion object.
    if (m_rawMotionOn) inputEnd();
    // The application keeps a plain pointer to its filters, so a window left registered would be
    // called after its destruction.
    QCoreApplication::instance()->removeNativeEventFilter(this);
    disconnect(this, nullptr, this, nullptr);
    if (m_micThread) {
        // Qt aborts the program when a QThread object is destroyed while its thread runs, so
        // finish comes before delete. After uninit the pointer is null and this block is skipped.
        m_micThread->finish();
        delete m_micThread;
        m_micThread = nullptr;
    }
    m_cursorCache.clear();
    // The render widget is a Qt child and outlives this destructor body, so it has to drop its
    // pointer before the overlay is deleted.
    m_renderWidget->setCustomWindow(nullptr);
    // The IME box was constructed on m_customWindow and therefore goes first.
    delete m_imeInput;
    m_imeInput = nullptr;
    delete m_customWindow;
    m_customWindow = nullptr;
}

void GameWindow::buildForm() {
    // A starting size only; init replaces it through layoutWindow or coverMonitor.
    resize(364, 322);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    QFont f(QString::fromUtf8("微软雅黑"));
    f.setPixelSize(12);
    setFont(f);
    setWindowTitle(QStringLiteral("MORVA"));

    m_game = new QWidget(this);
    m_game->setObjectName("game");
    m_game->setFocusPolicy(Qt::NoFocus);
    auto* vertical = new QVBoxLayout(m_game);
    vertical->setObjectName("game_verticalLayout");
    vertical->setSpacing(0);
    vertical->setContentsMargins(0, 0, 0, 0);

    m_title = new QWidget(m_game);
    m_title->setObjectName("title");
    m_title->setFixedHeight(kTitleHeight);
    m_title->setFocusPolicy(Qt::NoFocus);
    m_title->setStyleSheet("#title{border-image:url(:/background/title.png);}");
    auto* horizontal = new QHBoxLayout(m_title);
    horizontal->setObjectName("horizontalLayout");
    // The 36 pixel title less 8 above and 8 below leaves 20, the fixed height of the label and the
    // buttons. The right margin keeps the style's own value.
    horizontal->setContentsMargins(11, 8, horizontal->contentsMargins().right(), 8);
    m_titleName = new QLabel(QStringLiteral("MORVA"), m_title);
    m_titleName->setObjectName("title_game_name");
    m_titleName->setFixedHeight(20);
    m_titleName->setWordWrap(true);
    m_titleName->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_titleName->setStyleSheet("color:white;font-size:14px;");
    // The picture name fills %1 in all three rules: "min" leads to btn_min_normal.png,
    // btn_min_hover.png and btn_min_pressed.png. The buttons take no focus, so a click on them
    // leaves the keyboard where it was.
    auto makeButton = [this](const char* name, const char* picture) {
        auto* b = new QPushButton(m_title);
        b->setObjectName(name);
        b->setFlat(true);
        b->setFixedSize(20, 20);
        b->setIconSize(QSize(20, 20));
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QString("QPushButton{border-image:url(:/button/btn_%1_normal.png);}"
                                 "QPushButton:hover{border-image:url(:/button/btn_%1_hover.png);}"
                                 "QPushButton:pressed{border-image:url(:/button/btn_%1_pressed.png);}")
                             .arg(picture));
        return b;
    };
    m_titleMin = makeButton("title_min", "min");
    m_titleClose = makeButton("title_close", "close");
    horizontal->addWidget(m_titleName, 20);
    horizontal->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    horizontal->addWidget(m_titleMin, 1);
    horizontal->addWidget(m_titleClose, 1);

    m_renderWidget = new RenderWidget(m_game);
    m_renderWidget->setObjectName("render_widget");
    m_renderWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_renderWidget->setFocusPolicy(Qt::NoFocus);
    // Gives the widget an X window of its own; renderWinId hands out its id and clipCursor
    // confines the pointer to it.
    m_renderWidget->setAttribute(Qt::WA_NativeWindow);
    vertical->addWidget(m_title);
    vertical->addWidget(m_renderWidget);
    setCentralWidget(m_game);
    // The frame takes the keys; the window never holds the focus.
    setFocusPolicy(Qt::NoFocus);
}

// ---- IGameWindowInterface ----

bool GameWindow::init(IGameMessageDispatchDelegate* sink, const QString& gameId, const QString& title, int) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    // Refused before anything is changed, so a failed init leaves the window as the constructor
    // made it.
    if (!sink) return false;
    m_sink = sink;
    m_titleName->setText(title);
    m_customWindow->init(gameId.toStdString());
    // Without a manager m_settings stays as it was. A null here is a supported state: the code
    // below then shows the tips, uses a titled window and takes the default mouse factor.
    if (auto manager = cg::client::SettingsControllerManager::getInstance())
        m_settings = manager->getGameSettingsController(gameId.toStdString().c_str());
    connect(m_customWindow, &CustomWindow::showGameSettingDialog, this, &GameWindow::onShowGameSettingDialog);
    connect(m_customWindow, &CustomWindow::unlockMouseCursor, this, &GameWindow::onUnlockCursor);
    connect(m_customWindow, &CustomWindow::showMouseSensitiveDialog, this,
            &GameWindow::onShowMouseSensitiveDialog);
    connect(m_customWindow, &CustomWindow::toClipboardDataChange, this, &GameWindow::onClipboardDataChange);
    if (m_customWindow->status())
        m_customWindow->status()->setVisible(!m_settings || m_settings->getShowTips());
    if (m_virtualMouse) {
        m_virtualMouse->setWidth(m_renderWidget->width());
        m_virtualMouse->setHeight(m_renderWidget->height());
        // The pointer starts in the middle: in a 1280 x 720 widget at 640, 360.
        m_virtualMouse->setX(m_renderWidget->width() / 2);
        m_virtualMouse->setY(m_renderWidget->height() / 2);
    }
    // Both layouts below work from the monitor rectangle and game size that this call refreshes.
    updateLayoutMetrics();
    // Mode 0 covers the monitor, other modes get a titled window. The pointer is not clipped yet;
    // lockCursor does that when the window takes it.
    if (!m_settings || m_settings->getWindowMode() != 0) {
        layoutWindow(true, false, m_gameWidth, m_gameHeight);
    } else {
        coverMonitor();
    }
    // Made once and kept, so a second init finds the same dialog and merely sets its factor again.
    if (!m_sensitivityDialog) m_sensitivityDialog = new MouseSensitiveDialog(this);
    m_sensitivityDialog->setSensitiveFactor(m_settings ? m_settings->getLastMouseSensitiveFactor()
                                                       : MouseSensitiveDialog::kDefaultFactor);
    AudioCaptureOptions options;
    // A function instead of a value: the setting is read at the moment the capture asks for it.
    options.dumpEnabled = [] { return Singleton<Settings>::instance()->isDumpAudioInEnabled(); };
    options.programFolder = QCoreApplication::applicationDirPath();
    m_micThread = new AudioHelper(this, this, options);
    m_micThread->start(QThread::InheritPriority);
    return true;
}

void GameWindow::uninit() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    // Clearing the pointer matters beyond this block: setMicrophoneEnabled and the destructor both
    // test it.
    if (m_micThread) {
        m_micThread->finish();
        delete m_micThread;
        m_micThread = nullptr;
    }
    // Comes before the overlay's own uninit, because releasing the pointer still resets the
    // overlay's cursor and sends the focus-out message.
    releaseCursor();
    if (m_customWindow) m_customWindow->uninit();
    m_cursorCache.clear();
}

// With this link gone, a toResetRender emitted afterwards no longer waits for the GUI thread. That
// matters when the GUI thread is about to wait for the decode thread: each would otherwise wait
// for the other.
void GameWindow::disconnectResetRender() { disconnect(m_resetConnection); }

WId GameWindow::renderWinId() { return m_renderWidget->winId(); }

void GameWindow::toggleShowFullScreen() { emit toToggleShowFullScreen(true); }

// The pattern of the calls that may come from either side: on the GUI thread the slot runs at
// once, elsewhere the call is posted. A direct call can therefore overtake one that another thread
// posted earlier.
void GameWindow::changeCursorVisibility(bool visible) {
    if (!onUiThread()) return void(emit toChangeCursorVisibility(visible));
    onChangeCursorVisibility(visible);
}

void GameWindow::changeCursorPos(float x, float y) {
    if (!onUiThread()) return void(emit toChangeCursorPos(x, y));
    onChangeCursorPos(x, y);
}

void GameWindow::handleUserAction() {
    if (!onUiThread()) return void(emit tohandleUserAcitionOnMainThread());
    OnHandleUserAcitionOnMainThread();
}

bool GameWindow::inputBegin() {
    if (m_virtualMouse) {
        // The position is relative to the render widget and can be negative when the pointer is
        // outside it; clipCursor corrects that when the pointer is taken.
        const QPoint p = m_renderWidget->mapFromGlobal(QCursor::pos());
        m_virtualMouse->setX(p.x());
        m_virtualMouse->setY(p.y());
    }
    // Selected on the root window, so motion is reported without regard to which window lies under
    // the pointer. On failure no filter is installed and m_rawMotionOn is not touched.
    if (!m_rawMotion || !m_rawMotion->select(QX11Info::appRootWindow(), true)) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::inputBegin",
                     "register raw input devices failed, last error=%d",
                     m_rawMotion && m_rawMotion->available() ? 1 : 0);
        return false;
    }
    // A second inputBegin without an inputEnd between them selects again but does not register the
    // filter twice.
    if (!m_rawMotionOn) QCoreApplication::instance()->installNativeEventFilter(this);
    m_rawMotionOn = true;
    return true;
}

// Lets the pointer go even if raw motion was never switched on; in that case there is nothing else
// to undo and the answer is true.
bool GameWindow::inputEnd() {
    releaseCursor();
    if (!m_rawMotionOn) return true;
    // Cleared first, so the native event filter ignores whatever still arrives.
    m_rawMotionOn = false;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    return m_rawMotion->select(QX11Info::appRootWindow(), false);
}

void GameWindow::renderFrame(frame_info_t* info) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    // Shows the planes that setFrame left with the renderer. This happens even with a null record,
    // which only skips the reporting below.
    if (GLRender* render = m_renderWidget->render()) render->switchPlanes();
    if (!info) return;
    // A record the driver reported already (a frame that gave no picture)
    // keeps its timing and is not reported twice; it only goes back.
    if (!(info->flags & kFrameFlagReported)) {
        // A frame that arrives while the window is minimized is reported with loss 5, whatever
        // value it carried before.
        if (m_minimized.load()) info->loss = 5;
        // Stamped before SendFrameInfo, so the report includes the moment of display.
        info->pts0 = time_ms();
        if (m_sink) m_sink->SendFrameInfo(info);
    }
    // Hands the record back to the sink, for reported and unreported frames alike; nothing below
    // reads it again.
    if (m_sink) m_sink->NotifyFrameRendered(info);
    // A run driven by the test agent compares frames from the first one on.
    if (m_autoTestTimer == nullptr) {
        // Asked again on each frame until an agent with a positive duration turns up; from then on
        // the timer exists and this block is skipped.
        TestAuto* agent = TestAuto::active();
        if (agent != nullptr && agent->duration() > 0) {
            m_autoTestTimer = new QTimer(this);
            m_autoTestTimer->setInterval(kAutoTestIntervalMs);
            connect(m_autoTestTimer, &QTimer::timeout, this, &GameWindow::onAutoTestTimeOut);
            m_autoTestTimer->start();
        }
    }
}

// Compares the picture's format with the record of the current renderer, rebuilds the renderer
// when they differ and then hands over the planes. They become visible when renderFrame calls
// switchPlanes.
void GameWindow::processVideoFrameWithData(frame_info_t* info, uint8_t** planes, int* strides) {
    if (!info || !planes || !strides) return;
    // Up to 60 frames per second the renderer waits for vertical sync; a 120 fps stream runs
    // without it.
    const int vsync = info->fps <= 60 ? 1 : 0;
    // The record changes only inside onResetRender, on the main thread: this
    // thread, or the one this thread waits for in the blocking signal below.
    const RenderWidget::ResetRecord rec = m_renderWidget->currentRecord();
    StrideSet s;
    // Copies the whole array, so strides must be at least as long as s.stride. The copy also lets
    // the values travel inside the signal.
    std::memcpy(s.stride, strides, sizeof(s.stride));
    // One difference is enough. A stream that goes from 1280 x 720 to 1920 x 1080 causes one
    // reset; its next pictures match the new record.
    if (rec.on == 0 || rec.vsync != vsync || rec.width != info->width || rec.height != info->height ||
        std::memcmp(rec.stride, s.stride, sizeof(s.stride)) != 0) {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::processVideoFrameWithData",
                     "[gameruning]reset render, opengl render.");
        if (onUiThread()) {
            onResetRender(1, vsync, info->width, info->height, s);
        } else {
            // Returns after onResetRender has finished on the GUI thread, so render() below gives
            // the new renderer and not the one just replaced.
            emit toResetRender(1, vsync, info->width, info->height, s);
            BRISEL_TSAN_ACQUIRE(&m_resetHandOff);
        }
    }
    if (GLRender* render = m_renderWidget->render()) render->setFrame(planes, strides);
}

// The counterpart for pictures that bring no planes: it asks for a record with on = 0. Strides
// take no part in the comparison, and there is no setFrame at the end.
void GameWindow::processVideoFrameWithNoData(frame_info_t* info) {
    if (!info) return;
    const int vsync = info->fps <= 60 ? 1 : 0;
    const RenderWidget::ResetRecord rec = m_renderWidget->currentRecord();
    if (rec.on != 0 || rec.vsync != vsync || rec.width != info->width || rec.height != info->height) {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::processVideoFrameWithNoData",
                     "[gameruning]we have to reset render, no data, maybe hardware decode");
        if (onUiThread()) {
            onResetRender(0, vsync, info->width, info->height, StrideSet{});
        } else {
            emit toResetRender(0, vsync, info->width, info->height, StrideSet{});
            BRISEL_TSAN_ACQUIRE(&m_resetHandOff);
        }
    }
}

void GameWindow::updateStats(_perf_info_t perf, int frameRate, float bitRate) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    if (m_customWindow) m_customWindow->updateStats(bitRate, perf, frameRate);
}

void GameWindow::setTipText(QString text) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    m_customWindow->setDebugText(text);
}

// Keeps the present form, titled or covering the monitor, and fits it to refreshed metrics; useful
// after the game size or the monitor has changed.
void GameWindow::resetWindowLayout() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    updateLayoutMetrics();
    const bool titleShown = m_title->isVisible();
    layoutWindow(titleShown, true, titleShown ? m_gameWidth : m_monitorWidth,
                 titleShown ? m_gameHeight : m_monitorHeight);
    m_customWindow->hideResolutionTip();
}

void GameWindow::unlockCursor() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    releaseCursor();
}

void GameWindow::setShortcutTexts(const std::string& fullScreenKey, const std::string& unlockCursorKey) {
    if (m_customWindow) m_customWindow->setShortcutTexts(fullScreenKey, unlockCursorKey);
}

void GameWindow::changeImeInputState(bool enable) {
    if (!onUiThread()) return void(emit toChangeImeInputState(enable));
    onChangeImeInputState(enable);
}

void GameWindow::updateImeInputPos(float x, float yTop, float yBottom) {
    if (!onUiThread()) return void(emit toUpdateImeInputPos(x, yTop, yBottom));
    onUpdateImeInputPos(x, yTop, yBottom);
}

void GameWindow::notifyVideoLagging() {
    GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::notifyVideoLagging",
                 "video lagging detected, notify the user to change video mode");
}

void GameWindow::setCursorImageNew(const void* data, int length) {
    if (!data || length <= 0) return;
    // The caller's bytes may be gone by the time a posted slot runs, hence a copy. Ownership
    // passes through the signal as a bare pointer, and onSetCursorImage frees it or keeps it in
    // the cache.
    uint8_t* copy = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
    if (!copy) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::setCursorImageNew", "alloc size:%d bytes failed", length);
        return;
    }
    std::memcpy(copy, data, static_cast<size_t>(length));
    if (onUiThread()) {
        onSetCursorImage(copy, length);
    } else {
        emit toSetCursorImage(copy, length);
    }
}

// Image and index travel through the same event queue, so an index sent after its image by one
// worker thread finds that image in the cache.
void GameWindow::setCursorImageIndex(uint32_t index) {
    if (!onUiThread()) return void(emit toSetCursorImageIndex(index));
    onSetCursorImageIndex(index);
}

void GameWindow::setMicrophoneEnabled(bool enable) {
    if (m_micThread) m_micThread->switchCapture(enable);
}

// Posted even from the GUI thread, so states reach the slot in the order they were emitted from
// one thread.
void GameWindow::notifyConnectState(uint32_t state) { emit toNotifyConnectState(state); }

// An atomic read, so a thread other than the GUI thread may ask.
bool GameWindow::isMinimized() { return m_minimized.load(); }

void GameWindow::prepareRender(int width, int height, int fps) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    if (width <= 0 || height <= 0 || width > RenderQueue::kMaxPictureWidth ||
        height > RenderQueue::kMaxPictureHeight)
        return;
    // The record a picture of that stream brings (processVideoFrameWithData),
    // so that its first picture finds the renderer made.
    StrideSet stride;
    // The strides of a picture without row padding: 1920 wide gives 1920, 960, 960 and 0. If the
    // decoder pads its rows, the record differs and the first picture resets the renderer once
    // more.
    stride.stride[0] = width;
    stride.stride[1] = width / 2;
    stride.stride[2] = width / 2;
    stride.stride[3] = 0;
    onResetRender(1, fps <= 60 ? 1 : 0, width, height, stride);
}

void GameWindow::setHiJackUrl(QString url) {
    if (!onUiThread()) return void(emit toSetHiJackUrl(url));
    onSetHiJackUrl(url);
}

bool GameWindow::sendMicrophoneData(const void* data, int length) {
    // Tells the caller that the data went nowhere, as before init has supplied a sink.
    if (!m_sink) return false;
    m_sink->SendMicrophoneData(data, length);
    return true;
}

// ---- layout ----

void GameWindow::updateLayoutMetrics() {
    const corekit::RECT r = corekit::resolution::getMonitorRectFromWindow(winId());
    // An empty rectangle means the monitor could not be read; the last known one then stays in
    // use.
    if (r.right > r.left && r.bottom > r.top) {
        m_monitorRect = {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                         static_cast<int>(r.bottom)};
    }
    if (m_settings) {
        const auto res = m_settings->getPreferredResolution();
        // A resolution with a zero side is ignored and the earlier game size stays.
        if (res.width > 0 && res.height > 0) {
            m_gameWidth = res.width;
            m_gameHeight = res.height;
        }
    }
    // Right and bottom count as inclusive edges: left 0 and right 1919 give a width of 1920.
    m_monitorWidth = m_monitorRect.right - m_monitorRect.left + 1;
    m_monitorHeight = m_monitorRect.bottom - m_monitorRect.top + 1;
}

// Sizes and places the window; w and h are those of the game picture, without the title. With
// reclip the pointer area follows the new geometry.
void GameWindow::layoutWindow(bool showTitle, bool reclip, int w, int h) {
    resize(w, h);
    if (showTitle) {
        resize(w, h + kTitleHeight);
        m_title->show();
        // A picture larger than the monitor starts in its top left corner, so the title stays
        // reachable.
        if (h > m_monitorHeight || w > m_monitorWidth) {
            move(m_monitorRect.left, m_monitorRect.top);
        } else {
            // A 1280 x 720 game on a 1920 x 1080 monitor lands 320 right of and 180 below the
            // corner. The title height is not part of this sum.
            move(m_monitorRect.left + (m_monitorWidth - w) / 2,
                 m_monitorRect.top + (m_monitorHeight - h) / 2);
        }
    } else {
        m_title->hide();
        move(m_monitorRect.left, m_monitorRect.top);
    }
    // Applied now instead of with a later layout event; otherwise clipCursor would read the render
    // widget's old size.
    if (auto* l = m_game->layout()) l->activate();
    if (reclip) clipCursor();
}

// Leaves the pointer alone, unlike layoutWindow with reclip; a caller that holds the pointer calls
// clipCursor itself.
void GameWindow::coverMonitor() {
    resize(m_monitorWidth, m_monitorHeight);
    resize(m_monitorWidth, m_monitorHeight);
    m_title->hide();
    move(m_monitorRect.left, m_monitorRect.top);
    if (auto* l = m_game->layout()) l->activate();
}

// ---- the cursor ----

void GameWindow::lockCursor() {
    // The early return when already locked keeps the focus-in message to one per lock, although
    // show, focus-in and mouse release all lead here.
    if (m_cursorLocked || !m_virtualMouse || !m_customWindow) return;
    // The server may have changed the visibility while the pointer was free;
    // onChangeCursorVisibility stored it then, and it takes effect here.
    m_customWindow->setGameCursorVisible(m_virtualMouse->cursorVisible());
    m_virtualMouse->setWidth(m_renderWidget->width());
    m_virtualMouse->setHeight(m_renderWidget->height());
    clipCursor();
    m_customWindow->activateWindow();
    if (m_sink) {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::lockCursor", "[gameruning]send focus in");
        m_sink->SendFocusIn();
    }
    m_cursorLocked = true;
    // The chosen mouse speed holds while the game has the pointer.
    if (m_sensitivityDialog)
        m_sensitivityDialog->onSliderValueChanged(
            static_cast<int>(m_sensitivityDialog->getSensitiveFactor()));
}

// Brings the virtual mouse in line with the widget's size and the real pointer, then confines the
// pointer. It does not look at m_cursorLocked, since lockCursor calls it before setting that flag.
void GameWindow::clipCursor() {
    if (!m_virtualMouse) return;
    m_virtualMouse->setWidth(m_renderWidget->width());
    m_virtualMouse->setHeight(m_renderWidget->height());
    const QPoint p = m_renderWidget->mapFromGlobal(QCursor::pos());
    // A pointer left of or above the widget maps to a negative coordinate, which becomes 0.
    m_virtualMouse->setX(p.x() < 0 ? 0 : p.x());
    m_virtualMouse->setY(p.y() < 0 ? 0 : p.y());
    // A widget that is not visible has no area on the screen to hold the pointer in.
    if (m_confinement && m_renderWidget->isVisible()) m_confinement->confine(m_renderWidget->winId());
}

void GameWindow::releaseCursor() {
    // Unlocking, minimizing, focus-out and uninit may follow one another; after the first release
    // the flag stops the rest, so one focus-out goes out per lock.
    if (!m_cursorLocked || !m_virtualMouse || !m_customWindow || !m_sink) return;
    if (m_confinement) m_confinement->release();
    GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::releaseCursor", "setcursor to arrow");
    m_customWindow->setCursor(Qt::ArrowCursor);
    GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::releaseCursor", "[gameruning]send focus out");
    m_sink->SendFocusOut();
    m_cursorLocked = false;
    m_customWindow->setCursorLocked(false);
    // Undoes the mouse speed that lockCursor applied, so the desktop has its own speed back while
    // the game does not hold the pointer.
    if (m_sensitivityDialog) m_sensitivityDialog->restoreMouseSensitive();
}

void GameWindow::showGameCursor(const QCursor& cursor) {
    m_gameCursor = cursor;
    // A cursor the server has hidden is not put on the overlay; it is still remembered here and
    // passed on through setGameCursor.
    if (m_virtualMouse && m_virtualMouse->cursorVisible()) m_customWindow->setCursor(cursor);
    m_customWindow->setGameCursor(cursor);
}

// ---- slots ----

void GameWindow::onUnlockCursor() { releaseCursor(); }

void GameWindow::onChangeCursorVisibility(bool visible) {
    if (!m_virtualMouse) return;
    // Stored whether or not the pointer is locked; the overlay follows at once only under a lock,
    // otherwise at the next lockCursor.
    m_virtualMouse->setCursorVisible(visible);
    if (m_cursorLocked && m_customWindow) m_customWindow->setGameCursorVisible(visible);
}

void GameWindow::onChangeCursorPos(float x, float y) {
    if (!m_virtualMouse) return;
    const int64_t w = m_virtualMouse->width(), h = m_virtualMouse->height();
    // x and y are fractions of the picture. With a width of 1920, 0.5 becomes 960, and 1.0 becomes
    // 1920, which is cut to 1919, the last column.
    m_virtualMouse->setX(clampTo(static_cast<int64_t>(w * x), 0, w - 1));
    m_virtualMouse->setY(clampTo(static_cast<int64_t>(h * y), 0, h - 1));
    // While the pointer is free the overlay is not asked to move it, so the server cannot pull it
    // away from the user's other work.
    if (m_cursorLocked && m_customWindow) m_customWindow->moveCursorTo(x, y);
}

void GameWindow::OnHandleUserAcitionOnMainThread() { m_customWindow->recordUserAction(); }

void GameWindow::onResetRender(int on, int vsync, int width, int height, StrideSet stride) {
    GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::onResetRender", "on %d, vsync %d, width %d, height %d", on,
                 vsync, width, height);
    // Replaces the renderer together with the record that the frame functions compare against, so
    // the next picture of the same format finds a match.
    m_renderWidget->replaceRender(on, vsync, width, height, stride.stride);
    if (m_virtualMouse) {
        m_virtualMouse->setWidth(m_renderWidget->width());
        m_virtualMouse->setHeight(m_renderWidget->height());
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::onResetRender", "[gameruning]virtual mouse %lld * %lld",
                     static_cast<long long>(m_virtualMouse->width()),
                     static_cast<long long>(m_virtualMouse->height()));
    }
    // The decode thread waits in its emit until this returns.
    BRISEL_TSAN_RELEASE(&m_resetHandOff);
}

void GameWindow::OnToggleShowFullScreen(bool full) {
    updateLayoutMetrics();
    const bool showTitle = full || m_title->isVisible();
    layoutWindow(showTitle, true, showTitle ? m_gameWidth : m_monitorWidth,
                 showTitle ? m_gameHeight : m_monitorHeight);
    // Takes the pointer if it was free. If it was already locked this does nothing, and the reclip
    // above has fitted the area.
    lockCursor();
}

// Compares one frame per tick until one reaches the threshold or the duration is used up; the tick
// after that reports and asks to close. With a duration of 60 and no match, 60 frames are compared
// and the 61st tick ends the run.
void GameWindow::onAutoTestTimeOut() {
    // Only a run driven by the test agent compares frames.
    TestAuto* started = TestAuto::active();
    if (started == nullptr) return;
    TestAuto& agent = *started;
    const int duration = agent.duration();
    if (!m_testFinished && m_autoTestCount < duration) {
        ++m_autoTestCount;
        // Reads the picture from the GL renderer when there is one; otherwise the widget is
        // painted into an image.
        QImage frame = m_renderWidget->render() ? m_renderWidget->render()->grabFramebuffer()
                                                : m_renderWidget->grab().toImage();
        // Scored at full size, before the frame is shrunk for the result picture.
        const double score = agent.matchGraph(frame);
        // Cannot fall back to false: once it is true this branch is not entered again.
        m_testFinished = score >= agent.threshold();
        // Kept small: the comparison itself works on 128 x 128 grey, and
        // sixty full frames would hold half a gigabyte at 1080p.
        if (!frame.isNull() && frame.width() > kTestImageWidth)
            frame = frame.scaledToWidth(kTestImageWidth, Qt::SmoothTransformation);
        m_testImages.push_back(frame.convertToFormat(QImage::Format_Grayscale8));
        m_testScores.push_back(score);
        // Both queues grow and shrink together, so an image and its score keep the same position;
        // the oldest pair leaves first.
        while (m_testImages.size() > static_cast<size_t>(kMaxTestImages)) {
            m_testImages.pop_front();
            m_testScores.pop_front();
        }
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::onAutoTestTimeOut", "[gameruning]onAutoTestTimeOut: %d/%d",
                     m_autoTestCount, duration);
    } else {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::onAutoTestTimeOut",
                     "[gameruning]onAutoTestTimeOut, fire QuickCloseEvent.");
        // Reports before the close is requested and stops the timer, so the exit dialog is not
        // requested again by a later tick.
        reportAutoTestEnd();
        onCloseClicked();
    }
}

void GameWindow::reportAutoTestEnd() {
    // The end is reported once, however often this is called.
    if (m_autoTestReported) return;
    m_autoTestReported = true;
    if (m_autoTestTimer) m_autoTestTimer->stop();
    TestAuto* agent = TestAuto::active();
    if (agent == nullptr) return;
    // The result picture: the compared frames, named after the task, where
    // the agent's upload looks for it.
    const std::string folder = std::string(file_tmp_path()) + "norvane/morva/client/autotest";
    // mkpath creates the missing parent folders as well and accepts a folder that already exists.
    QDir().mkpath(QString::fromStdString(folder));
    agent->setResultFilePath(folder);
    const std::string task = agent->taskId();
    // The task id becomes a file name, so an empty id, one with a slash, "." and ".." are turned
    // down: "a/b" would lead into another folder. The end is still reported, just without a
    // picture.
    if (!task.empty() && task.find('/') == std::string::npos && task != "." && task != "..")
        writeResultGif(folder + "/" + task + ".gif", m_testImages);
    agent->sendGameEnded(m_autoTestCount, m_testFinished);
}

void GameWindow::onChangeImeInputState(bool enable) { m_imeInput->setInputVisible(enable); }

void GameWindow::onUpdateImeInputPos(float x, float yTop, float yBottom) {
    // Kept as fractions so that resizeEvent can place the box again without a new message from the
    // server.
    m_imeX = x;
    m_imeYTop = yTop;
    m_imeYBottom = yBottom;
    placeImeBox();
}

void GameWindow::placeImeBox() {
    if (!m_imeInput) return;
    const int W = m_renderWidget->width(), H = m_renderWidget->height();
    const int x = static_cast<int>(W * m_imeX);
    const int y = static_cast<int>(H * m_imeYTop);
    // The height is the difference of the two truncated edges: in a widget 1080 high, 0.5 and 0.75
    // give y = 540 and a height of 270.
    m_imeInput->updateInputPos(x, y, 0, static_cast<int>(H * m_imeYBottom) - y);
}

void GameWindow::onCommitText(QString text) {
    if (m_sink) m_sink->sendImeText(text);
}

void GameWindow::onShowGameSettingDialog() {
    if (!m_settings) return;
    // Made on first use and kept; settingData(old) fills it anew each time it opens.
    if (!m_settingsDialog) m_settingsDialog = new GameSettingsDialog(this);
    // A snapshot from before the dialog. It fills the dialog and later serves to tell which values
    // the user changed.
    GameSettingsDialog::GameSettingData old;
    old.adaptiveVideo = m_settings->getAdaptiveVideo();
    old.showTips = m_settings->getShowTips();
    old.windowMode = m_settings->getWindowMode();
    old.preferredFrameRate = static_cast<int>(m_settings->getPreferredFrameRate());
    const auto preferred = m_settings->getPreferredResolution();
    old.preferredWidth = static_cast<int>(preferred.width);
    old.preferredHeight = static_cast<int>(preferred.height);
    old.recommendedFrameRate = static_cast<int>(m_settings->getRecommendedFrameRate());
    const auto recommended = m_settings->getRecommendedResolution();
    old.recommendedWidth = static_cast<int>(recommended.width);
    old.recommendedHeight = static_cast<int>(recommended.height);
    old.lastFullScreenAdaptiveVideo = m_settings->getLastFullScreenAdaptiveVideo();
    old.lastFullScreenFrameRate = static_cast<int>(m_settings->getLastFullScreenFrameRate());
    const auto lastFull = m_settings->getLastFullScreenResolution();
    old.lastFullScreenWidth = static_cast<int>(lastFull.width);
    old.lastFullScreenHeight = static_cast<int>(lastFull.height);
    for (const auto& r : m_settings->getResolutionList())
        old.resolutions.emplace_back(static_cast<int>(r.width), static_cast<int>(r.height));
    for (uint32_t fps : m_settings->getFramerateList()) old.frameRates.push_back(static_cast<int>(fps));
    m_settingsDialog->settingData(old);
    // Any result but 1 leaves settings, stream and layout as they were.
    if (m_settingsDialog->doModal() != 1) return;
    // The session may have ended while the dialog ran.
    if (!m_settings || !m_sink || !m_customWindow) return;

    const GameSettingsDialog::GameSettingData now = m_settingsDialog->settingData();
    // A change of either side counts, since width and height are stored and sent as a pair.
    const bool resolutionChanged =
        now.preferredWidth != old.preferredWidth || now.preferredHeight != old.preferredHeight;
    const bool frameRateChanged = now.preferredFrameRate != old.preferredFrameRate;
    if (resolutionChanged)
        m_settings->setPreferredResolution(
            {static_cast<uint32_t>(now.preferredWidth), static_cast<uint32_t>(now.preferredHeight)});
    if (frameRateChanged) m_settings->setPreferredFrameRate(static_cast<uint32_t>(now.preferredFrameRate));
    m_settings->setAdaptiveVideo(now.adaptiveVideo);
    m_sink->SetAdaptiveVideo(now.adaptiveVideo);
    // A change of one value sends all three. The masks keep the low 16 bits: 1920 passes
    // unchanged, while 65536 would become 0.
    if (resolutionChanged || frameRateChanged) {
        // The switch message carries 16-bit fields.
        m_sink->sendGodSwitchGameVideo(now.preferredWidth & 0xFFFF, now.preferredHeight & 0xFFFF,
                                       now.preferredFrameRate & 0xFFFF);
    }
    // A new resolution needs a new layout even in the same window mode.
    if (now.windowMode != old.windowMode || resolutionChanged) {
        m_settings->setWindowMode(now.windowMode);
        // Has to follow setPreferredResolution above, because the game size is read back from the
        // settings here.
        updateLayoutMetrics();
        if (now.windowMode == 0) {
            coverMonitor();
            // coverMonitor does not clip; the titled branch gets the same effect from its reclip
            // argument.
            clipCursor();
        } else {
            layoutWindow(true, true, m_gameWidth, m_gameHeight);
        }
    }
    // Placed after the setters, so the settings object already holds the new values when it is
    // asked to save them.
    if (now.windowMode == 0) m_settings->saveLastFullScreenSettings();
    m_settings->setShowTips(now.showTips);
    if (QWidget* status = m_customWindow->status()) status->setVisible(now.showTips);
}

void GameWindow::onShowMouseSensitiveDialog() {
    if (!m_settings || !m_sensitivityDialog) return;
    m_sensitivityDialog->doModal();
    // The dialog's result is not looked at: the factor it holds on return is stored, however it
    // was closed.
    m_settings->setLastMouseSensitiveFactor(m_sensitivityDialog->getSensitiveFactor());
}

void GameWindow::onSetCursorImage(void* cursorImage, int length) {
    // Takes ownership before anything can return, so the copy made in setCursorImageNew is freed
    // on refusal as well.
    std::unique_ptr<uint8_t[]> bytes(static_cast<uint8_t*>(cursorImage));
    cursor_image::Image img;
    // A negative length would turn into a huge size_t in the cast, so zero and below are refused
    // before parse is called.
    const cursor_image::Error err = length > 0
                                        ? cursor_image::parse(bytes.get(), static_cast<size_t>(length), &img)
                                        : cursor_image::Error::kTooShort;
    if (err != cursor_image::Error::kOk) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::onSetCursorImage", "光标数据长度不对 (%d bytes: %s)",
                     length, cursor_image::errorName(err));
        return;
    }
    // A copy in Qt's own buffer: the server's rows need not be 32-bit aligned.
    QImage picture(img.width, img.height, QImage::Format_ARGB32);
    // Row by row, because the server's lines may be longer than the picture: with a width of 3 and
    // 16 bytes per line, 12 bytes are copied and 4 skipped. The cast makes the offset a size_t
    // product.
    for (int y = 0; y < img.height; ++y)
        std::memcpy(picture.scanLine(y), img.pixels + static_cast<size_t>(y) * img.bytesPerLine,
                    static_cast<size_t>(img.width) * 4);
    if (Singleton<Settings>::instance()->isSaveCursorImgEnabled()) {
        ++g_savedCursorCount;
        const QString folder = QCoreApplication::applicationDirPath() + "/SavedCurImg";
        QDir().mkpath(folder);
        // The third saved picture with index 0x1f is called 3-1f.bmp.
        picture.save(folder + QString::asprintf("/%d-%x.bmp", g_savedCursorCount, img.index));
    }
    QCursor cursor(QPixmap::fromImage(picture), img.hotX, img.hotY);
    showGameCursor(cursor);
    // An index that is sent again overwrites its entry, and the buffer it held before is freed by
    // the assignment below.
    CachedCursor& slot = m_cursorCache[img.index];
    slot.bytes = std::move(bytes);
    slot.cursor = cursor;
}

void GameWindow::onSetCursorImageIndex(uint32_t index) {
    auto it = m_cursorCache.find(index);
    // An index without a cached image is logged, and the cursor on screen stays as it is.
    if (it == m_cursorCache.end()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::onSetCursorImageIndex", "发送了未知的光标索引号");
        return;
    }
    showGameCursor(it->second.cursor);
    if (Singleton<Settings>::instance()->isCursorLogEnabled())
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::onSetCursorImageIndex", "hcursor index:0x%x", index);
}

void GameWindow::onNotifyConnectState(uint32_t state) {
    // States other than 0 and 1 pass without effect.
    if (state == 0) m_customWindow->notifyConnecting();
    if (state == 1) m_customWindow->notifyConnected();
}

void GameWindow::onExitDlg() {
    // Built for the first request and reused; the dialog clears its result with each exec, so an
    // earlier answer does not carry over.
    if (!m_exitDialog) {
        m_exitDialog = new GameWindowExitDialog(this);
        m_exitDialog->setWindowOpacity(1);
        m_exitDialog->setAttribute(Qt::WA_TranslucentBackground);
    }
    // exec runs an event loop of its own, in which another queued exit request can arrive.
    // Returning here keeps a second exec from starting on the open dialog.
    if (m_exitDialog->isVisible()) return;
    // Centred over the window's present position: for a window 1280 wide and a dialog 365 wide,
    // the offset is 915 / 2 = 457.
    m_exitDialog->move(x() + (width() - m_exitDialog->width()) / 2,
                       y() + (height() - m_exitDialog->height()) / 2);
    // A confirmation does not close the window here; it tells the sink, which decides what
    // follows. m_sink is read after exec returns, so a session that ended meanwhile is noticed if
    // it cleared the pointer.
    if (m_exitDialog->exec() == GameWindowExitDialog::kQuitResult && m_sink) m_sink->NotifyUserCloseWindow();
}

void GameWindow::onClipboardDataChange() {
    if (m_sink) m_sink->SendClipboardData();
}

bool GameWindow::isOpenableUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https";
}

void GameWindow::onSetHiJackUrl(QString url) {
    // The desktop picks a program by the scheme, so an address from the stream gets no further
    // unless it is a web address.
    if (!isOpenableUrl(url)) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "GameWindow::onSetHiJackUrl", "open url refused, not http(s);url:%s",
                     url.toLatin1().constData());
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode))) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "GameWindow::onSetHiJackUrl", "open url error,error code:%u;url:%s",
                     0u, url.toLatin1().constData());
        return;
    }
    // Emitted when the desktop accepted the request; both failure paths return before it.
    emit urlOpened(url);
}

// ---- window events ----

void GameWindow::showEvent(QShowEvent* event) {
    IGameWindowInterface::showEvent(event);
    // The layout from init is repeated at the first show, when the window's monitor can be read
    // again. Later shows keep the position the user has given the window.
    if (m_firstShow) {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::showEvent", "window game first show");
        updateLayoutMetrics();
        // isHidden tells whether the title itself was hidden; isVisible would depend on the
        // parents being shown as well.
        const bool titleShown = !m_title->isHidden();
        layoutWindow(titleShown, false, titleShown ? m_gameWidth : m_monitorWidth,
                     titleShown ? m_gameHeight : m_monitorHeight);
        m_firstShow = false;
    }
    if (m_renderWidget->isHidden()) m_renderWidget->show();
    if (m_customWindow->isHidden()) m_customWindow->show();
    // A renderer made before the show has its context now; its shaders are
    // built once the show's events are through, before the first picture.
    QTimer::singleShot(0, this, [this] {
        if (GLRender* render = m_renderWidget->render()) render->prepare();
    });
    // Being shown is not enough to take the pointer: a window still marked as minimized gives it
    // up instead.
    if (m_minimized.load()) {
        releaseCursor();
    } else {
        lockCursor();
    }
    setAttribute(Qt::WA_Mapped);
}

bool GameWindow::event(QEvent* event) {
#if defined(BRISEL_TSAN_ENABLED)
    // A blocking queued call leaves its arguments on the calling thread's
    // stack, and Qt reads them there before the slot begins: the reset's
    // hand-off is taken here, ahead of the queued reset. Only while a reset
    // is posted: other queued calls carry no hand-off of their own.
    if (event->type() == QEvent::MetaCall && m_resetCallsPending.load() > 0) {
        BRISEL_TSAN_ACQUIRE(&m_resetHandOff);
    }
#endif
    return IGameWindowInterface::event(event);
}

void GameWindow::closeEvent(QCloseEvent* event) {
    GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::closeEvent", "game window close event");
    onCloseClicked();
    // Keeps the window open; the dialog asked for above decides whether the sink is told to end
    // the game.
    event->ignore();
}

void GameWindow::onCloseClicked() { emit toExitDlg(); }

void GameWindow::changeEvent(QEvent* event) {
    // Without a sink the minimized flag does not follow the window state either, so both branches
    // below belong to a window that init has set up.
    if (!m_sink || event->type() != QEvent::WindowStateChange) return;
    if (windowState() & Qt::WindowMinimized) {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::changeEvent", "WindowMinimized");
        // The pointer must not stay confined to a window the user can no longer see.
        releaseCursor();
        m_minimized.exchange(true);
    } else {
        GAMELINK_LOG(REPORT_LOG_INFO, "GameWindow::changeEvent", "WindowsShow state:0x%x",
                     static_cast<unsigned>(windowState()));
        // Clears the flag and no more; a later show, focus-in or mouse release takes the pointer
        // again.
        m_minimized.exchange(false);
    }
}

void GameWindow::resizeEvent(QResizeEvent* event) {
    // The IME position is stored as fractions, so the box has to be worked out again for the new
    // size.
    placeImeBox();
    IGameWindowInterface::resizeEvent(event);
}

void GameWindow::moveEvent(QMoveEvent* event) {
    QPoint origin = m_game->mapToGlobal(QPoint(0, 0));
    // The overlay is placed in screen coordinates over the picture, below the title: a window
    // content origin of 320, 180 with the title shown gives 320, 216.
    if (m_title->isVisible()) origin.ry() += m_title->height();
    m_customWindow->move(origin);
    IGameWindowInterface::moveEvent(event);
}

bool GameWindow::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
    // Other event kinds and a window without active raw input drop out here, before the message is
    // cast to an xcb event.
    if (!m_rawMotionOn || eventType != "xcb_generic_event_t" || !m_rawMotion) return false;
    NativeRawMouse raw;
    if (m_rawMotion->read(static_cast<const xcb_generic_event_t*>(message), &raw.dx, &raw.dy))
        m_customWindow->deliverRawInput(raw);
    // false in each case, so Qt goes on to handle the event; the filter listens but does not
    // consume.
    return false;
}

// ---- IWndMessageDispatchDelegate ----

void GameWindow::onFocusIn() { lockCursor(); }

void GameWindow::onFocusOut() { releaseCursor(); }

morva::platform::keys::KeyTranslator* GameWindow::keys() {
    // Created on first use, as it needs the X display. Off X11 it stays null, and callers have to
    // test the result.
    if (!m_keys && QX11Info::isPlatformX11())
        m_keys = std::make_unique<morva::platform::keys::KeyTranslator>(QX11Info::display());
    return m_keys.get();
}

// Left and right of Shift, Control and Alt come from the X keysym; the
// down table records which side went down so that the release can be
// checked against it.
int GameWindow::keyLocationOnPress(int key, int xLocation) {
    // Keeps the index inside the key table: the accepted codes are 1 to 254.
    if (key <= 0 || key >= 255) return 0;
    m_keyDown[key] = 1;
    if (key >= 16 && key <= 18) {
        // Gives the code of the left key, with the right one directly after it: 16 gives 160 and
        // 161, 17 gives 162 and 163, 18 gives 164 and 165.
        const int left = 160 + 2 * (key - 16);
        if (xLocation == 1) {
            m_keyDown[left] = 1;
            return 1;
        }
        if (xLocation == 2) {
            m_keyDown[left + 1] = 1;
            return 2;
        }
        GAMELINK_LOG(REPORT_LOG_WARNING, "GameWindow::keyLocationOnPress", "%s GetKeyState unknown",
                     sideKeyName(key));
        // With the side unknown neither side is marked as down, so the matching release will
        // report 0 as well.
        return 0;
    }
    return xLocation;
}

int GameWindow::keyLocationOnRelease(int key, int xLocation) {
    if (key <= 0 || key >= 255) return 0;
    m_keyDown[key] = 0;
    if (key >= 16 && key <= 18) {
        const int left = 160 + 2 * (key - 16);
        // The side counts only if the press was recorded for it. A release whose press never came
        // through here, for example one made before the lock, falls through to 0.
        if (xLocation == 1 && m_keyDown[left]) {
            m_keyDown[left] = 0;
            return 1;
        }
        if (xLocation == 2 && m_keyDown[left + 1]) {
            m_keyDown[left + 1] = 0;
            return 2;
        }
        GAMELINK_LOG(REPORT_LOG_WARNING, "GameWindow::keyLocationOnRelease", "%s _key_state unknown",
                     sideKeyName(key));
        return 0;
    }
    return xLocation;
}

void GameWindow::onKeyDown(const NativeKeyMessage* message) {
    // keys() comes last in the test and creates the translator, which is why m_keys can be used
    // directly below.
    if (!message || !m_cursorLocked || !m_sink || !keys()) return;
    const auto key = m_keys->translate(message->keycode, message->state);
    // A key without a virtual key code is not sent, and the down table stays untouched.
    if (key.virtualKey == 0) return;
    m_sink->SendKeyboardKey(key.virtualKey, keyLocationOnPress(key.virtualKey, key.location), 1,
                            m_keys->lockBits(message->state));
}

void GameWindow::onKeyUp(const NativeKeyMessage* message) {
    if (!message || !m_cursorLocked || !keys()) return;
    const auto key = m_keys->translate(message->keycode, message->state);
    if (key.virtualKey == 0) return;
    if (m_sink)
        m_sink->SendKeyboardKey(key.virtualKey, keyLocationOnRelease(key.virtualKey, key.location), 0,
                                m_keys->lockBits(message->state));
    // User activity is recorded on the release, and also when no sink is set.
    m_customWindow->recordUserAction();
}

void GameWindow::onKeyPressEvent(QKeyEvent* event) {
    if (!event || !m_sink) return;
    auto key = morva::platform::keys::keyFromKeysym(event->nativeVirtualKey());
    if (key.virtualKey == 0) return;
    int location = key.location;
    // Codes 33 to 40, 45 and 46 are the paging, arrow, Insert and Delete keys, which exist twice
    // on a keyboard. Qt's keypad modifier tells the two apart: 3 for the keypad, 0 for the
    // separate block.
    if (((key.virtualKey >= 33 && key.virtualKey <= 40) || key.virtualKey == 45 || key.virtualKey == 46))
        location = (event->modifiers() & Qt::KeypadModifier) ? 3 : 0;
    // Qt reports the keypad's key as Key_Enter and the main one as Key_Return.
    if (event->key() == Qt::Key_Enter) location = 3;
    // Off X11 there is no translator; the key is then sent without lock states.
    const int lockBits = keys() ? m_keys->lockBits(event->nativeModifiers()) : 0;
    m_sink->SendKeyboardKey(key.virtualKey, keyLocationOnPress(key.virtualKey, location), 1, lockBits);
}

void GameWindow::onKeyReleaseEvent(QKeyEvent*) {}

void GameWindow::onMouseMoveEvent(QMouseEvent*) {}

void GameWindow::onMousePressEvent(QMouseEvent* event) {
    if (!event) return;
    // The position goes out together with the size it refers to, so the receiver can scale it to
    // the game's own resolution.
    if (m_virtualMouse && m_cursorLocked && m_sink)
        m_sink->SendMouseKey(mouseButton(event->button()), 1, m_virtualMouse->x(), m_virtualMouse->y(),
                             m_virtualMouse->width(), m_virtualMouse->height());
    MorvaNormalWindow::mousePressEvent(event);
}

void GameWindow::onMouseReleaseEvent(QMouseEvent* event) {
    if (!event) return;
    // The click that takes the pointer is not passed to the game: its press was held back because
    // nothing was locked, and its release ends here after locking.
    if (!m_cursorLocked) {
        if (m_virtualMouse) lockCursor();
        MorvaNormalWindow::mouseReleaseEvent(event);
        return;
    }
    if (m_sink && m_virtualMouse)
        m_sink->SendMouseKey(mouseButton(event->button()), 0, m_virtualMouse->x(), m_virtualMouse->y(),
                             m_virtualMouse->width(), m_virtualMouse->height());
    m_customWindow->recordUserAction();
}

void GameWindow::onWheelEvent(QWheelEvent* event) {
    if (!event || !m_cursorLocked || !m_virtualMouse) return;
    const QPoint d = event->angleDelta();
    // Vertical movement wins; the horizontal value is used when the vertical one is 0.
    const int delta = d.y() != 0 ? d.y() : d.x();
    if (m_sink)
        m_sink->SendMouseWheel(delta, m_virtualMouse->x(), m_virtualMouse->y(), m_virtualMouse->width(),
                               m_virtualMouse->height());
    // One physical turn makes many events, so activity is recorded on the 51st, after which the
    // count starts again.
    if (++g_wheelCount > 50) {
        m_customWindow->recordUserAction();
        g_wheelCount = 0;
    }
}

// Every raw report is one motion of the device: each is sent (none is
// skipped), scaled by the sensitivity factor and truncated toward zero.
void GameWindow::onRawInput(const NativeRawMouse* input) {
    if (!input || !m_virtualMouse || !m_cursorLocked) return;
    const double factor = m_sensitivityDialog ? m_sensitivityDialog->getSensitiveFactorForSoft() : 1.0;
    // A report of 3 with a factor of 1.5 gives 4.5 and adds 4; -3 adds -4, so both directions move
    // equally far.
    m_virtualMouse->addDx(static_cast<int64_t>(std::trunc(input->dx * factor)));
    m_virtualMouse->addDy(static_cast<int64_t>(std::trunc(input->dy * factor)));
    const int64_t dx = m_virtualMouse->takeDx();
    const int64_t dy = m_virtualMouse->takeDy();
    // Carries both the relative step and the resulting position with its range. Without a sink the
    // position still advances, because the steps were taken above.
    if (m_sink)
        m_sink->SendMouseMove(static_cast<int>(dx), static_cast<int>(dy), m_virtualMouse->x(),
                              m_virtualMouse->y(), m_virtualMouse->width(), m_virtualMouse->height());
    m_customWindow->recordUserAction();
}

void GameWindow::onMouseMove(int x, int y) {
    if (!m_virtualMouse) return;
    // Sends nothing by itself; the next button, wheel or motion message carries this position.
    m_virtualMouse->setX(x);
    m_virtualMouse->setY(y);
}

void GameWindow::onMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                                  int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                                  int64_t gameOffline, int64_t gameOnline) {
    if (m_sink)
        m_sink->NotifyMaintainStatus(globalStatus, globalOffline, globalOnline, gameStatus, gameOffline,
                                     gameOnline);
}

// Takes the same way as the close button, so the user is asked before the sink hears of it.
void GameWindow::onRequestExit() { onCloseClicked(); }

void GameWindow::onUserIdleTimeout() {
    if (m_sink) m_sink->NotifyUserIdle();
}

void GameWindow::onSetAdaptiveVideo(bool on) {
    if (m_sink) m_sink->SetAdaptiveVideo(on);
}
