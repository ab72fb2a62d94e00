#pragma once

// What the environment check asks of the display, behind two probes that
// tests replace: whether desktop composition is on, and the mode and scale
// of the monitor under the pointer.
//
// Composition is on when a compositing manager owns the _NET_WM_CM_S<screen>
// selection of the X server; the monitor probe reads the GUI toolkit's view
// of the screens (qt_monitor_probe.h). Both answer nullopt when they cannot
// ask: no X connection, no screen.
//
// Threads: the production probes may be called from any thread that may use
// them (the monitor probe: the GUI thread only).

#include <optional>

namespace morva::platform {

class ICompositionProbe {
public:
    virtual ~ICompositionProbe() = default;
    // nullopt: the question could not be asked.
    virtual std::optional<bool> compositionEnabled() = 0;
};

struct MonitorConfig {
    int width = 0;   // current mode, pixels
    int height = 0;  // current mode, pixels
    int scalePercent = 100;
};

class IMonitorProbe {
public:
    virtual ~IMonitorProbe() = default;
    // The monitor under the pointer (the nearest one when the pointer is on
    // none); nullopt when there is no screen to ask.
    virtual std::optional<MonitorConfig> monitorUnderCursor() = 0;
};

// The scale in percent of a monitor: the logical dpi against 96, or, at 96,
// the ratio of its mode's width to the width of its area on the desktop;
// rounded half up. 100 for widths that say nothing.
int scalePercent(int logicalDpi, int modeWidth, int desktopWidth);

// The X server of $DISPLAY.
ICompositionProbe& x11CompositionProbe();

}  // namespace morva::platform
