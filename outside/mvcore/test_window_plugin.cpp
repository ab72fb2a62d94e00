// The window plug-in the launcher runs until its main-window plug-in
// exists: a plain window titled "MORVA云游戏" that a second launch brings
// to the front. Built for tests and as the stand-in main window; it says
// what happens on its standard output, one line each:
//   "window shown cwd=<current folder>"   once start() has shown it
//   "activated visible=<0|1> minimized=<0|1>"  after a bring-to-front
// MVCORE_TEST_WINDOW=minimized|hidden leaves the window in that state after
// start; MVCORE_TEST_WINDOW=crash faults right after start.

#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "outside/mvcore/mv_platform.h"
#include "platform/copydata/copy_data.h"

namespace {

constexpr const char* kMainWindowTitle = "MORVA云游戏";
constexpr uint32_t kActivateCopyDataId = 10000;

class TestWindowPlugin : public MORVA::Core::IMVWindowPlugin {
public:
    bool start() override {
        m_window.reset(new QWidget);
        m_window->setWindowTitle(QString::fromUtf8(kMainWindowTitle));
        m_window->resize(480, 320);
        if (!m_receiver.open(kMainWindowTitle)) {
            std::fprintf(stderr, "test window: the title is taken\n");
            return false;
        }
        m_notifier.reset(new QSocketNotifier(m_receiver.descriptor(), QSocketNotifier::Read));
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readMessages(); });
        m_window->show();
        const char* mode = std::getenv("MVCORE_TEST_WINDOW");
        if (mode != nullptr && std::strcmp(mode, "minimized") == 0) m_window->showMinimized();
        if (mode != nullptr && std::strcmp(mode, "hidden") == 0) m_window->hide();
        std::printf("window shown cwd=%s\n", QDir::currentPath().toUtf8().constData());
        std::fflush(stdout);
        if (mode != nullptr && std::strcmp(mode, "crash") == 0)
            QTimer::singleShot(0, [] { std::raise(SIGSEGV); });
        return true;
    }

    void stop() override {
        m_notifier.reset();
        m_receiver.close();
        m_window.reset();
    }

private:
    void readMessages() {
        morva::platform::CopyDataMessage message;
        for (;;) {
            auto result = m_receiver.receive(message);
            if (result == morva::platform::CopyDataReceiver::Result::kNone) return;
            if (result != morva::platform::CopyDataReceiver::Result::kMessage) continue;
            if (message.dwData != kActivateCopyDataId) continue;
            m_window->showNormal();
            m_window->raise();
            m_window->activateWindow();
            std::printf("activated visible=%d minimized=%d\n", m_window->isVisible() ? 1 : 0,
                        m_window->isMinimized() ? 1 : 0);
            std::fflush(stdout);
        }
    }

    std::unique_ptr<QWidget> m_window;
    morva::platform::CopyDataReceiver m_receiver;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) MORVA::Core::IMVWindowPlugin* MVCreateWindowPlugin() {
    return new TestWindowPlugin;
}
