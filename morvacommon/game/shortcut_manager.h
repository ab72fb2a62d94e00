#pragma once

// The in-game hotkey table of one game: the four combination codes of the
// game's row (full screen, unlock cursor, debug sending, frame dump) and the
// modifier keys now held. A combination code is a function-key virtual-key
// code (0x70 F1 to 0x7B F12) in its low byte with 0x100 CTRL, 0x200 ALT and
// 0x400 SHIFT. Fires the handler on the release of the function key while
// exactly the combination's modifiers are held.
//
// Threads: main thread only (GameManager's key path and its start and stop).

#include <array>
#include <map>
#include <string>

class IGameShortcutsInterface;

class ShortcutManager {
public:
    ShortcutManager();
    ~ShortcutManager();

    ShortcutManager(const ShortcutManager&) = delete;
    ShortcutManager& operator=(const ShortcutManager&) = delete;

    // False for game id 0 or a null handler. A game without a row of its own
    // uses the default row. Enables the table.
    bool init(int gameId, IGameShortcutsInterface* handler);
    // The texts of the full-screen and unlock-cursor codes ("CTRL+F11");
    // false when either code has none.
    bool getShortcutTexts(std::string& fullScreenText, std::string& unlockCursorText);
    void keyDown(int key);
    void keyUp(int key);
    // Disables the table: the handler becomes null, codes and mask stay.
    void clear();

private:
    IGameShortcutsInterface* handler = nullptr;  // not owned; null while disabled
    std::map<int, std::array<int, 4>> rows;      // game id -> the four codes
    std::array<int, 4> codes{};
    int modifierMask = 0;
};
