/*
 * Turns each input event into its own small protobuf message and stores it as one DDT_INPUT
 * record. A typed method checks its pointer argument if it has one, fills a local message and
 * hands it to writeMessage, which serialises it and calls the base class's write. Refused
 * arguments go through rejected, which logs and gives false. The class adds no fields, so
 * concurrent calls share only what the base holds.
 */
#include "gamelink/debug/debugger_input.h"

#include <string>

#include "gamelink/debug/debugger_base.h"
#include "gamelink/debug/debugger_release.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

class DebuggerInputImpl : public DebuggerBase<IDebuggerInput> {
public:
    DebuggerInputImpl() : DebuggerBase("input.morvadmp") {}

    bool writeString(const char* str) override {
        if (!str || !*str) return rejected("writeString");
        DebuggerInputStringData message;
        message.set_str(str);
        return writeMessage(DIDT_STRING, message);
    }

    bool writeGCState(int32_t index, const XINPUT_GAMEPAD* state) override {
        if (!state) return rejected("writeGCState");
        DebuggerInputGameControllerData message;
        message.set_index(index);
        // wButtons is an unsigned 16-bit value, so its top bit widens to a positive number: 0x8001
        // is stored as 32769.
        message.set_buttons(state->wButtons);
        message.set_lt(state->bLeftTrigger);
        message.set_rt(state->bRightTrigger);
        message.set_lx(state->sThumbLX);
        message.set_ly(state->sThumbLY);
        message.set_rx(state->sThumbRX);
        message.set_ry(state->sThumbRY);
        return writeMessage(DIDT_GAMECONTROLLER, message);
    }

    bool writeReserved(int32_t, int32_t) override { return true; }

    bool writeKeyboard(int32_t key, int32_t state) override {
        DebuggerInputKeyboardData message;
        message.set_key(key);
        // A state such as 2 is not refused; it is stored as not pressed.
        message.set_pressed(state == 1);
        return writeMessage(DIDT_KEYBOARD, message);
    }

    bool writeMouseKey(int32_t key, int32_t state) override {
        DebuggerInputMouseKeyData message;
        message.set_key(key);
        message.set_pressed(state == 1);
        return writeMessage(DIDT_MOUSE_KEY, message);
    }

    bool writeMouseMove(int32_t rx, int32_t ry, int32_t x, int32_t y, int32_t w, int32_t h) override {
        DebuggerInputMouseMoveData message;
        message.set_rx(rx);
        message.set_ry(ry);
        message.set_x(x);
        message.set_y(y);
        message.set_w(w);
        message.set_h(h);
        return writeMessage(DIDT_MOUSE_MOVE, message);
    }

    bool writeMouseWheel(int32_t z, int32_t x, int32_t y, int32_t w, int32_t h) override {
        DebuggerInputMouseWheelData message;
        message.set_z(z);
        message.set_x(x);
        message.set_y(y);
        message.set_w(w);
        message.set_h(h);
        return writeMessage(DIDT_MOUSE_WHEEL, message);
    }

private:
    // The payload does not name its own message type, so subType must match the message passed or
    // a reader will parse it as the wrong one. A message whose fields are all zero, such as mouse
    // key 0 released, serialises to no bytes and still goes to write, with length 0.
    bool writeMessage(DebuggerInputDataType subType, const google::protobuf::Message& message) {
        const std::string bytes = message.SerializeAsString();
        return write(DDT_INPUT, static_cast<uint8_t>(subType), bytes.data(),
                     static_cast<int32_t>(bytes.size()));
    }

    // Always returns false, so a caller can log and refuse in one return statement; operation is
    // the method name that ends the logged path.
    static bool rejected(const char* operation) {
        DEBUG_LOG(REPORT_LOG_INFO,
                  (std::string("cg::client::debug::DebuggerInputImpl::") + operation).c_str(),
                  "invalid param");
        return false;
    }
};

IDebuggerInput* DebuggerInputFactory::create() { return new DebuggerInputImpl; }

void DebuggerInputFactory::release(IDebuggerInput* debugger) { releaseDebugger(debugger); }

}  // namespace cg::client::debug
