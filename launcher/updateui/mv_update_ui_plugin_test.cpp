// The update offer as the launcher shows it: the launcher boots the platform
// core, which loads the two plug-ins beside this program (libMVMainUI.so
// and libMVUpdateUI.so, with the packed front end in resources/); the
// launcher's delegate checks for an update once the main window was first
// shown, and an offer from the cloud configuration peer opens the update
// plug-in's alert. Real windows and browser engine under Xvfb.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "launcher/app/launcher.h"
#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_update_entry.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_version.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "outside/mvcore/mv_platform.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/cloud_config_route.h"
#include "tests/peers/http/http_peer.h"

namespace {

using MORVA::Common::MVVersionUtil;
using MORVA::Common::testing::LauncherLog;
using MORVA::Core::MVPlatform;
namespace Event = MORVA::Core::MVPlatformEvent;

constexpr const char* kMarkerEvent = "test-marker";

struct Service {
    Service() : route(peer) {
        ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
        ::setenv("TMPDIR", home.root().c_str(), 1);
        // The test window takes its title on this run's own desktop.
        home.mkdir("runtime");
        ::chmod(home.path("runtime").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", home.path("runtime").c_str(), 1);
        // The main window's browser engine shares GL contexts only when
        // asked before the application exists, as the launcher does.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
        app = UiToolkit::testing::xvfbApplication();
        peer.start();
        std::ofstream(MORVA::Base::MVDirectoryManager::cfvaultConfigFilePath())
            << "{\"gameApiBase\":\"" << peer.baseUrl() << "\"}";
        LauncherLog::instance();
    }
    ~Service() { peer.stop(); }

    void offer(const std::string& latestVersion) {
        route.setEntry(MORVA::Base::UpdateInfoKey(MVVersionUtil::appVersion().build),
                       R"({"downloadurl":")" + peer.baseUrl() + R"(/installer/setup.bin","latestversion":")" +
                           latestVersion + R"(","forceupdate":true,"hashcode":{},"whatsnew":"更快的启动"})");
    }

    morva::platform::testing::TempTree home;
    QApplication* app = nullptr;
    http_peer::HttpPeer peer;
    http_peer::CloudConfigRoute route;
};

Service& service() {
    static Service s;
    return s;
}

QWidget* visibleWindowOf(const char* className) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && std::string(w->metaObject()->className()) == className) return w;
    return nullptr;
}

QString childText(QWidget* window, const char* name) {
    if (auto* label = window->findChild<QLabel*>(QString::fromLatin1(name))) return label->text();
    if (auto* button = window->findChild<QPushButton*>(QString::fromLatin1(name))) return button->text();
    return QString();
}

// Watches the top-level windows from a timer, so it also runs inside the
// modal loop of the offer; what it sees of each offer is kept.
class OfferWatcher {
public:
    // `onOffer` runs once per offer window, inside its modal loop.
    explicit OfferWatcher(std::function<void(QWidget*)> onOffer) : m_onOffer(std::move(onOffer)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // Offers live on the stack: a later one may reuse an earlier one's address.
            QWidget* w = visibleWindowOf("MVUpdateAlertWindow");
            if (w && !w->property("seenByTest").toBool()) {
                w->setProperty("seenByTest", true);
                message = childText(w, "msgLabel").toStdString();
                features = childText(w, "featureLable").toStdString();
                button = childText(w, "okButton").toStdString();
                ++offers;
                m_onOffer(w);
            }
            if (visibleWindowOf("MVUpdateStatusWindow") != nullptr) statusWindowShown = true;
        });
        m_timer.start(20);
        // A window left open would hold the test inside its modal loop.
        m_failsafe.setSingleShot(true);
        QObject::connect(&m_failsafe, &QTimer::timeout, [] {
            ADD_FAILURE() << "an update window was left open";
            for (const char* name : {"MVUpdateAlertWindow", "MVUpdateStatusWindow"})
                if (QWidget* w = visibleWindowOf(name)) w->close();
        });
        m_failsafe.start(150000);
    }

    int offers = 0;
    bool statusWindowShown = false;
    std::string message, features, button;

private:
    std::function<void(QWidget*)> m_onOffer;
    QTimer m_timer;
    QTimer m_failsafe;
};

// The launcher as it runs: the platform core loads both plug-ins and shows
// the main window, whose first show starts the update check.
class UpdatePluginTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(service().app, nullptr); }
    void TearDown() override {
        // As the launcher ends: the plug-ins go before the process.
        if (platform) {
            platform->stop();
            platform->unInitialize();
            // The engine's own objects of the closed page go by deleteLater;
            // let them go while its threads still run.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    void boot() {
        platform = MVPlatform::getInstance();
        platform->platformEventBus()->registerEventListener(
            kMarkerEvent, [this](const std::shared_ptr<MORVA::Common::MVEvent>&) { ++markers; });
        MORVA::bootPlatform(&MVPlatform::getInstance);
        ASSERT_NE(platform->mainUIController(), nullptr) << "the main window plug-in was not loaded";
        ASSERT_NE(platform->updateUIController(), nullptr) << "the update plug-in was not loaded";
    }
    // Runs the events posted so far (and what they post in turn) to their end.
    void settle() {
        const int before = markers;
        platform->platformEventBus()->postEvent(kMarkerEvent);
        EXPECT_TRUE(QTest::qWaitFor([&] { return markers > before; }, 60000));
    }

    std::shared_ptr<MVPlatform> platform;
    int markers = 0;
};

// A check's answer posts its event from a worker; the launcher's end may
// remove the listeners on the main thread meanwhile. The two threads must
// never touch the bus's state at once: the thread sanitizer's run catches
// such a race, the other builds a torn reference count at times. Events
// that run after the end find no listener.
TEST(PlatformEvents, PostingFromAWorkerWhileTheListenersAreRemoved) {
    ASSERT_NE(service().app, nullptr);
    std::shared_ptr<MVPlatform> platform = MVPlatform::getInstance();
    int heard = 0;
    platform->platformEventBus()->registerEventListener(
        "worker_event", [&](const std::shared_ptr<MORVA::Common::MVEvent>&) { ++heard; });
    std::atomic<bool> go{false};
    std::thread worker([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) platform->platformEventBus()->postEvent("worker_event");
    });
    go = true;
    for (int i = 0; i < 200; ++i) platform->unInitialize();
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_LE(heard, 2000);
    const int before = heard;
    platform->platformEventBus()->postEvent("worker_event");
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, before) << "a listener outlived the end";
}

// The check after the first show finds the offer and the alert opens once,
// also when a second offer (the about window's) arrives while it is open.
// Closing it starts nothing; showing the window again checks nothing; a
// later offer opens the alert again.
TEST_F(UpdatePluginTest, OfferFoundAfterTheFirstShowOpensOneAlert) {
    service().offer("9.1.2.3");
    const size_t mark = LauncherLog::instance().mark();
    bool closed = false;
    bool secondOfferSent = false;
    OfferWatcher watcher([&](QWidget* alert) {
        if (secondOfferSent) {
            QTimer::singleShot(0, alert, [&, alert] {
                alert->close();
                closed = true;
            });
            return;
        }
        secondOfferSent = true;
        UiToolkit::testing::saveScreenshot(alert, "update_offer_from_the_platform");
        platform->platformEventBus()->postEvent(Event::kShowCheckUpdate);
        const int before = markers;
        platform->platformEventBus()->postEvent(kMarkerEvent);
        QTimer::singleShot(0, alert, [&, alert, before] {
            // Once the marker ran, the second offer has had its turn.
            EXPECT_TRUE(QTest::qWaitFor([&] { return markers > before; }, 30000));
            alert->close();
            closed = true;
        });
    });
    boot();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 120000)) << LauncherLog::instance().since(mark);
    settle();
    EXPECT_EQ(watcher.offers, 1);
    EXPECT_EQ(watcher.message,
              "MORVA9.1.2.3可供下载，您现在的版本是" + MVVersionUtil::appVersion().stringValue());
    EXPECT_EQ(watcher.features, "更快的启动");
    EXPECT_EQ(watcher.button, "更新");
    EXPECT_FALSE(watcher.statusWindowShown);

    platform->mainUIController()->showMainWindow();
    settle();
    EXPECT_EQ(LauncherLog::instance().count("MVCoreDelegate: update check end 1", mark), 1u);

    closed = false;
    platform->platformEventBus()->postEvent(Event::kShowCheckUpdate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 60000));
    EXPECT_EQ(watcher.offers, 2);
}

// The main window loaded by the platform core posts its first show on the
// core's bus, where whoever registered hears it: a listener of this test and
// the launcher's own (its update check runs once). Later shows post nothing.
TEST_F(UpdatePluginTest, TheFirstShowReachesListenersOnThePlatformBus) {
    service().offer(MVVersionUtil::appVersion().stringValue());  // up to date: no offer to close
    const size_t mark = LauncherLog::instance().mark();
    int loadDone = 0;
    MVPlatform::getInstance()->platformEventBus()->registerEventListener(
        Event::kMainWindowLoadDone, [&](const std::shared_ptr<MORVA::Common::MVEvent>& event) {
            EXPECT_EQ(event->name(), Event::kMainWindowLoadDone);
            ++loadDone;
        });
    boot();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loadDone > 0; }, 60000)) << LauncherLog::instance().since(mark);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return LauncherLog::instance().count("MVCoreDelegate: update check end 0", mark) > 0; }, 60000))
        << LauncherLog::instance().since(mark);
    platform->mainUIController()->showMainWindow();
    settle();
    EXPECT_EQ(loadDone, 1);
    EXPECT_EQ(LauncherLog::instance().count("MVCoreDelegate: update check end", mark), 1u);
}

}  // namespace
