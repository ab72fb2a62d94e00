#pragma once

// The monitor that holds a window, from the X server's RandR monitors.

#include "outside/corekit/corekit_export.h"

namespace corekit {

// A window of the X display: the id Qt gives as QWidget::winId().
using HWND = unsigned long;

// A rectangle in root-window pixels; right and bottom are the last column
// and row that belong to it (a 1920 x 1080 monitor at the origin is
// {0, 0, 1919, 1079}).
struct RECT {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
};

namespace resolution {

// The rectangle of the monitor ($DISPLAY's RandR monitors, else the whole
// screen) that holds the largest part of the window; for a window on no
// monitor the nearest one, for an id the server does not know the primary
// monitor. All zeros without a display. Any thread may call: each call
// uses a connection of its own and no process-wide error handler.
COREKIT_API RECT getMonitorRectFromWindow(HWND window);

}  // namespace resolution
}  // namespace corekit
