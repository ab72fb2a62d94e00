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

// Lives until the process ends, after the application (never destroyed).
morva::platform::testing::XvfbServer* g_xvfb = nullptr;

void stopXvfb() {
    delete g_xvfb;
    g_xvfb = nullptr;
}

}  // namespace

QApplication* xvfbApplication(bool twoScreens) {
    static QApplication* app = nullptr;
    if (app) return app;
    if (!g_xvfb) {
        g_xvfb = twoScreens ? new morva::platform::testing::XvfbServer({"1280x1024x24", "1024x768x24"}, true)
                            : new morva::platform::testing::XvfbServer("1280x1024x24");
        std::atexit(stopXvfb);
    }
    if (!g_xvfb->running()) return nullptr;
    setenv("DISPLAY", g_xvfb->display().c_str(), 1);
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
