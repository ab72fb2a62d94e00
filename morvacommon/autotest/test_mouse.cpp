/*
 * Hands out one shared TestMouse, built on the first call.
 */
#include "morvacommon/autotest/test_mouse.h"

TestMouse* TestMouse::instance() {
    static TestMouse* mouse = new TestMouse;
    return mouse;
}
