#pragma once

// Game controllers from the kernel's evdev devices: every event device in a
// folder (default "/dev/input") that has gamepad buttons takes the first free
// index 0..3 when it appears, and gives it up when it goes away. Readings are
// mapped to the gamepad record:
//   - buttons by position: south A, east B, west X, north Y; TL/TR the
//     shoulders; SELECT back, START start; THUMBL/THUMBR the stick presses;
//     the pad from the DPAD buttons or the ABS_HAT0 axes;
//   - ABS_X/ABS_Y and ABS_RX/ABS_RY the sticks, scaled from the device's
//     range to -32768..32767 with y turned to point up;
//   - ABS_Z/ABS_RZ (or ABS_BRAKE/ABS_GAS) the triggers, scaled to 0..255.
// Vibration plays a rumble effect where the device has force feedback.
//
// Threads: one thread at a time (the manager's poll thread).

#include "gamelink/game/controller/game_controller.h"

#include <map>
#include <string>

struct libevdev;

namespace cg {
namespace client {
namespace device {

// The gamepad record of a device's current values; public for the mapping's tests.
state gamepadStateOf(const libevdev* dev);
// True when the device has gamepad buttons.
bool isGamepad(const libevdev* dev);

class GameControllerEvdev : public GameController {
public:
    explicit GameControllerEvdev(std::string folder = "/dev/input");
    ~GameControllerEvdev() override;

    bool getState(unsigned index, state* out) override;
    void setState(unsigned index, const vibration* v) override;

private:
    struct Pad {
        int fd = -1;
        libevdev* dev = nullptr;
        std::string path;
        int effect = -1;  // uploaded rumble effect id
    };
    void scan();
    void drop(unsigned index);

    std::string m_folder;
    Pad m_pads[kMaxControllers];
    std::map<std::string, bool> m_checked;  // path -> was not a gamepad
};

}  // namespace device
}  // namespace client
}  // namespace cg
