#include "launcher/uitoolkit/uitoolkit_test_support.h"

#include <cstdlib>

#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include "platform/display/xvfb_server.h"

namespace UiToolkit::testing {

namespace {

int g_argc = 1;
char g_name[] = "uitoolkit_test";
char* g_argv[] = {g_name, nullptr};

// Live until the process ends, after the application (never destroyed).
// With two screens the Xvfb is only the host of a nested Xephyr, which puts
// its screens side by side as one Xinerama desktop (Xvfb's own Xinerama
// stacks every screen at the origin). RandR is off there: it would show the
// desktop as one screen.
morva::platform::testing::XvfbServer* g_xvfb = nullptr;
morva::platform::testing::XvfbServer* g_nested = nullptr;

void stopXvfb() {
    delete g_nested;
    g_nested = nullptr;
    delete g_xvfb;
    g_xvfb = nullptr;
}

const morva::platform::testing::XvfbServer* startServers(bool twoScreens) {
    using morva::platform::testing::XvfbServer;
    if (!twoScreens) {
        g_xvfb = new XvfbServer("1280x1024x24");
        return g_xvfb;
    }
    g_xvfb = new XvfbServer("2400x1100x24");
    if (!g_xvfb->running()) return g_xvfb;
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    g_nested = new XvfbServer("Xephyr", {"-screen", "1280x1024+0+0", "-screen", "1024x768+1280+0",
                                         "+xinerama", "-extension", "RANDR", "-nolisten", "tcp", "-noreset"});
    return g_nested;
}

}  // namespace

QApplication* xvfbApplication(bool twoScreens) {
    static QApplication* app = nullptr;
    if (app) return app;
    static const morva::platform::testing::XvfbServer* server = nullptr;
    if (!server) {
        server = startServers(twoScreens);
        std::atexit(stopXvfb);
    }
    if (!server->running()) return nullptr;
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app = new QApplication(g_argc, g_argv);
    // Tests close their windows one by one; the last must not end anything.
    app->setQuitOnLastWindowClosed(false);
    return app;
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString dir = QStringLiteral(UITOOLKIT_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    return widget->grab().save(path) ? path : QString();
}

bool showAndWait(QWidget* widget) {
    widget->show();
    return QTest::qWaitForWindowExposed(widget, 30000);
}

}  // namespace UiToolkit::testing
