#include "morvacommon/autotest/test_keyboard.h"

TestKeyboard* TestKeyboard::instance() {
    // Never destroyed: receivers may still be connected at exit.
    static TestKeyboard* keyboard = new TestKeyboard;
    return keyboard;
}
