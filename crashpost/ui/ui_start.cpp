#include "crashpost/ui/ui_start.h"

#include "crashpost/base/tool_logger.h"

#include <QApplication>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

namespace crashpost::ui {

bool DisplayReachable() {
    const char* platform = getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && strncmp(platform, "xcb", 3) != 0) {
        if (strncmp(platform, "wayland", 7) != 0) return true;  // offscreen, minimal, vnc ...
        const char* socket = getenv("WAYLAND_DISPLAY");
        return socket != nullptr && *socket != '\0';
    }
    const char* name = getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

std::unique_ptr<QApplication> StartUi(int& argc, char** argv) {
    if (!DisplayReachable()) {
        Log("crashpost", "no display: the report goes without its dialog");
        return nullptr;
    }
    // The dialogs need no session bus. Without one named, Qt's accessibility
    // bridge would have the bus library launch a bus daemon, forking this
    // threaded process (a fork child that can hang on a lock another thread
    // held, and the dialog with it); naming none ends that at once.
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto app = std::make_unique<QApplication>(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    return app;
}

}  // namespace crashpost::ui
