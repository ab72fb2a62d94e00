#pragma once

// The Qt application of the tool's dialogs. It is made only on the path
// that shows them, so the tool runs without a display when it has none to
// show; a display that cannot be reached gives no application rather than
// the abort Qt would end the process with.
//
// Threads: the main thread.

#include <memory>

class QApplication;

namespace crashpost::ui {

// True when Qt's platform (QT_QPA_PLATFORM, xcb by default) can be brought
// up: an X display that opens, a Wayland socket named, or a platform that
// needs no display.
bool DisplayReachable();

// The application, or null (logged) when no display is reachable. `argc`
// must outlive it. Without a session bus address the tool gets none
// ("disabled:"), so no bus daemon is launched from it.
std::unique_ptr<QApplication> StartUi(int& argc, char** argv);

}  // namespace crashpost::ui
