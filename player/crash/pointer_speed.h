#pragma once

// The system pointer speed as a number from 1 to 20 (10 is the desktop's
// default), over the X server's pointer acceleration: speed s is an
// acceleration of 2 * s / 10, so 10 gives the X default of 2/1; the
// threshold is left as it is.
//
// readPointerControl and writePointerControl open a connection of their own
// to the X server of $DISPLAY for the call; false without a server or when
// the server refuses the change.
//
// Threads: any thread but a crashing one (mouse_speed.h serves that path).

#include "player/crash/mouse_speed.h"

namespace morva::player {

constexpr int kMinPointerSpeed = 1;
constexpr int kMaxPointerSpeed = 20;

bool readPointerControl(PointerControl& control);
bool writePointerControl(const PointerControl& control);

// The control for a speed of 1..20, keeping current's threshold.
PointerControl pointerControlForSpeed(int speed, const PointerControl& current);
// The nearest speed of 1..20 for a control (1 for a zero denominator).
int pointerSpeedFromControl(const PointerControl& control);

}  // namespace morva::player
