#pragma once

// Target of the in-game hotkeys. Implemented by GameManager; called by its
// shortcut table on the main thread, on the key-up of the matching
// combination. A pure interface: never deleted through it.

class IGameShortcutsInterface {
public:
    virtual void onResetWindowLayout() = 0;
    virtual void onUnlockCursor() = 0;
    virtual void onToggleDebugSend() = 0;
    virtual void onMarkFlag() = 0;

protected:
    // Never owned through this interface: deleting through it does not compile.
    ~IGameShortcutsInterface() = default;
};
