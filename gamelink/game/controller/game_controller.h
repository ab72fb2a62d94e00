#pragma once

// A source of game controller states for indices 0 to 3, in the layout the
// game session forwards (the XInput gamepad record).

#include <cstdint>

namespace cg {
namespace client {
namespace device {

#pragma pack(push, 1)
// 12 bytes, the XINPUT_GAMEPAD layout.
struct state {
    uint16_t buttons;      // kButton* bits
    uint8_t leftTrigger;   // 0..255
    uint8_t rightTrigger;  // 0..255
    int16_t thumbLX;       // left stick, -32768 (left) .. 32767 (right)
    int16_t thumbLY;       // left stick, -32768 (down) .. 32767 (up)
    int16_t thumbRX;
    int16_t thumbRY;
};
#pragma pack(pop)
static_assert(sizeof(state) == 12, "the gamepad record is 12 bytes");

// Motor speeds, 0..65535.
struct vibration {
    uint16_t leftMotorSpeed;
    uint16_t rightMotorSpeed;
};

constexpr uint16_t kButtonDpadUp = 0x0001;
constexpr uint16_t kButtonDpadDown = 0x0002;
constexpr uint16_t kButtonDpadLeft = 0x0004;
constexpr uint16_t kButtonDpadRight = 0x0008;
constexpr uint16_t kButtonStart = 0x0010;
constexpr uint16_t kButtonBack = 0x0020;
constexpr uint16_t kButtonLeftThumb = 0x0040;
constexpr uint16_t kButtonRightThumb = 0x0080;
constexpr uint16_t kButtonLeftShoulder = 0x0100;
constexpr uint16_t kButtonRightShoulder = 0x0200;
constexpr uint16_t kButtonA = 0x1000;
constexpr uint16_t kButtonB = 0x2000;
constexpr uint16_t kButtonX = 0x4000;
constexpr uint16_t kButtonY = 0x8000;

constexpr unsigned kMaxControllers = 4;

// Threads: the manager calls a source from its poll thread only.
class GameController {
public:
    virtual ~GameController() = default;
    // False when index > 3, out is null or no controller is connected there;
    // else the current state in out.
    virtual bool getState(unsigned index, state* out) = 0;
    // Sets the motors of a connected controller (index 0..3, v not null).
    virtual void setState(unsigned index, const vibration* v) = 0;
};

}  // namespace device
}  // namespace client
}  // namespace cg
