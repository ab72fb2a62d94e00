#pragma once

// The sink through which the game window and the microphone capture hand
// input and window events to the game session. Implemented by GameManager.
// SendMicrophoneData arrives on the microphone thread, every other call on
// the main thread. A pure interface: never deleted through it.
//
// Key locations: 0 standard, 1 left, 2 right, 3 numeric keypad. Lock bits:
// 1 Caps Lock, 2 Num Lock, 4 Scroll Lock. Actions: 1 down, 0 up. Mouse
// buttons: 1 left, 2 right, 3 middle, 4 first extra, 5 second extra, 0 other.

#include <QString>

#include <cstdint>

#include "gamelink/debug/frame_info.h"
#include "morvacommon/service/maintain_service.h"

class IGameMessageDispatchDelegate {
public:
    virtual void SendFocusIn() = 0;
    virtual void SendFocusOut() = 0;
    virtual void SendKeyboardKey(int key, int location, int action, int modifiers) = 0;
    virtual void SendClipboardData() = 0;
    virtual void SendMouseKey(int button, int action, int x, int y, int width, int height) = 0;
    virtual void SendMouseWheel(int delta, int x, int y, int width, int height) = 0;
    virtual void SendMouseMove(int dx, int dy, int x, int y, int width, int height) = 0;
    virtual bool SendFrameInfo(frame_info_t* info) = 0;
    virtual void sendImeText(const QString& text) = 0;
    virtual bool sendGodSwitchGameVideo(int width, int height, int fps) = 0;
    virtual void SetAdaptiveVideo(bool on) = 0;
    virtual void SendMicrophoneData(const void* data, int length) = 0;
    // The record's ownership passes to the session.
    virtual void NotifyFrameRendered(frame_info_t* info) = 0;
    virtual void NotifyUserCloseWindow() = 0;
    virtual void NotifyUserIdle() = 0;
    virtual void NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                                      int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                                      int64_t gameOffline, int64_t gameOnline) = 0;

protected:
    // Never owned through this interface: deleting through it does not compile.
    ~IGameMessageDispatchDelegate() = default;
};
