#pragma once

// Display facts of the X server the process talks to ($DISPLAY, or the given
// name): the mode of the monitor under the pointer and its largest mode
// (XRandR), the logical DPI the desktop asks for (Xft.dpi, else 96), the
// primary monitor's refresh rate, and desktop composition (a compositing
// manager owns the _NET_WM_CM_S<screen> selection).
//
// Every call opens its own connection and closes it before returning, so any
// thread may call. nullopt means no X server could be reached.

#include <optional>
#include <string>

namespace morva::platform {

struct DisplayFacts {
    int width = 0;  // current mode of the monitor under the pointer, pixels
    int height = 0;
    int maxWidth = 0;  // its largest mode by pixel count
    int maxHeight = 0;
    int monitorWidth = 0;  // width of the monitor's area on the desktop, pixels
    int logicalDpi = 96;
    int refreshHz = 0;  // primary monitor's current mode, rounded; 0 when unknown
};

std::optional<DisplayFacts> queryDisplay(const char* displayName = nullptr);
std::optional<bool> compositionEnabled(const char* displayName = nullptr);

}  // namespace morva::platform
