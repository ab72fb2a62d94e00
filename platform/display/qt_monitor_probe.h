#pragma once

// The monitor probe over Qt's screens: the pointer's position
// (QCursor::pos), the screen there (QGuiApplication::screenAt, else the
// nearest), its mode in device pixels and the logical dpi the desktop asks
// for (Xft.dpi of the X server, else 96; Qt's own value without X).
// nullopt without a QGuiApplication or without screens. GUI thread only.

#include "platform/display/display_probe.h"

namespace morva::platform {

IMonitorProbe& qtMonitorProbe();

}  // namespace morva::platform
