#pragma once

// The input debugger: every keyboard key, mouse button, mouse move, wheel
// turn, text and controller state the session sends, into "input.morvadmp".
// Each record's sub-type is its DebuggerInputDataType and its payload the
// leaf message alone (no DebuggerInputData envelope).
//
// Threads: written from the session's keyboard, mouse and controller paths
// at once; the writes are serialised.

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerInput : public IDebugger {
public:
    // Sub-type 1; rejected for null or "".
    virtual bool writeString(const char* str) = 0;
    // Sub-type 2: index and the state's buttons, triggers and sticks;
    // rejected for a null state.
    virtual bool writeGCState(int32_t index, const XINPUT_GAMEPAD* state) = 0;
    // Writes nothing; true.
    virtual bool writeReserved(int32_t a, int32_t b) = 0;
    // Sub-type 3; pressed only for state 1.
    virtual bool writeKeyboard(int32_t key, int32_t state) = 0;
    // Sub-type 4; pressed only for state 1.
    virtual bool writeMouseKey(int32_t key, int32_t state) = 0;
    // Sub-type 6.
    virtual bool writeMouseMove(int32_t rx, int32_t ry, int32_t x, int32_t y, int32_t w, int32_t h) = 0;
    // Sub-type 7.
    virtual bool writeMouseWheel(int32_t z, int32_t x, int32_t y, int32_t w, int32_t h) = 0;
};

class GAMELINK_API DebuggerInputFactory {
public:
    static IDebuggerInput* create();
    static void release(IDebuggerInput* debugger);
};

}  // namespace cg::client::debug
