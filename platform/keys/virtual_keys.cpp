/*
 * Translates X11 key codes and keysyms into Windows virtual-key codes with a keyboard location.
 * KeyTranslator asks Xkb for the keysym of a pressed key, and keyFromKeysym maps it, first by
 * arithmetic on contiguous ranges and then by a linear search of kTable. The lock masks are looked
 * up once at construction and serve lockBits afterwards, whereas translate consults the display's
 * keymap on each call.
 */
#include "platform/keys/virtual_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace morva::platform::keys {

namespace {

struct Entry {
    unsigned long keysym;
    int virtualKey;
    int location;
};

// Keys outside the ranges handled by code in keyFromKeysym.
const Entry kTable[] = {
    {XK_BackSpace, 8, 0},
    {XK_Tab, 9, 0},
    {XK_ISO_Left_Tab, 9, 0},
    {XK_Clear, 12, 0},
    {XK_Return, 13, 0},
    {XK_Shift_L, 16, 1},
    {XK_Shift_R, 16, 2},
    {XK_Control_L, 17, 1},
    {XK_Control_R, 17, 2},
    {XK_Alt_L, 18, 1},
    {XK_Alt_R, 18, 2},
    {XK_Meta_L, 18, 1},
    {XK_Meta_R, 18, 2},
    // AltGr is the right Alt of a Windows keyboard.
    {XK_ISO_Level3_Shift, 18, 2},
    {XK_Pause, 19, 0},
    {XK_Caps_Lock, 20, 0},
    {XK_Escape, 27, 0},
    {XK_space, 32, 0},
    {XK_Prior, 33, 0},
    {XK_Next, 34, 0},
    {XK_End, 35, 0},
    {XK_Home, 36, 0},
    {XK_Left, 37, 0},
    {XK_Up, 38, 0},
    {XK_Right, 39, 0},
    {XK_Down, 40, 0},
    {XK_Select, 41, 0},
    {XK_Print, 44, 0},
    {XK_Execute, 43, 0},
    {XK_Insert, 45, 0},
    {XK_Delete, 46, 0},
    {XK_Help, 47, 0},
    {XK_Super_L, 91, 1},
    {XK_Super_R, 92, 2},
    {XK_Menu, 93, 0},
    // The keypad with Num Lock off: the navigation keys, located on the pad.
    {XK_KP_Prior, 33, 3},
    {XK_KP_Next, 34, 3},
    {XK_KP_End, 35, 3},
    {XK_KP_Home, 36, 3},
    {XK_KP_Left, 37, 3},
    {XK_KP_Up, 38, 3},
    {XK_KP_Right, 39, 3},
    {XK_KP_Down, 40, 3},
    {XK_KP_Insert, 45, 3},
    {XK_KP_Delete, 46, 3},
    {XK_KP_Begin, 12, 0},
    {XK_KP_Enter, 13, 3},
    {XK_KP_Multiply, 106, 3},
    {XK_KP_Add, 107, 3},
    {XK_KP_Separator, 108, 3},
    {XK_KP_Subtract, 109, 3},
    {XK_KP_Decimal, 110, 3},
    {XK_KP_Divide, 111, 3},
    {XK_Num_Lock, 144, 0},
    {XK_Scroll_Lock, 145, 0},
    // Punctuation of a US layout, by the key's unshifted keysym.
    {XK_semicolon, 186, 0},
    {XK_equal, 187, 0},
    {XK_comma, 188, 0},
    {XK_minus, 189, 0},
    {XK_period, 190, 0},
    {XK_slash, 191, 0},
    {XK_grave, 192, 0},
    {XK_bracketleft, 219, 0},
    {XK_backslash, 220, 0},
    {XK_bracketright, 221, 0},
    {XK_apostrophe, 222, 0},
    {XK_less, 226, 0},
};

// These bounds take in the keypad's digits, operators and navigation keysyms, so a pad key is
// recognised with Num Lock on or off.
bool isKeypadKeysym(unsigned long sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }

uint32_t maskOf(Display* display, KeySym sym) {
    if (!display) return 0;
    return XkbKeysymToModifiers(display, sym);
}

}  // namespace

KeyInfo keyFromKeysym(unsigned long sym) {
    if (sym >= XK_a && sym <= XK_z) return {static_cast<int>(sym - XK_a) + 'A', 0};
    if (sym >= XK_A && sym <= XK_Z) return {static_cast<int>(sym - XK_A) + 'A', 0};
    if (sym >= XK_0 && sym <= XK_9) return {static_cast<int>(sym - XK_0) + '0', 0};
    // Keypad 4 gives 4 + 96 = 100 at location 3, while the main row's 4 gives '4', which is 52, at
    // location 0.
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return {static_cast<int>(sym - XK_KP_0) + 96, 3};
    // F5 is 4 past F1, so it gives 116.
    if (sym >= XK_F1 && sym <= XK_F24) return {static_cast<int>(sym - XK_F1) + 112, 0};
    for (const Entry& e : kTable) {
        if (e.keysym == sym) return {e.virtualKey, e.location};
    }
    // Keysyms without a mapping, NoSymbol among them, end here with virtual key 0.
    return {};
}

int lockBitsFromState(uint32_t state, uint32_t numLockMask, uint32_t scrollLockMask) {
    int bits = 0;
    if (state & LockMask) bits |= kLockCaps;
    if (numLockMask && (state & numLockMask)) bits |= kLockNum;
    if (scrollLockMask && (state & scrollLockMask)) bits |= kLockScroll;
    return bits;
}

// A null display leaves both masks 0, so Num Lock and Scroll Lock are never reported and translate
// returns an empty KeyInfo. A lock key bound to another modifier later needs a new translator, as
// the masks are not read again.
KeyTranslator::KeyTranslator(Display* display)
    : m_display(display),
      m_numLockMask(maskOf(display, XK_Num_Lock)),
      m_scrollLockMask(maskOf(display, XK_Scroll_Lock)) {}

KeyInfo KeyTranslator::translate(uint32_t keycode, uint32_t state) const {
    // The range check comes before the casts to KeyCode, which holds one byte: 264 would wrap to 8
    // and name another key.
    if (!m_display || keycode < 8 || keycode > 255) return {};
    // The full state first: it gives the keypad's Num Lock level.
    KeySym sym = NoSymbol;
    unsigned int consumed = 0;
    // The result counts only for keypad keysyms. Shift+1 yields XK_exclam here, which has no table
    // entry, so it falls through to the base level below, where XK_1 gives 49.
    if (XkbLookupKeySym(m_display, static_cast<KeyCode>(keycode), state, &consumed, &sym) &&
        isKeypadKeysym(sym))
        return keyFromKeysym(sym);
    const int group = XkbGroupForCoreState(state);
    sym = XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(keycode), group, 0);
    // A key may have symbols in the first group only; without this fallback it would have no code
    // while another layout group is active.
    if (sym == NoSymbol && group != 0)
        sym = XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(keycode), 0, 0);
    return keyFromKeysym(sym);
}

}  // namespace morva::platform::keys
