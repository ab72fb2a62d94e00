/*
 * Gives main-window tests one QApplication per process, with folders and environment variables of
 * its own, and helpers that spin the event loop. mainUiApplication has to run before any page
 * work: it prepares the environment, the shared-context attribute and the browser engine ahead of
 * asking for the application. The temporary tree behind configHome is shared by the whole process.
 * runJs waits through waitFor, while ModalDriver polls with a timer, which keeps firing inside a
 * dialog's own blocking loop.
 */
#include "launcher/mainui/mainui_test_support.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include <cstdlib>

#include "launcher/mainui/mv_main_ui_settings.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "platform/testing/temp_tree.h"

namespace MORVA::UI::testing {

namespace {

morva::platform::testing::TempTree& tempTree() {
    static morva::platform::testing::TempTree tree;
    return tree;
}

}  // namespace

std::string configHome() { return tempTree().path("config"); }

QApplication* mainUiApplication() {
    // The static runs the set-up once; later calls return the same pointer, even a null one.
    static QApplication* app = [] {
        const std::string home = configHome();
        tempTree().mkdir("config");
        tempTree().mkdir("home");
        tempTree().mkdir("home/Desktop");
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("HOME", tempTree().path("home").c_str(), 1);
        setenv("XDG_DESKTOP_DIR", tempTree().path("home/Desktop").c_str(), 1);
        // The final 0 keeps flags already set in the environment; the variables above are
        // overwritten.
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        prepareBrowserEngine();
        return UiToolkit::testing::xvfbApplication();
    }();
    return app;
}

bool waitFor(const std::function<bool()>& done, int limitMs) { return QTest::qWaitFor(done, limitMs); }

QVariant runJs(QWebEnginePage* page, const QString& script, int limitMs) {
    QVariant result;
    bool finished = false;
    page->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        finished = true;
    });
    waitFor([&] { return finished; }, limitMs);
    return result;
}

ModalDriver::ModalDriver(std::function<void(QWidget*)> act) : m_act(std::move(act)) {
    auto* timer = new QTimer;
    m_timer = timer;
    QObject::connect(timer, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible() || modal->property("mvDriven").toBool()) return;
        // The mark stays on the dialog, so one still open at the next 20 ms tick is not acted on
        // or counted twice.
        modal->setProperty("mvDriven", true);
        ++m_handled;
        m_act(modal);
    });
    timer->start(20);
}

ModalDriver::~ModalDriver() { delete m_timer; }

bool clickChild(QWidget* dialog, const char* name) {
    auto* button = dialog->findChild<QAbstractButton*>(QString::fromLatin1(name));
    if (button == nullptr) return false;
    button->click();
    return true;
}

}  // namespace MORVA::UI::testing
