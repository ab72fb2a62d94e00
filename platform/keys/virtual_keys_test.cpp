/*
 * Checks that X key symbols, modifier states and key events turn into Windows virtual-key codes,
 * key locations and lock bits. The first two tests feed plain functions from tables and need no
 * display. The others run on a fixture that starts an Xvfb server with a focused window for each
 * test, so a key sent through XTest comes back as the event a real key press would give. The
 * event's keycode and state then go to a KeyTranslator on the same connection; the last test makes
 * these values by hand instead.
 */
#include "platform/keys/virtual_keys.h"

#include "platform/display/xvfb_server.h"

// GoogleTest before Xlib, whose None and Bool macros break its templates.
#include <gtest/gtest.h>
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

namespace morva::platform::keys {
namespace {

// The codes follow simple runs: F1 is 112, so F12 is 112 + 11 = 123 and F24 is 135; keypad digits
// start at 96, so KP_4 is 100. Letters give the upper-case character for either case of the
// symbol.
TEST(KeyFromKeysym, GivesTheWindowsCodeAndLocation) {
    struct Case {
        unsigned long keysym;
        // Location is 0 for a standard key, 1 for left, 2 for right and 3 for the keypad.
        // XK_KP_Begin is expected at 0 although it is a keypad symbol.
        KeyInfo want;
    } cases[] = {
        {XK_Shift_L, {16, 1}},
        {XK_Shift_R, {16, 2}},
        {XK_Control_L, {17, 1}},
        {XK_Control_R, {17, 2}},
        {XK_Alt_L, {18, 1}},
        {XK_Alt_R, {18, 2}},
        {XK_ISO_Level3_Shift, {18, 2}},
        {XK_Super_L, {91, 1}},
        {XK_Super_R, {92, 2}},
        // The arrow block and the navigation keys are standard...
        {XK_Left, {37, 0}},
        {XK_Home, {36, 0}},
        {XK_Prior, {33, 0}},
        {XK_Delete, {46, 0}},
        {XK_Return, {13, 0}},
        // ...their keypad twins (Num Lock off) are on the pad.
        {XK_KP_Left, {37, 3}},
        {XK_KP_Home, {36, 3}},
        {XK_KP_Prior, {33, 3}},
        {XK_KP_Delete, {46, 3}},
        {XK_KP_Insert, {45, 3}},
        {XK_KP_Enter, {13, 3}},
        {XK_KP_Begin, {12, 0}},
        {XK_KP_0, {96, 3}},
        {XK_KP_4, {100, 3}},
        {XK_KP_9, {105, 3}},
        {XK_KP_Divide, {111, 3}},
        {XK_KP_Multiply, {106, 3}},
        {XK_a, {'A', 0}},
        {XK_Z, {'Z', 0}},
        {XK_0, {'0', 0}},
        {XK_F1, {112, 0}},
        {XK_F12, {123, 0}},
        {XK_F24, {135, 0}},
        {XK_space, {32, 0}},
        {XK_Escape, {27, 0}},
        {XK_minus, {189, 0}},
        {XK_grave, {192, 0}},
        {XK_Num_Lock, {144, 0}},
        {XK_exclam, {0, 0}},
        {NoSymbol, {0, 0}},
    };
    for (const Case& c : cases) {
        const KeyInfo got = keyFromKeysym(c.keysym);
        // Code and location are compared apart, so a failure shows which half is wrong, with the
        // symbol's name.
        EXPECT_EQ(got.virtualKey, c.want.virtualKey) << XKeysymToString(c.keysym);
        EXPECT_EQ(got.location, c.want.location) << XKeysymToString(c.keysym);
    }
}

TEST(LockBits, FromTheStateAndTheLockMasks) {
    EXPECT_EQ(lockBitsFromState(0, Mod2Mask, Mod5Mask), 0);
    EXPECT_EQ(lockBitsFromState(LockMask, Mod2Mask, Mod5Mask), kLockCaps);
    // Shift is in the state too, but it is no lock and must leave no bit.
    EXPECT_EQ(lockBitsFromState(Mod2Mask | ShiftMask, Mod2Mask, Mod5Mask), kLockNum);
    // The three lock bits together fill the low three bits, hence 7.
    EXPECT_EQ(lockBitsFromState(LockMask | Mod2Mask | Mod5Mask, Mod2Mask, Mod5Mask), 7);
    // A lock bound to no modifier is never reported.
    EXPECT_EQ(lockBitsFromState(Mod5Mask, Mod2Mask, 0), 0);
}

// A display of a private Xvfb with one mapped window that takes the keys.
class KeyTranslatorTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so it has to cope with a
    // display that was never opened.
    void SetUp() override {
        m_xvfb = std::make_unique<testing::XvfbServer>("640x480x24");
        ASSERT_TRUE(m_xvfb->running());
        m_display = XOpenDisplay(m_xvfb->display().c_str());
        ASSERT_NE(m_display, nullptr);
        int ev, err, major, minor;
        ASSERT_TRUE(XTestQueryExtension(m_display, &ev, &err, &major, &minor));
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 200, 0, 0, 0);
        // StructureNotifyMask has to be selected before the window is mapped, or the MapNotify
        // awaited below would never arrive.
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        XEvent e;
        do XNextEvent(m_display, &e);
        while (e.type != MapNotify);
        // X refuses the focus for a window that is not viewable, hence the wait for MapNotify
        // first. XSync then returns once the server has handled the request, so keys typed
        // afterwards reach this window.
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }
    void TearDown() override {
        // The connection closes here, before m_xvfb is destroyed along with the fixture object.
        if (m_display) XCloseDisplay(m_display);
    }

    // Gives 0 when no key of the server's keyboard map carries the symbol; tests that type a key
    // check for that where it matters.
    KeyCode code(KeySym sym) { return XKeysymToKeycode(m_display, sym); }

    // Presses and releases the key through XTest and returns its KeyPress.
    XKeyEvent typeKey(KeyCode keycode) {
        XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        XFlush(m_display);
        XEvent e;
        pollfd p{ConnectionNumber(m_display), POLLIN, 0};
        for (;;) {
            // XPending comes first because Xlib may already have read the event into its own
            // queue; the socket would then stay silent and poll would wait in vain.
            if (XPending(m_display) == 0 && poll(&p, 1, 10000) <= 0) {
                ADD_FAILURE() << "no key press within 10 s";
                return {};
            }
            XNextEvent(m_display, &e);
            if (e.type == KeyPress) {
                XEvent release;
                // Takes the matching release off the queue as well, so the next call starts
                // without leftovers and the key is known to be up again.
                XWindowEvent(m_display, m_window, KeyReleaseMask, &release);
                return e.xkey;
            }
        }
    }

    std::unique_ptr<testing::XvfbServer> m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
};

TEST_F(KeyTranslatorTest, XTestKeysGiveTheirSideAndPadLocation) {
    KeyTranslator keys(m_display);
    struct Case {
        KeySym sym;
        KeyInfo want;
    } cases[] = {
        {XK_Shift_R, {16, 2}},   {XK_Shift_L, {16, 1}},  {XK_Control_L, {17, 1}},
        {XK_Control_R, {17, 2}}, {XK_Alt_L, {18, 1}},    {XK_Right, {39, 0}},
        {XK_Return, {13, 0}},    {XK_KP_Enter, {13, 3}}, {XK_a, {'A', 0}},
    };
    for (const Case& c : cases) {
        ASSERT_NE(code(c.sym), 0) << XKeysymToString(c.sym);
        // The state of a KeyPress is the one just before the press, so a modifier key's own bit is
        // not in it.
        const XKeyEvent e = typeKey(code(c.sym));
        EXPECT_EQ(keys.translate(e.keycode, e.state), c.want) << XKeysymToString(c.sym);
    }
}

TEST_F(KeyTranslatorTest, KeypadFollowsNumLock) {
    KeyTranslator keys(m_display);
    // With a mask of 0 the Num Lock off check below would pass whatever the state was.
    ASSERT_NE(keys.numLockMask(), 0u);
    const KeyCode kp4 = code(XK_KP_4);
    ASSERT_NE(kp4, 0);
    // Num Lock off: the left arrow, on the pad.
    XKeyEvent off = typeKey(kp4);
    EXPECT_EQ(off.state & keys.numLockMask(), 0u);
    EXPECT_EQ(keys.translate(off.keycode, off.state), (KeyInfo{37, 3}));
    EXPECT_EQ(keys.lockBits(off.state) & kLockNum, 0);

    // One press and release toggles the lock. The keycode of the pad key stays the same, so the
    // change from 37 to 100 comes from the Num Lock bit in the state alone.
    typeKey(code(XK_Num_Lock));
    XKeyEvent on = typeKey(kp4);
    EXPECT_NE(on.state & keys.numLockMask(), 0u);
    EXPECT_EQ(keys.translate(on.keycode, on.state), (KeyInfo{100, 3}));
    EXPECT_EQ(keys.lockBits(on.state) & kLockNum, kLockNum);
    typeKey(code(XK_Num_Lock));
}

TEST_F(KeyTranslatorTest, ShiftAndCapsLockKeepTheBaseCode) {
    KeyTranslator keys(m_display);
    // Shift+1 types an exclamation mark, a symbol the table above maps to code 0, so the
    // translator must look at the key's unshifted symbol.
    EXPECT_EQ(keys.translate(code(XK_1), ShiftMask), (KeyInfo{'1', 0}));
    EXPECT_EQ(keys.translate(code(XK_a), LockMask), (KeyInfo{'A', 0}));
    EXPECT_EQ(keys.lockBits(LockMask), kLockCaps);
    // X keycodes run from 8 to 255; 0 and 300 lie outside on either side and must give an empty
    // KeyInfo.
    EXPECT_EQ(keys.translate(0, 0), KeyInfo{});
    EXPECT_EQ(keys.translate(300, 0), KeyInfo{});
}

}  // namespace
}  // namespace morva::platform::keys
