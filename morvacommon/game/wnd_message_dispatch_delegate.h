#pragma once

// The receiver of the in-game frame's Qt events and native window events.
// The frame (CustomWindow) calls it; GameWindow implements it. Every call
// arrives on the main thread. A pure interface: never deleted through it.

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cstdint>

#include "morvacommon/game/native_input.h"
#include "morvacommon/service/maintain_service.h"

class IWndMessageDispatchDelegate {
public:
    // The frame became active while the cursor is inside it.
    virtual void onFocusIn() = 0;
    virtual void onFocusOut() = 0;
    virtual void onKeyPressEvent(QKeyEvent* event) = 0;    // not called by the frame
    virtual void onKeyReleaseEvent(QKeyEvent* event) = 0;  // not called by the frame
    virtual void onMousePressEvent(QMouseEvent* event) = 0;
    virtual void onMouseReleaseEvent(QMouseEvent* event) = 0;
    virtual void onWheelEvent(QWheelEvent* event) = 0;
    virtual void onRawInput(const NativeRawMouse* input) = 0;
    virtual void onMouseMoveEvent(QMouseEvent* event) = 0;  // not called by the frame
    // Pointer motion over the frame, in frame pixels.
    virtual void onMouseMove(int x, int y) = 0;
    virtual void onMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                                  int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                                  int64_t gameOffline, int64_t gameOnline) = 0;
    // The frame's close event and its float-button exit entry.
    virtual void onRequestExit() = 0;
    virtual void onUserIdleTimeout() = 0;
    virtual void onSetAdaptiveVideo(bool on) = 0;  // not called by the frame
    virtual void onKeyDown(const NativeKeyMessage* message) = 0;  // KeyDown, SysKeyDown
    virtual void onKeyUp(const NativeKeyMessage* message) = 0;    // KeyUp, SysKeyUp

protected:
    // Never owned through this interface: deleting through it does not compile.
    ~IWndMessageDispatchDelegate() = default;
};
