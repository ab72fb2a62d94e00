/*
 * Settles the display first, then the runtime folder, then Qt's platform, passing each choice on
 * through the process environment. So open() has to run before the Qt application is created, and
 * the object has to outlive its windows, since it owns the Xvfb and the folder.
 */
#include "tests/support/play_display.h"

#include <X11/Xlib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace test_support {

PlayDisplay::~PlayDisplay() {
    if (m_runtimeDir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_runtimeDir, ignored);
}

bool PlayDisplay::open(const char* program, std::string& error) {
    const char* display = std::getenv("DISPLAY");
    // MORVA_PLAY_XVFB counts by being set at all, so even "0" skips the probe; an empty DISPLAY is
    // treated as none.
    Display* probe = display && *display && !std::getenv("MORVA_PLAY_XVFB") ? XOpenDisplay(display) : nullptr;
    if (probe) {
        XCloseDisplay(probe);
        m_description = std::string("display ") + display;
    } else {
        const char* asked = std::getenv("MORVA_PLAY_SCREEN");
        const std::string screen = asked && *asked ? asked : "1280x720";
        int width = 0, height = 0;
        char rest = 0;
        // The trailing %c catches leftovers: "1280x720" converts 2 items and passes, "1280x720x24"
        // converts 3 and is refused.
        if (std::sscanf(screen.c_str(), "%dx%d%c", &width, &height, &rest) != 2 || width < 640 ||
            height < 480 || width > 7680 || height > 4320) {
            error = "MORVA_PLAY_SCREEN=" + screen + " is no screen size (WIDTHxHEIGHT)";
            return false;
        }
        m_xvfb = std::make_unique<morva::platform::testing::XvfbServer>(screen + "x24");
        if (!m_xvfb->running()) {
            error = "no display and Xvfb did not start";
            return false;
        }
        setenv("DISPLAY", m_xvfb->display().c_str(), 1);
        m_description = "a private Xvfb " + m_xvfb->display() + " of " + screen;
    }
    // Qt wants a private runtime folder; a machine without a session (a
    // container, a CI runner) has none.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        std::string pattern = std::string("/tmp/") + program + "-runtime-XXXXXX";
        if (mkdtemp(pattern.data())) {
            // Set only for a folder made here, so the destructor never removes the session's own.
            m_runtimeDir = pattern;
            setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        }
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A GL integration already chosen in the environment wins.
    if (!std::getenv("QT_XCB_GL_INTEGRATION")) setenv("QT_XCB_GL_INTEGRATION", "xcb_glx", 1);
    return true;
}

}  // namespace test_support
