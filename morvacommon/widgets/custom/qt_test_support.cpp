/*
 * Builds the one QApplication that widget tests share and feeds it X pointer input. Both entry
 * points set environment variables and then call makeApplication, which returns the existing
 * object on later calls, so the first to build it fixes the platform. XPointer opens its own
 * connection to the server named by DISPLAY, so create it after xvfbApplication.
 */
#include "morvacommon/widgets/custom/qt_test_support.h"

#include <cstdlib>

#include <QDir>
#include <QPixmap>
#include <QWidget>

#include "platform/display/xvfb_server.h"

// After Qt: Xlib's macros (Status, Unsorted, ...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace cg::ui::custom::testing {

namespace {

// QApplication keeps references to argc and argv, so they must live as long as it does.
int g_argc = 1;
char g_name[] = "morva_ui_test";
char* g_argv[] = {g_name, nullptr};

QApplication* makeApplication() {
    static QApplication* app = nullptr;
    if (!app) {
        app = new QApplication(g_argc, g_argv);
        app->setApplicationName(QStringLiteral("Morva"));
        // Tests close their windows one by one; the last must not end anything.
        app->setQuitOnLastWindowClosed(false);
    }
    return app;
}

// Lives until the process ends, after the application (never destroyed).
morva::platform::testing::XvfbServer* g_xvfb = nullptr;

}  // namespace

static void stopXvfb() {
    delete g_xvfb;
    g_xvfb = nullptr;
}

QApplication* xvfbApplication() {
    if (!g_xvfb) {
        g_xvfb = new morva::platform::testing::XvfbServer("1280x1024x24");
        // The application is never destroyed; the server goes at exit.
        std::atexit(stopXvfb);
        if (!g_xvfb->running()) return nullptr;
        // Qt reads both variables while constructing QApplication, so they must be set before
        // makeApplication runs.
        setenv("DISPLAY", g_xvfb->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    // g_xvfb stays set after a failed start, so later calls skip the block above and return null
    // here without retrying.
    if (!g_xvfb->running()) return nullptr;
    return makeApplication();
}

QApplication* offscreenApplication() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return makeApplication();
}

QString saveScreenshot(QWidget* widget, const QString& name) {
#ifdef MORVA_SCREENSHOT_DIR
    const QString dir = QStringLiteral(MORVA_SCREENSHOT_DIR);
#else
    const QString dir = QDir::tempPath();
#endif
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    return widget->grab().save(path) ? path : QString();
}

XPointer::XPointer() {
    const char* name = std::getenv("DISPLAY");
    if (name) m_display = XOpenDisplay(name);
}

XPointer::~XPointer() {
    if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}

void XPointer::moveTo(QPoint global) {
    auto* d = static_cast<Display*>(m_display);
    // Absolute position on screen 0; the last argument is a delay, and CurrentTime is 0, meaning
    // no wait.
    XTestFakeMotionEvent(d, 0, global.x(), global.y(), CurrentTime);
    XSync(d, False);
}

void XPointer::press(int button) {
    auto* d = static_cast<Display*>(m_display);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XSync(d, False);
}

void XPointer::release(int button) {
    auto* d = static_cast<Display*>(m_display);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XSync(d, False);
}

}  // namespace cg::ui::custom::testing
