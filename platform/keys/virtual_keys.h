#pragma once

// X11 keys as the game server reads them: the Windows virtual-key code that
// the input protocol carries, the key's location on the keyboard and the
// lock-key bits.
//
// Locations: 0 standard, 1 left, 2 right, 3 numeric keypad. Lock bits:
// 1 Caps Lock, 2 Num Lock, 4 Scroll Lock.
//
// A keypad key whose meaning Num Lock changes is located 3 either way: with
// Num Lock on keypad 4 is VK_NUMPAD4 (100), with it off it is VK_LEFT (37),
// told apart from the arrow block (location 0) by its location only, as a
// Windows keyboard tells them apart by the missing extended bit. Keypad 5
// with Num Lock off is VK_CLEAR (12) at location 0, as Windows reports it.
//
// Threads: keyFromKeysym and lockBitsFromState are pure. A KeyTranslator
// reads its display's keymap and must be used on the thread that owns that
// display connection.

#include <cstdint>

typedef struct _XDisplay Display;

namespace morva::platform::keys {

struct KeyInfo {
    int virtualKey = 0;  // 0 when the key has no virtual-key code
    int location = 0;

    bool operator==(const KeyInfo& o) const { return virtualKey == o.virtualKey && location == o.location; }
};

enum : int { kLocationStandard = 0, kLocationLeft = 1, kLocationRight = 2, kLocationKeypad = 3 };
enum : int { kLockCaps = 1, kLockNum = 2, kLockScroll = 4 };

// The virtual key and location of one X keysym. Letters give their upper
// case code whatever the case of the keysym.
KeyInfo keyFromKeysym(unsigned long keysym);

// Lock bits from an X state word, given the modifier masks that Num Lock
// and Scroll Lock are bound to (0 for a lock bound to none). Caps Lock is
// X's LockMask.
int lockBitsFromState(uint32_t state, uint32_t numLockMask, uint32_t scrollLockMask);

class KeyTranslator {
public:
    // Reads the modifier masks of Num Lock and Scroll Lock from the display's
    // keyboard description. The display is not owned and must outlive this.
    explicit KeyTranslator(Display* display);

    // The key of a hardware key code pressed in the X state `state`. The
    // keypad is read at the level that the state's Num Lock selects; every
    // other key at its base level of the state's group, so that Shift and
    // Caps Lock do not change the code (Shift+1 is still '1').
    KeyInfo translate(uint32_t keycode, uint32_t state) const;

    int lockBits(uint32_t state) const { return lockBitsFromState(state, m_numLockMask, m_scrollLockMask); }

    uint32_t numLockMask() const { return m_numLockMask; }

private:
    Display* m_display;
    uint32_t m_numLockMask = 0;
    uint32_t m_scrollLockMask = 0;
};

}  // namespace morva::platform::keys
