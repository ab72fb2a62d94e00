#pragma once

// The in-game hotkey table of GameManager. Each game has four combination
// codes (full screen, unlock cursor, debug sending, frame dump): a function
// key's virtual-key code (VK_F1 0x70 .. VK_F12 0x7B) in the low byte plus
// 0x100 CTRL, 0x200 ALT, 0x400 SHIFT. A combination fires on the release of
// its function key while exactly its modifiers are held; the full-screen code
// is only shown to the window as text.
//
// Threads: main thread only (GameManager feeds it from SendKeyboardKey).

#include <array>
#include <map>
#include <string>

class IGameShortcutsInterface;

class ShortcutManager {
public:
    // The modifier bits of a combination code.
    static constexpr int kCtrl = 0x100;
    static constexpr int kAlt = 0x200;
    static constexpr int kShift = 0x400;

    ShortcutManager();
    ShortcutManager(const ShortcutManager&) = delete;
    ShortcutManager& operator=(const ShortcutManager&) = delete;

    // Enables the table with the row of `gameId` (the default row when the
    // game has none). False, changing nothing, for game id 0 or a null
    // handler. The held modifiers are kept.
    bool init(int gameId, IGameShortcutsInterface* handler);
    // The texts of the full-screen and unlock-cursor codes ("CTRL+F11");
    // false when either code is no function-key combination.
    bool getShortcutTexts(std::string& fullScreen, std::string& unlockCursor);
    // A key went down or up (virtual-key code). keyDown tracks the modifiers
    // even while the table is disabled; keyUp does nothing then.
    void keyDown(int key);
    void keyUp(int key);
    // Disables the table; the codes and the held modifiers stay.
    void clear();

    // The text of one combination code; false when its low byte is no
    // function key.
    static bool codeText(int code, std::string& text);

private:
    enum Slot { kFullScreen = 0, kUnlockCursor = 1, kDebugSend = 2, kFrameDump = 3 };
    using Codes = std::array<int, 4>;

    IGameShortcutsInterface* m_handler = nullptr;  // not owned; null while disabled
    std::map<int, Codes> m_rows;                   // game id -> codes; 0 is the default row
    Codes m_codes{};                               // of the current game
    int m_modifierMask = 0;                        // held modifiers (+ the key being released)
};
