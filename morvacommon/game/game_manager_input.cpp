// The input side of GameManager: what the game window and the microphone
// hand over goes to the session (IProcess) once the first frame was shown,
// the keys held are remembered so that losing focus releases them, the
// hotkey table watches the keys, game-controller states of the client core's
// controller manager go to the session once the game runs, and keyboard,
// mouse and controller input is mirrored to the debug channel.
//
// Every call into the session holds processLock shared and does nothing
// without a session (see game_manager.h).

#include <QClipboard>
#include <QGuiApplication>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/autotest/test_game_controller.h"
#include "morvacommon/autotest/test_keyboard.h"
#include "morvacommon/autotest/test_mouse.h"
#include "morvacommon/debug/debug_helper.h"
#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/player_errors.h"

namespace dbg = cg::client::debug;

namespace {

constexpr int kKeyDown = 1;
constexpr int kStateGameRunning = cg::client::game::kProcessStateGameRunning;

// Set on the main thread while SendKeyboardKey holds processLock shared and
// runs a hotkey handler, so that the handler reads the session without
// taking the lock a second time.
thread_local bool t_holdsProcessLock = false;

bool validControllerIndex(int index) { return index >= 0 && index < 4; }

// Injected pointer positions are fractions of the picture; the session gets
// them in this reference area, as a window of that size would send them.
constexpr int kTestPointerArea = 10000;

int testPointerPixels(float fraction) {
    if (!(fraction > 0)) return 0;  // also NaN
    if (fraction >= 1) return kTestPointerArea - 1;
    return static_cast<int>(fraction * kTestPointerArea);
}

void mirror(dbg::DebuggerInputData* record) { DebugHelper::instance()->sendInputData(record); }

bool debugEnabled() { return DebugHelper::instance()->isEnabled(); }

}  // namespace

void GameManager::SendFocusIn() {
    if (!firstFrameShown.load()) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (process) process->sendFocusIn(0);
}

void GameManager::SendFocusOut() {
    if (!firstFrameShown.load()) return;
    for (int key = 0; key < static_cast<int>(keyStates.size()); ++key) {
        const KeyState entry = keyStates[key];
        if (!entry.valid || entry.action != kKeyDown) continue;
        report_log(REPORT_LOG_INFO, __FILE__, "GameManager::SendFocusOut", __LINE__, "send cache key %03d up",
                   key);
        SendKeyboardKey(key, entry.location, 0, entry.modifiers);
    }
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (process) process->sendFocusOut(0);
}

void GameManager::SendKeyboardKey(int key, int location, int action, int modifiers) {
    // The key table has 256 entries: a code outside 0-255 would index past
    // it, so negative codes are refused too.
    if (key > 255) {
        report_log(REPORT_LOG_ERROR, __FILE__, "GameManager::SendKeyboardKey", __LINE__,
                   "key is %d bigger than 255", key);
        return;
    }
    if (key < 0) {
        report_log(REPORT_LOG_ERROR, __FILE__, "GameManager::SendKeyboardKey", __LINE__,
                   "key is %d less than 0", key);
        return;
    }
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return;
    // Before the first frame the key is only remembered (and seen by the
    // hotkey table), so that losing focus later releases it.
    if (firstFrameShown.load() && !process->sendKeyboardKey(0, key, location, action, modifiers)) return;

    keyStates[key] = KeyState{key, location, action, modifiers, true};

    // A handler runs here, on the main thread, with processLock held shared.
    t_holdsProcessLock = true;
    if (action == kKeyDown)
        shortcuts.keyDown(key);
    else
        shortcuts.keyUp(key);
    t_holdsProcessLock = false;

    if (debugEnabled()) {
        auto* record = new dbg::DebuggerInputData;
        record->set_type(dbg::DIDT_KEYBOARD);
        dbg::DebuggerInputKeyboardData* keyboard = record->mutable_keyboard();
        keyboard->set_key(key);
        keyboard->set_pressed(action == kKeyDown);
        keyboard->set_location(location);
        mirror(record);
    }
}

void GameManager::SendClipboardData() {
    if (!firstFrameShown.load()) return;
    {
        std::shared_lock<std::shared_mutex> lock(processLock);
        if (!process) return;
    }
    if (!clipboard) clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        report_log(REPORT_LOG_INFO, __FILE__, "GameManager::SendClipboardData", __LINE__,
                   "get clipboard failed");
        return;
    }
    // The text is the user's: it is never written to the log.
    const QString text = clipboard->text(QClipboard::Clipboard);
    if (text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (process) process->sendClipboardData(bytes.constData(), static_cast<unsigned>(bytes.size()));
}

void GameManager::SendMouseKey(int button, int action, int x, int y, int width, int height) {
    if (!firstFrameShown.load()) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return;
    process->sendMouseKey(0, button, action, x, y, width, height);
    if (!debugEnabled()) return;
    auto* record = new dbg::DebuggerInputData;
    record->set_type(dbg::DIDT_MOUSE_KEY);
    record->mutable_mousekey()->set_key(button);
    record->mutable_mousekey()->set_pressed(action == kKeyDown);
    mirror(record);
}

void GameManager::SendMouseWheel(int delta, int x, int y, int width, int height) {
    if (!firstFrameShown.load()) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return;
    process->sendMouseWheel(0, delta, x, y, width, height);
    if (!debugEnabled()) return;
    auto* record = new dbg::DebuggerInputData;
    record->set_type(dbg::DIDT_MOUSE_WHEEL);
    dbg::DebuggerInputMouseWheelData* wheel = record->mutable_mousewheel();
    wheel->set_z(delta);
    wheel->set_x(x);
    wheel->set_y(y);
    wheel->set_w(width);
    wheel->set_h(height);
    mirror(record);
}

void GameManager::SendMouseMove(int dx, int dy, int x, int y, int width, int height) {
    if (!firstFrameShown.load()) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return;
    process->sendMouseMove(0, dx, dy, x, y, width, height);
    if (!debugEnabled()) return;
    auto* record = new dbg::DebuggerInputData;
    record->set_type(dbg::DIDT_MOUSE_MOVE);
    dbg::DebuggerInputMouseMoveData* move = record->mutable_mousemove();
    move->set_rx(dx);
    move->set_ry(dy);
    move->set_x(x);
    move->set_y(y);
    move->set_w(width);
    move->set_h(height);
    mirror(record);
}

// The frame ledger sends the timing to the record's own session.
bool GameManager::SendFrameInfo(frame_info_t* info) { return reportFrame(info); }

void GameManager::sendImeText(const QString& text) {
    const QVector<uint> points = text.toUcs4();
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) {
        report_log(REPORT_LOG_ERROR, __FILE__, "GameManager::sendImeText", __LINE__, "Invlalid game process");
        return;
    }
    process->sendImeText(0, reinterpret_cast<const uint32_t*>(points.constData()), points.size());
}

bool GameManager::sendGodSwitchGameVideo(int width, int height, int fps) {
    report_log(REPORT_LOG_INFO, __FILE__, "GameManager::sendGodSwitchGameVideo", __LINE__,
               "send change video parameter request: width:%d, height:%d, fps:%d", width, height, fps);
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return false;
    return process->sendGodSwitchGameVideo(static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                                           static_cast<uint16_t>(fps));
}

void GameManager::SetAdaptiveVideo(bool on) {
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (process) process->setAdaptiveVideo(on);
}

void GameManager::SendMicrophoneData(const void* data, int length) {
    // A negative length would read as a huge unsigned one.
    if (!data || length < 0) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (process)
        process->sendMicrophoneEncodeData(static_cast<const uint8_t*>(data), static_cast<unsigned>(length));
}

// The frame ledger gives the record back to its own session, or frees it.
void GameManager::NotifyFrameRendered(frame_info_t* info) { returnFrame(info); }

void GameManager::NotifyUserCloseWindow() {
    {
        std::shared_lock<std::shared_mutex> lock(processLock);
        if (!process) return;
        process->sendClose();
    }
    cg::client::error::ErrorHelper record;
    record.set(cg::client::player::kGameUserClosedWindow, 0, "user close game window manually.");
    emit toNotifyGameStatusOnMainThread(kGameStatusUserClose, record);
}

void GameManager::NotifyUserIdle() {
    {
        std::shared_lock<std::shared_mutex> lock(processLock);
        if (!process) return;
        process->sendClose();
    }
    cg::client::error::ErrorHelper record;
    record.set(cg::client::player::kGameUserIdle, 0, "user long time no act.");
    emit toNotifyGameStatusOnMainThread(kGameStatusUserIdle, record);
}

void GameManager::NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                                       int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                                       int64_t gameOffline, int64_t gameOnline) {
    {
        std::shared_lock<std::shared_mutex> lock(processLock);
        if (!process) return;
        process->sendClose();
    }
    if (statusNotify)
        statusNotify->MaintainStatusCallbackOnMainThread(globalStatus, globalOffline, globalOnline,
                                                         gameStatus, gameOffline, gameOnline);
}

void GameManager::onResetWindowLayout() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    if (gameWindow) gameWindow->resetWindowLayout();
}

void GameManager::onUnlockCursor() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    if (gameWindow) gameWindow->unlockCursor();
}

void GameManager::onToggleDebugSend() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    DebugHelper* debug = DebugHelper::instance();
    // In automatic mode the session start and end drive the channel.
    if (!debug->isEnabled() || debug->isAuto()) return;
    std::string sessionThreadId;
    {
        std::shared_lock<std::shared_mutex> lock(processLock, std::defer_lock);
        if (!t_holdsProcessLock) lock.lock();
        if (!process) return;
        if (!debug->isConnected()) {
            const char* id = process->getThreadId();
            sessionThreadId = id ? id : "";
        }
    }
    if (debug->isConnected())
        debug->stopSend();
    else
        debug->startSend(sessionThreadId);
}

void GameManager::onMarkFlag() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    dumpNextFrame.store(true);
}

namespace {

// The vibration entry point handed to the vibration notice: the motors go
// through the client core's controller manager, whose poll thread owns the
// devices. 0 when handed over (the result is not read).
uint32_t setControllerVibration(uint32_t index, XINPUT_VIBRATION* speeds) {
    if (!speeds || index >= 4) return 160;  // bad arguments
    const cg::client::device::vibration motors{speeds->wLeftMotorSpeed, speeds->wRightMotorSpeed};
    cg::client::device::GameControllerManagerFactory::instance()->setVibration(static_cast<int>(index),
                                                                               &motors);
    return 0;
}

}  // namespace

void GameManager::initGameController() {
    if (controllerManager) return;
    // The client core's controller manager reads the evdev devices itself:
    // there is no controller library to load, so xinputModule stays null and
    // vibration takes the manager's force-feedback path.
    controllerManager = cg::client::device::GameControllerManagerFactory::instance();
    if (!controllerManager) {
        report_log(REPORT_LOG_ERROR, __FILE__, "GameManager::initGameController", __LINE__,
                   "get game controller manager failed");
        return;
    }
    xinputSetState.store(&setControllerVibration);
    // The test agent's virtual controllers arrive like the machine's own.
    if (TestAuto::active() != nullptr) controllerManager->setExtraSource(TestGameController::instance());
    controllerManager->addListener(this);
    if (!controllerManager->open())
        report_log(REPORT_LOG_ERROR, __FILE__, "GameManager::initGameController", __LINE__,
                   "open game controller manager failed");
}

void GameManager::onGameControllerPlugin(int index) {
    if (!validControllerIndex(index)) return;
    controllerPlugged[index].store(true);
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process || process->getState() < kStateGameRunning) return;
    report_log(REPORT_LOG_INFO, __FILE__, "GameManager::onGameControllerPlugin", __LINE__,
               "plugin game controller %d", index);
    process->sendGameControllerPlugin(index);
}

void GameManager::onGameControllerUnplug(int index) {
    if (!validControllerIndex(index)) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process) return;
    controllerPlugged[index].store(false);
    if (process->getState() < kStateGameRunning) return;
    report_log(REPORT_LOG_INFO, __FILE__, "GameManager::onGameControllerUnplug", __LINE__,
               "unplug game controller %d", index);
    process->sendGameControllerUnplug(index);
}

void GameManager::onGameControllerState(int index, const cg::client::device::state* s) {
    if (!validControllerIndex(index) || !s) return;
    std::shared_lock<std::shared_mutex> lock(processLock);
    if (!process || process->getState() < kStateGameRunning) return;
    if (!controllerPlugged[index].exchange(true)) process->sendGameControllerPlugin(index);
    // Controller input counts as user activity for the window's idle countdown.
    if (gameWindow) gameWindow->handleUserAction();
    // Both are the 12-byte gamepad record.
    XINPUT_GAMEPAD pad{s->buttons, s->leftTrigger, s->rightTrigger, s->thumbLX,
                       s->thumbLY, s->thumbRX,     s->thumbRY};
    process->sendGameControllerState(index, &pad);
    if (!debugEnabled()) return;
    auto* record = new dbg::DebuggerInputData;
    record->set_type(dbg::DIDT_GAMECONTROLLER);
    dbg::DebuggerInputGameControllerData* controller = record->mutable_controller();
    controller->set_buttons(s->buttons);
    controller->set_lt(s->leftTrigger);
    controller->set_rt(s->rightTrigger);
    controller->set_lx(s->thumbLX);
    controller->set_ly(s->thumbLY);
    controller->set_rx(s->thumbRX);
    controller->set_ry(s->thumbRY);
    mirror(record);
}

void GameManager::connectTestDevices() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    if (testDevicesConnected || TestAuto::active() == nullptr) return;
    testDevicesConnected = true;
    // The agent emits on the main thread: these run directly, in the order
    // the harness sent its input.
    connect(TestKeyboard::instance(), &TestKeyboard::toKey, this,
            [this](int key, bool down) { SendKeyboardKey(key, 0, down ? kKeyDown : 0, 0); });
    TestMouse* mouse = TestMouse::instance();
    connect(mouse, &TestMouse::toPos, this, [this](float x, float y) {
        const int oldX = testPointerPixels(testPointerX), oldY = testPointerPixels(testPointerY);
        testPointerX = x;
        testPointerY = y;
        const int newX = testPointerPixels(x), newY = testPointerPixels(y);
        SendMouseMove(newX - oldX, newY - oldY, newX, newY, kTestPointerArea, kTestPointerArea);
    });
    connect(mouse, &TestMouse::toKey, this, [this](int button, bool down) {
        SendMouseKey(button, down ? kKeyDown : 0, testPointerPixels(testPointerX),
                     testPointerPixels(testPointerY), kTestPointerArea, kTestPointerArea);
    });
    connect(mouse, &TestMouse::toMove, this, [this](int dx, int dy) {
        SendMouseMove(dx, dy, testPointerPixels(testPointerX), testPointerPixels(testPointerY),
                      kTestPointerArea, kTestPointerArea);
    });
    connect(mouse, &TestMouse::toWheel, this, [this](int z) {
        SendMouseWheel(z, testPointerPixels(testPointerX), testPointerPixels(testPointerY), kTestPointerArea,
                       kTestPointerArea);
    });
}
