/*
 * Matches key events against one game's combination codes by keeping a single mask in the layout
 * of those codes. init copies a row into m_codes and sets the handler; keyDown collects modifier
 * bits; keyUp adds the released key, compares the whole mask and calls the handler.
 */
#include "morvacommon/game/shortcut_manager.h"

#include <cstdio>

#include "morvacommon/game/game_shortcuts_interface.h"

namespace {

constexpr int kVkShift = 0x10;
constexpr int kVkControl = 0x11;
constexpr int kVkMenu = 0x12;
constexpr int kVkF1 = 0x70;
constexpr int kVkF12 = 0x7B;

}  // namespace

ShortcutManager::ShortcutManager() {
    const Codes defaults = {0x07A, 0x07B, 0x777, 0x379};
    // These games use F11 and F12 themselves, so their codes need CTRL.
    const Codes withCtrl = {0x17A, 0x17B, 0x777, 0x379};
    m_rows[0] = defaults;
    for (int gameId : {100026, 100027, 110003, 110005, 400001, 500001}) m_rows[gameId] = withCtrl;
}

bool ShortcutManager::init(int gameId, IGameShortcutsInterface* handler) {
    if (gameId == 0 || !handler) return false;
    auto row = m_rows.find(gameId);
    // Row 0 exists from the constructor on, so this lookup adds nothing to the map.
    m_codes = row != m_rows.end() ? row->second : m_rows[0];
    m_handler = handler;
    return true;
}

bool ShortcutManager::codeText(int code, std::string& text) {
    const int key = code & 0xFF;
    if (key < kVkF1 || key > kVkF12) return false;
    std::string out;
    const struct {
        int bit;
        const char* name;
    } names[] = {{kCtrl, "CTRL"}, {kAlt, "ALT"}, {kShift, "SHIFT"}};
    for (const auto& n : names) {
        if (!(code & n.bit)) continue;
        if (!out.empty()) out += "+";
        out += n.name;
    }
    char function[8];
    // F1 is 0x70, so 0x7A - 0x6F gives 11 and the text F11.
    std::snprintf(function, sizeof function, "F%d", key - 0x6F);
    if (!out.empty()) out += "+";
    out += function;
    // Written only on success, so a refused code leaves the caller's text as it was.
    text = out;
    return true;
}

bool ShortcutManager::getShortcutTexts(std::string& fullScreen, std::string& unlockCursor) {
    return codeText(m_codes[kFullScreen], fullScreen) && codeText(m_codes[kUnlockCursor], unlockCursor);
}

void ShortcutManager::keyDown(int key) {
    switch (key) {
        case kVkControl:
            m_modifierMask |= kCtrl;
            break;
        case kVkMenu:
            m_modifierMask |= kAlt;
            break;
        case kVkShift:
            m_modifierMask |= kShift;
            break;
        default:
            break;
    }
}

void ShortcutManager::keyUp(int key) {
    if (!m_handler) return;
    switch (key) {
        case kVkControl:
            m_modifierMask &= ~(kCtrl | 0xFF);
            return;
        case kVkMenu:
            m_modifierMask &= ~(kAlt | 0xFF);
            return;
        case kVkShift:
            m_modifierMask &= ~(kShift | 0xFF);
            return;
        default:
            break;
    }
    // With CTRL and ALT held, releasing F10 gives 0x300 | 0x79 = 0x379.
    m_modifierMask |= key & 0xFF;
    // The handler may disable the table (clear) while it runs: keep it.
    IGameShortcutsInterface* handler = m_handler;
    // The whole mask must be equal: CTRL+F12 is 0x17B and does not match 0x07B.
    if (m_modifierMask == m_codes[kUnlockCursor])
        handler->onUnlockCursor();
    else if (m_modifierMask == m_codes[kDebugSend])
        handler->onToggleDebugSend();
    else if (m_modifierMask == m_codes[kFrameDump])
        handler->onMarkFlag();
    // A key left in the mask would spoil the next one: 0x77 | 0x7B is 0x7F, which matches nothing.
    m_modifierMask &= ~(key & 0xFF);
}

void ShortcutManager::clear() { m_handler = nullptr; }
