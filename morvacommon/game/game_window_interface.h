#pragma once

// The game's top window as the session driver (GameManager) sees it.
// Implemented by GameWindow.
//
// An operation marked "re-posts" checks the calling thread: on a thread other
// than the one that constructed the window it emits the window's queued
// signal of the same name with the same arguments and returns; on the
// window's own thread it does the work at once. toggleShowFullScreen and
// notifyConnectState always go through their queued signal.
//
// Frame records are handed over by pointer; the session frees a record after
// NotifyFrameRendered. The window reads width, height, frame rate and loss
// and writes loss and pts0.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>

#include "gamelink/debug/frame_info.h"
#include "gamelink/measure/perf_info.h"
#include "morvacommon/game/game_message_dispatch_delegate.h"
#include "morvacommon/widgets/custom/morva_normal_window.h"

// Bit of _frame_info_t::flags: the driver has already reported the frame's
// timing (IProcess::sendFrameInfo), so renderFrame must not report it again.
constexpr uint8_t kFrameFlagReported = 0x02;

class IGameWindowInterface : public MorvaNormalWindow {
    Q_OBJECT
public:
    explicit IGameWindowInterface(QWidget* parent = nullptr) : MorvaNormalWindow(parent) {}

    // Main thread. False when the sink is null (nothing else changes).
    virtual bool init(IGameMessageDispatchDelegate* sink, const QString& gameId, const QString& title,
                      int unused) = 0;
    virtual void uninit() = 0;
    // Also lets a decode thread that waits on a renderer reset go on.
    virtual void disconnectResetRender() = 0;
    // Native window of the render widget, the session's render target; 0 gives up the game.
    virtual WId renderWinId() = 0;
    virtual void toggleShowFullScreen() = 0;
    virtual void changeCursorVisibility(bool visible) = 0;  // re-posts
    virtual void changeCursorPos(float x, float y) = 0;     // re-posts; fractions of the game area
    virtual void handleUserAction() = 0;                    // re-posts; cancels the idle countdown
    virtual bool inputBegin() = 0;
    virtual bool inputEnd() = 0;
    virtual void renderFrame(frame_info_t* info) = 0;
    // Loss 0 and Y data present: copies the picture into the renderer,
    // resetting it first when the picture's size or strides changed. On the
    // main thread (where the driver presents) the reset is done at once; on
    // another thread it blocks on the main thread.
    virtual void processVideoFrameWithData(frame_info_t* info, uint8_t** planes, int* strides) = 0;
    // Decode thread, loss 0 and no plane data (the hardware path drew it).
    virtual void processVideoFrameWithNoData(frame_info_t* info) = 0;
    virtual void updateStats(_perf_info_t perf, int frameRate, float bitRate) = 0;
    virtual void setTipText(QString text) = 0;
    virtual void resetWindowLayout() = 0;
    virtual void unlockCursor() = 0;
    virtual void setShortcutTexts(const std::string& fullScreenKey, const std::string& unlockCursorKey) = 0;
    virtual void changeImeInputState(bool enable) = 0;                       // re-posts
    virtual void updateImeInputPos(float x, float yTop, float yBottom) = 0;  // re-posts
    virtual void notifyVideoLagging() = 0;
    // Copies the bytes before it re-posts.
    virtual void setCursorImageNew(const void* data, int length) = 0;
    virtual void setCursorImageIndex(uint32_t index) = 0;  // re-posts
    // Carried out on the microphone thread.
    virtual void setMicrophoneEnabled(bool enable) = 0;
    // 0 reconnecting, 1 connected again.
    virtual void notifyConnectState(uint32_t state) = 0;
    // Read from the decode thread.
    virtual bool isMinimized() = 0;
    virtual void setHiJackUrl(QString url) = 0;  // re-posts
    // Main thread, before the window is first shown: the stream the session
    // asks for (pixels, frames a second), so that the renderer for it and
    // its OpenGL context exist, and its shaders are built, before the first
    // picture arrives instead of holding the main thread then.
    virtual void prepareRender(int width, int height, int fps) = 0;

signals:
    // Main thread, from inside the paint: the game area's renderer painted a
    // frame and presented it (its buffers swapped). The driver presents the
    // next picture only after it.
    void framePainted();
};
