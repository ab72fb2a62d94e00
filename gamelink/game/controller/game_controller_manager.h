#pragma once

// Polls up to four game controllers every 33 ms and tells listeners about
// plug, unplug and state changes. One process-wide manager.
//
// Threads: every method from any thread. Listener calls come from the poll
// thread, one at a time, with the manager's lock held: a listener must not
// call the manager's list operations or close() from a notification.

#include "gamelink/game/controller/game_controller.h"
#include "gamelink/gamelink_export.h"

namespace cg {
namespace client {
namespace device {

class GameControllerManagerListener {
public:
    virtual ~GameControllerManagerListener() = default;
    virtual void onGameControllerPlugin(int index) = 0;
    virtual void onGameControllerUnplug(int index) = 0;
    // s is valid during the call only.
    virtual void onGameControllerState(int index, const state* s) = 0;
};

class GAMELINK_API IGameControllerManager {
public:
    virtual ~IGameControllerManager() = default;
    // Launches the poll thread unless it runs; always true. Every present
    // controller is announced again by a new poll thread.
    virtual bool open() = 0;
    // Ends the poll thread and waits for it (after a notice in progress).
    virtual void close() = 0;
    // Does nothing.
    virtual void reserved(int, int) = 0;
    // Appends a listener (not owned) that is not yet in the list; null is ignored.
    virtual void addListener(GameControllerManagerListener* listener) = 0;
    // Removes the first matching entry; null is ignored.
    virtual void removeListener(GameControllerManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    // Force feedback: sets the motors of controller `index` (0..3). The poll
    // thread, which owns the devices, applies it before its next round; a
    // later call for the same index replaces one not yet applied. An index
    // outside 0..3 or a null `v` is ignored; a controller without motors
    // ignores it. The default does nothing (a manager without devices).
    virtual void setVibration(int index, const vibration* v) {
        (void)index;
        (void)v;
    }
    // A second source (not owned; null removes it) read before the devices
    // on every poll: an index it reports wins over the device there, so
    // virtual controllers reach the listeners like real ones. It must stay
    // valid until it is removed or the manager is gone. The default does
    // nothing.
    virtual void setExtraSource(GameController* source) { (void)source; }
};

class GAMELINK_API GameControllerManagerFactory {
public:
    // The manager over the machine's evdev controllers, built on first use and
    // destroyed at process exit; callers never delete it.
    static IGameControllerManager* instance();
};

}  // namespace device
}  // namespace client
}  // namespace cg
