#include "morvacommon/game/shortcut_manager.h"

// Placeholder bodies: the table is disabled and never fires.
ShortcutManager::ShortcutManager() = default;
ShortcutManager::~ShortcutManager() = default;

bool ShortcutManager::init(int gameId, IGameShortcutsInterface* h) {
    if (gameId == 0 || h == nullptr) return false;
    handler = h;
    return true;
}

bool ShortcutManager::getShortcutTexts(std::string& fullScreenText, std::string& unlockCursorText) {
    fullScreenText.clear();
    unlockCursorText.clear();
    return true;
}

void ShortcutManager::keyDown(int) {}
void ShortcutManager::keyUp(int) {}
void ShortcutManager::clear() { handler = nullptr; }
