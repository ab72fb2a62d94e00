// The update windows as the launcher runs them: real windows under Xvfb,
// the cloud configuration and the packages on loopback HTTP peers, packages
// signed by the signing tool with the build's test CA, and the fake
// installer beside this program as the bootstrapper.
#include "launcher/updateui/mv_update_ui_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_update_entry.h"
#include "launcher/base/mv_update_manager.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/mv_version.h"
#include "launcher/common/package_signing_test_support.h"
#include "launcher/uitoolkit/alert_box.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "launcher/updateui/mv_update_alert_window.h"
#include "launcher/updateui/mv_update_installer.h"
#include "launcher/updateui/mv_update_status_window.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/collector/fake_collector.h"
#include "tests/peers/http/cloud_config_route.h"
#include "tests/peers/http/http_peer.h"
#include "tests/support/blocking_io.h"
#include "tests/support/hostile_http_server_test_support.h"

namespace {

namespace fs = std::filesystem;
using MORVA::Base::MVUpdateManager;
using MORVA::Common::MVSingletonBase;
using MORVA::Common::MVVersionUtil;
using MORVA::Common::testing::LauncherLog;
using MORVA::Common::testing::makeSignedPackage;
using MORVA::Common::testing::readFileBytes;
using MORVA::Common::testing::writeFileBytes;

MVUpdateManager& manager() { return MVSingletonBase<MVUpdateManager>::getInstance(); }

// The release the service offers; its packages are signed as this release.
constexpr const char* kOffered = "9.1.2.3";

// A version's integer value as "a.b.c.d".
std::string versionText(uint64_t value) {
    return std::to_string(value >> 48) + "." + std::to_string((value >> 32) & 0xFFFF) + "." +
           std::to_string((value >> 16) & 0xFFFF) + "." + std::to_string(value & 0xFFFF);
}

// The process-wide set-up: the settings name the peer before the managers
// are first used, and the fake installer records into `record`.
struct Service {
    Service() : route(peer) {
        app = UiToolkit::testing::xvfbApplication();
        peer.start();
        ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
        ::setenv("TMPDIR", home.root().c_str(), 1);
        ::setenv("MORVA_FAKE_INSTALLER_RECORD", record.c_str(), 1);
        std::ofstream(MORVA::Base::MVDirectoryManager::cfvaultConfigFilePath())
            << "{\"gameApiBase\":\"" << peer.baseUrl() << "\"}";
        LauncherLog::instance();
        fs::create_directories(scratch);
        makeSignedPackage(scratch, "maker_signer", std::string(20000, 'm'), scratch / "signed", kOffered);
        // Large enough that the HTTP library hands on blocks of it before
        // the stalled peer's second half.
        makeSignedPackage(scratch, "maker_signer", std::string(800000, 'L'), scratch / "signed-large",
                          kOffered);
        makeSignedPackage(scratch, "stranger_signer", std::string(20000, 'm'), scratch / "other-root",
                          kOffered);
        makeSignedPackage(scratch, "other_publisher", std::string(20000, 'm'), scratch / "other-publisher",
                          kOffered);
        // The maker's own packages of other releases: the running one, one
        // older (the running version less one step), the one after the offer.
        const uint64_t running = MVVersionUtil::appVersion().integerValue();
        if (running > 0) {
            makeSignedPackage(scratch, "maker_signer", std::string(20000, 'o'), scratch / "older",
                              versionText(running - 1));
        }
        makeSignedPackage(scratch, "maker_signer", std::string(20000, 'r'), scratch / "running",
                          versionText(running));
        makeSignedPackage(scratch, "maker_signer", std::string(20000, 'n'), scratch / "next-release",
                          "9.1.2.4");
        writeFileBytes(scratch / "unversioned", MORVA::Common::testing::signedPackageBytes(
                                                    "maker_signer", std::string(20000, 'm'), ""));
        std::string flipped = readFileBytes(scratch / "signed");
        flipped[5000] ^= 0x01;
        writeFileBytes(scratch / "flipped", flipped);
        writeFileBytes(scratch / "unsigned", std::string(20000, 'm'));
    }
    ~Service() { peer.stop(); }

    // Offers a package at `url` with the digest `md5` as release `latest`
    // and checks, so the manager holds the offer (an offer that is not
    // newer than the running launcher is answered UpToDate, but held all
    // the same).
    void offer(const std::string& url, const std::string& md5, const std::string& latest = kOffered) {
        route.setEntry(MORVA::Base::UpdateInfoKey(MVVersionUtil::appVersion().build),
                       R"({"downloadurl":")" + url + R"(","latestversion":")" + latest +
                           R"(","forceupdate":true,"hashcode":{"0":")" + md5 +
                           R"("},"whatsnew":"更快的启动"})");
        std::mutex lock;
        std::condition_variable changed;
        std::optional<MVUpdateStatus> status;
        manager().checkForUpdateAndInstaller(true, [&](MVUpdateStatus s) {
            std::lock_guard<std::mutex> guard(lock);
            status = s;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return status.has_value(); });
        EXPECT_EQ(status, MORVA::Base::IsOlderVersion(MVVersionUtil::appVersion().stringValue(), latest)
                              ? UpdateAvailable
                              : UpToDate);
        EXPECT_EQ(manager().getLastVersion(), latest);
    }
    // Serves `package` from the peer and offers it.
    void offerPackage(const std::string& name, bool withDigest, const std::string& latest = kOffered) {
        const std::string bytes = readFileBytes(scratch / name);
        peer.setReply("/installer/" + name, http_peer::Reply(200, bytes, "application/octet-stream"));
        offer(peer.baseUrl() + "/installer/" + name, withDigest ? MORVA::Common::MVCrypto::MD5(bytes) : "",
              latest);
    }

    QApplication* app = nullptr;
    morva::platform::testing::TempTree home;
    fs::path scratch = fs::path(home.root()) / "scratch";
    std::string record = home.path("installer-record");
    http_peer::HttpPeer peer;
    http_peer::CloudConfigRoute route;
};

Service& service() {
    static Service s;
    return s;
}

// Runs `step` on the main thread every 20 ms until it returns true; clicks
// are queued so a nested modal loop never runs inside the timer's call.
class Driver {
public:
    explicit Driver(std::function<bool()> step) : m_step(std::move(step)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!m_done && m_step()) {
                m_done = true;
                m_timer.stop();
            }
        });
        m_timer.start(20);
    }
    bool done() const { return m_done; }

private:
    std::function<bool()> m_step;
    QTimer m_timer;
    bool m_done = false;
};

void queueClick(QPushButton* button) { QTimer::singleShot(0, button, &QPushButton::click); }

template <typename T>
T* visibleWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (T* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

template <typename T>
T* child(QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
}

// Closes every failure alert that shows and keeps its message.
struct AlertCloser {
    std::vector<std::string> messages;
    Driver driver{[this] {
        // Boxes live on the stack: one may take the address of the last.
        if (auto* box = visibleWindow<UiToolkit::AlertBox>(); box && !box->property("seenByTest").toBool()) {
            box->setProperty("seenByTest", true);
            messages.push_back(child<QLabel>(box, "messagelbl")->text().toStdString());
            queueClick(child<QPushButton>(box, "acceptbtn"));
        }
        return false;
    }};
};

// Ends a loop that never got its exit: the test then fails instead of hanging.
void failsafe(int exitCode) {
    QTimer::singleShot(120000, [exitCode] { QCoreApplication::exit(exitCode); });
}

// Closes the status window of a run the test called directly, should the
// run never end by itself.
class StatusFailsafe {
public:
    StatusFailsafe() {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            ADD_FAILURE() << "the update run did not end";
            if (auto* w = visibleWindow<MVUpdateStatusWindow>()) w->close();
        });
        m_timer.start(120000);
    }

private:
    QTimer m_timer;
};

std::vector<std::string> readRecord(const std::string& path, std::string& folder, std::string& mode) {
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> argv;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("argv=", 0) == 0) argv.push_back(line.substr(5));
        if (line.rfind("folder=", 0) == 0) folder = line.substr(7);
        if (line.rfind("mode=", 0) == 0) mode = line.substr(5);
    }
    return argv;
}

class MVUpdateUITest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(service().app, nullptr);
        fs::remove(service().record);
        m_controller = std::static_pointer_cast<MVUpdateUIController>(MORVA::UI::createUpdateUIController());
    }
    void TearDown() override { MVVersionUtil::specialTags(""); }

    std::shared_ptr<MVUpdateUIController> m_controller;
};

// What a stalled peer sends before it waits: three of the HTTP library's
// 64 KiB blocks, so progress reaches the window whatever the machine's speed.
constexpr size_t kFirstBytes = 3 * 65536;

// The peer sends the package's first part and holds the rest until the test
// has seen the bar move.
TEST_F(MVUpdateUITest, RunUpdateInstallsWithoutAClickAndEndsTheLoop) {
    Service& s = service();
    MVVersionUtil::specialTags("gvhold");
    const std::string package = readFileBytes(s.scratch / "signed-large");
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    test_support::HostileHttpServer server(
        [&](int fd, const std::string&, test_support::HostileHttpServer& srv) {
            const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                                      "\r\n\r\n" + package.substr(0, kFirstBytes);
            test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(first.data()), first.size());
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return release || srv.stopping(); });
            }
            const std::string rest = package.substr(kFirstBytes);
            test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
            test_support::HostileHttpServer::waitForClose(fd, srv);
        });
    ASSERT_TRUE(server.started());
    s.offer(server.baseUrl() + "/installer/p.bin", MORVA::Common::MVCrypto::MD5(package));

    int barMidway = -1;
    Driver progress([&] {
        auto* window = visibleWindow<MVUpdateStatusWindow>();
        if (!window || child<QProgressBar>(window, "progressBar")->value() == 0) return false;
        barMidway = child<QProgressBar>(window, "progressBar")->value();
        UiToolkit::testing::saveScreenshot(window, "update_status_downloading");
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        changed.notify_all();
        return true;
    });
    AlertCloser alerts;
    QTimer::singleShot(0, [&] { m_controller->runUpdate(); });
    failsafe(99);
    EXPECT_EQ(QApplication::exec(), 0);
    // Three blocks of the package at most (the bar truncates).
    EXPECT_GT(barMidway, 0);
    EXPECT_LE(barMidway, static_cast<int>(100 * kFirstBytes / package.size()));
    EXPECT_TRUE(alerts.messages.empty());
    EXPECT_EQ(visibleWindow<MVUpdateStatusWindow>(), nullptr);

    std::string folder, mode;
    const std::vector<std::string> argv = readRecord(s.record, folder, mode);
    ASSERT_EQ(argv.size(), 3u);
    const std::string runFolder = manager().getPackageFolder();
    EXPECT_EQ(fs::path(argv[0]).parent_path(), runFolder);
    EXPECT_EQ(argv[1], manager().getPackagePath());
    EXPECT_EQ(fs::path(argv[1]).parent_path(), runFolder);
    EXPECT_EQ(argv[2], "/specialvers=gvhold");
    EXPECT_EQ(folder, runFolder);
    EXPECT_EQ(mode, "700");
    EXPECT_EQ(readFileBytes(argv[1]), package);
    server.stop();
}

// Without a digest the signature alone protects; unknown tags give no
// option; the installer starts only on "安装并重启".
TEST_F(MVUpdateUITest, AlertThenUpdateWaitsForInstallAndRestart) {
    Service& s = service();
    MVVersionUtil::specialTags("gvhold --evil");
    s.offerPackage("signed", false);
    bool startedBeforeClick = false;
    std::string offerText;
    Driver clicks([&] {
        if (auto* alert = visibleWindow<MVUpdateAlertWindow>()) {
            if (child<QPushButton>(alert, "okButton")->text() == QStringLiteral("更新") &&
                offerText.empty()) {
                offerText = child<QLabel>(alert, "msgLabel")->text().toStdString();
                UiToolkit::testing::saveScreenshot(alert, "update_alert_offer");
                queueClick(child<QPushButton>(alert, "okButton"));
            }
            return false;
        }
        auto* window = visibleWindow<MVUpdateStatusWindow>();
        if (!window || !child<QPushButton>(window, "okButton")->isVisible()) return false;
        EXPECT_EQ(child<QLabel>(window, "label")->text(), QStringLiteral("可以开始安装了"));
        EXPECT_EQ(child<QProgressBar>(window, "progressBar")->value(), 100);
        UiToolkit::testing::saveScreenshot(window, "update_status_ready");
        startedBeforeClick = fs::exists(s.record);
        queueClick(child<QPushButton>(window, "okButton"));
        return true;
    });
    AlertCloser alerts;
    QTimer::singleShot(0, [&] { m_controller->showUpdateAlert(); });
    failsafe(99);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(clicks.done());
    EXPECT_FALSE(startedBeforeClick);
    EXPECT_TRUE(alerts.messages.empty());
    EXPECT_EQ(offerText, "MORVA9.1.2.3可供下载，您现在的版本是" + MVVersionUtil::appVersion().stringValue());
    std::string folder, mode;
    const std::vector<std::string> argv = readRecord(s.record, folder, mode);
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], manager().getPackagePath());
}

// Runs an automatic update that fails, closing the status window once it
// shows an error; the failure alerts' messages and the status text.
struct FailedRun {
    std::vector<std::string> alerts;
    std::string statusText;
};
FailedRun runFailingUpdate(MVUpdateUIController& controller) {
    FailedRun run;
    Driver closer([&] {
        auto* window = visibleWindow<MVUpdateStatusWindow>();
        if (!window) return false;
        const QString text = child<QLabel>(window, "label")->text();
        if (!text.contains(QStringLiteral("错误码"))) return false;
        run.statusText = text.toStdString();
        EXPECT_FALSE(child<QProgressBar>(window, "progressBar")->isVisible());
        EXPECT_TRUE(child<QLabel>(window, "feedBackButton")->isVisible());
        UiToolkit::testing::saveScreenshot(window, "update_status_failed");
        QTimer::singleShot(0, window, &QWidget::close);
        return true;
    });
    AlertCloser alerts;
    StatusFailsafe guard;
    controller.runUpdate();  // returns when the status window has closed
    run.alerts = alerts.messages;
    return run;
}

TEST_F(MVUpdateUITest, WrongDigestDeletesThePackageAndReportsTheCode) {
    Service& s = service();
    collector_peer::FakeCollector collector;
    ASSERT_TRUE(collector.start());
    MORVA::Base::MVCollectorSettings settings;
    settings.eventHost = "127.0.0.1";
    settings.strategyHost = "127.0.0.1";
    settings.port = std::to_string(collector.port());
    MORVA::Base::MVSdkManager::setCollectorSettings(settings);
    auto& sdk = MVSingletonBase<MORVA::Base::MVSdkManager>::getInstance();
    sdk.init();

    const std::string bytes = readFileBytes(s.scratch / "signed");
    s.peer.setReply("/installer/signed", http_peer::Reply(200, bytes, "application/octet-stream"));
    s.offer(s.peer.baseUrl() + "/installer/signed", std::string(32, 'a'));
    const FailedRun run = runFailingUpdate(*m_controller);
    sdk.uninit();
    EXPECT_NE(run.statusText.find("错误码：-1"), std::string::npos) << run.statusText;
    EXPECT_TRUE(run.alerts.empty());
    EXPECT_FALSE(fs::exists(manager().getPackagePath()));
    EXPECT_FALSE(fs::exists(s.record));
    bool reported = false;
    for (const collector_peer::CollectedRequest& request : collector.requests())
        for (const lumeta::EventRecord& record : request.records)
            if (record.eventName == "EVENT_UPDATE") {
                const std::string tail = "error_code=-1";
                reported = record.params.size() >= tail.size() &&
                           record.params.compare(record.params.size() - tail.size(), tail.size(), tail) == 0;
            }
    EXPECT_TRUE(reported);
}

// A package that is not the maker's, signed or not, starts nothing.
TEST_F(MVUpdateUITest, PackagesThatFailTheSignatureStartNothing) {
    Service& s = service();
    struct Case {
        const char* package;
        bool withDigest;
    } cases[] = {
        {"unsigned", true}, {"other-root", true}, {"other-publisher", false},
        {"flipped", true},  {"flipped", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + (c.withDigest ? " with digest" : " without digest"));
        s.offerPackage(c.package, c.withDigest);
        const size_t mark = LauncherLog::instance().mark();
        AlertCloser alerts;
        StatusFailsafe guard;
        m_controller->runUpdate();  // the failed install closes the window
        EXPECT_EQ(alerts.messages, std::vector<std::string>{"签名校验失败"});
        EXPECT_NE(LauncherLog::instance().since(mark).find("|ERROR|"), std::string::npos);
        EXPECT_EQ(m_controller->installPackage(), -1);
        EXPECT_FALSE(fs::exists(s.record));
    }
}

// The maker's signature alone does not make a package the update: an older
// package it once signed, replayed by whoever answers the update check, or
// a release other than the offered one, starts nothing. (The offered
// release itself installs: the tests above.)
TEST_F(MVUpdateUITest, AReplayedOlderSignedPackageStartsNothing) {
    Service& s = service();
    const uint64_t running = MVVersionUtil::appVersion().integerValue();
    ASSERT_GT(running, 0u) << "the test needs a running version with an older one below it";
    const std::string older = versionText(running - 1);
    // A sound signature on a package that would not update says so, not
    // that the signature is broken.
    const std::string kNotNewer = "安装包版本不高于当前版本";
    const std::string kBadSignature = "签名校验失败";
    struct Case {
        const char* what;
        const char* package;
        std::string offered;
        std::string logged;
        std::string alert;
    } cases[] = {
        {"an older package behind the newer offer", "older", kOffered,
         "signed version " + older + " is not newer than the running", kNotNewer},
        {"an older package, offered as what it is", "older", older,
         "signed version " + older + " is not newer than the running", kNotNewer},
        {"the running release again", "running", versionText(running), "is not newer than the running",
         kNotNewer},
        {"a newer release than the one offered", "next-release", kOffered,
         "signed version 9.1.2.4 is not the offered 9.1.2.3", kBadSignature},
        {"a maker's package that names no version", "unversioned", kOffered, "names no version",
         kBadSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(s.record);
        s.offerPackage(c.package, true, c.offered);
        const size_t mark = LauncherLog::instance().mark();
        AlertCloser alerts;
        StatusFailsafe guard;
        m_controller->runUpdate();  // the failed install closes the window
        EXPECT_EQ(alerts.messages, std::vector<std::string>{c.alert});
        const std::string log = LauncherLog::instance().since(mark);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(m_controller->installPackage(), -1);
        EXPECT_FALSE(fs::exists(s.record));
    }
}

// The bootstrapper beside the launcher: missing, not a program, or the
// launcher itself.
TEST_F(MVUpdateUITest, InstallerFailureCodes) {
    Service& s = service();
    s.offerPackage("signed", true);
    Driver noop([] { return false; });
    AlertCloser alerts;
    {
        Driver closeReady([&] {
            auto* window = visibleWindow<MVUpdateStatusWindow>();
            if (!window || !child<QPushButton>(window, "okButton")->isVisible()) return false;
            QTimer::singleShot(0, window, &QWidget::close);
            return true;
        });
        // Downloaded without installing: "更新" from the offer.
        Driver accept([&] {
            auto* alert = visibleWindow<MVUpdateAlertWindow>();
            if (!alert) return false;
            queueClick(child<QPushButton>(alert, "okButton"));
            return true;
        });
        StatusFailsafe guard;
        m_controller->showUpdateAlert();
    }
    ASSERT_TRUE(fs::exists(manager().getPackagePath()));

    const fs::path installer =
        MORVA::Base::MVDirectoryManager::appExecutablePath().parent_path() / MORVA::UI::kInstallerFileName;
    const fs::path saved = installer.string() + ".saved";
    fs::rename(installer, saved);
    EXPECT_EQ(m_controller->installPackage(), -1);
    writeFileBytes(installer, "not a program\n");
    EXPECT_EQ(m_controller->installPackage(), 5);
    fs::remove(installer);
    fs::rename(saved, installer);
    EXPECT_EQ(alerts.messages, (std::vector<std::string>{"文件拷贝失败", "code : 5"}));
    EXPECT_FALSE(fs::exists(s.record));

    const size_t mark = LauncherLog::instance().mark();
    EXPECT_EQ(MORVA::UI::launchInstaller({(fs::path(s.home.root()) / "none").string(), "p"}), 4);
    EXPECT_NE(LauncherLog::instance().since(mark).find("File not found."), std::string::npos);
    EXPECT_EQ(
        MORVA::UI::launchInstaller({MORVA::Base::MVDirectoryManager::appExecutablePath().string(), "p"}), 4);
    const fs::path notExecutable = fs::path(s.home.root()) / "plain";
    writeFileBytes(notExecutable, "#!/bin/sh\nexit 0\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(MORVA::UI::launchInstaller({notExecutable.string(), "p"}), 5);

    using Args = std::vector<std::string>;
    EXPECT_EQ(MORVA::UI::installerArguments("i", "p q", "tessa2"), (Args{"i", "p q", "/specialvers=tessa2"}));
    EXPECT_EQ(MORVA::UI::installerArguments("i", "p", ""), (Args{"i", "p"}));
    EXPECT_EQ(MORVA::UI::installerArguments("i", "p", "tessa /x"), (Args{"i", "p"}));
}

// The stalled peer holds the package's second half until the window has
// closed; the late callbacks then find the run over.
TEST_F(MVUpdateUITest, CancelDuringTheDownloadClosesAndLateCallbacksDoNothing) {
    Service& s = service();
    const std::string package = readFileBytes(s.scratch / "signed-large");
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    test_support::HostileHttpServer server(
        [&](int fd, const std::string&, test_support::HostileHttpServer& srv) {
            const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                                      "\r\n\r\n" + package.substr(0, kFirstBytes);
            test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(first.data()), first.size());
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return release || srv.stopping(); });
            }
            const std::string rest = package.substr(kFirstBytes);
            test_support::writeAll(fd, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
            test_support::HostileHttpServer::waitForClose(fd, srv);
        });
    ASSERT_TRUE(server.started());
    s.offer(server.baseUrl() + "/installer/p.bin", "");
    Driver cancel([&] {
        auto* window = visibleWindow<MVUpdateStatusWindow>();
        if (!window || child<QProgressBar>(window, "progressBar")->value() == 0) return false;
        queueClick(child<QPushButton>(window, "cancelButton"));
        return true;
    });
    AlertCloser alerts;
    StatusFailsafe guard;
    m_controller->runUpdate();
    EXPECT_TRUE(cancel.done());
    EXPECT_EQ(visibleWindow<MVUpdateStatusWindow>(), nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();

    // Downloads run one after another: this one's end comes after the
    // cancelled one's, whose posted tasks then run against the closed run.
    std::atomic<bool> after{false};
    manager().downloadPacakge(nullptr, [&](int) { after = true; });
    for (int i = 0; i < 3000 && !after; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(after);
    QCoreApplication::processEvents();
    EXPECT_TRUE(alerts.messages.empty());
    EXPECT_FALSE(fs::exists(s.record));
    server.stop();
}

TEST_F(MVUpdateUITest, LatestVersionTwiceShowsOneWindow) {
    Service& s = service();
    s.offerPackage("signed", true);
    m_controller->showLatestVersion();
    m_controller->showLatestVersion();
    int shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<MVUpdateAlertWindow*>(w) && w->isVisible()) ++shown;
    EXPECT_EQ(shown, 1);
    auto* window = visibleWindow<MVUpdateAlertWindow>();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(UiToolkit::testing::showAndWait(window));
    UiToolkit::testing::saveScreenshot(window, "update_latest_version");
    EXPECT_EQ(child<QPushButton>(window, "okButton")->text(), QStringLiteral("完成"));
    EXPECT_EQ(child<QLabel>(window, "msgLabel")->text(), QStringLiteral("9.1.2.3是当前的最新版本"));
    child<QPushButton>(window, "okButton")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->accepted());
}

// The installer gets the standard streams, not the launcher's other
// descriptors that are not close-on-exec.
TEST(MVUpdateInstallerTest, TheInstallerHoldsTheStandardStreamsOnly) {
    namespace pt = morva::platform::testing;
    pt::ChildDescriptorCheck check("launcher.log");
    ASSERT_TRUE(check.ready());
    EXPECT_EQ(MORVA::UI::launchInstaller({DESCRIPTOR_LISTER, check.tree().path("package")}),
              MORVA::UI::kInstallStarted);
    // The launcher does not wait for its installer; the report appears
    // whole once written (a generous bound for a busy machine).
    const auto listed = check.report(60000);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(pt::unexpectedDescriptors(listed, 0), "");
}

// The offer's version and notes are the service's text: markup in them is
// shown as written, never rendered (no bold, no link, no picture loaded).
TEST_F(MVUpdateUITest, ServiceTextsShowAsTheyAre) {
    Service& s = service();
    const std::string picture = (s.scratch / "tall.png").string();
    QImage(8, 8, QImage::Format_RGB32).save(QString::fromStdString(picture));
    const std::string notes = "<b>粗</b><a href=\"https://example.invalid/\">链接</a><img src=\"" + picture +
                              "\" width=\"400\" height=\"400\">";
    const std::string version = "9.1.2.3<i>x</i>";
    MORVA::Common::MVVariant entry(MORVA::Common::MVVariant::value_t::object);
    entry["downloadurl"] = s.peer.baseUrl() + "/installer/signed";
    entry["latestversion"] = version;
    entry["forceupdate"] = true;
    entry["whatsnew"] = notes;
    s.route.setEntry(MORVA::Base::UpdateInfoKey(MVVersionUtil::appVersion().build), entry.dump());
    std::mutex lock;
    std::condition_variable changed;
    std::optional<MVUpdateStatus> status;
    manager().checkForUpdateAndInstaller(true, [&](MVUpdateStatus st) {
        std::lock_guard<std::mutex> guard(lock);
        status = st;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return status.has_value(); });
        ASSERT_EQ(status, UpdateAvailable);
    }

    m_controller->showLatestVersion();
    auto* window = visibleWindow<MVUpdateAlertWindow>();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(UiToolkit::testing::showAndWait(window));
    auto* features = child<QLabel>(window, "featureLable");
    auto* message = child<QLabel>(window, "msgLabel");
    EXPECT_EQ(features->textFormat(), Qt::PlainText);
    EXPECT_EQ(features->text().toStdString(), notes);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text().toStdString(), version + "是当前的最新版本");
    // Rendered, the picture would make the label 400 pixels high; as text it
    // takes a few lines. The same label rendering markup shows the bound
    // tells the two apart.
    const int plainHeight = features->sizeHint().height();
    features->setTextFormat(Qt::RichText);
    const int richHeight = features->sizeHint().height();
    EXPECT_LT(plainHeight, 400);
    EXPECT_GE(richHeight, 400);
    window->close();
}

TEST(MVUpdateStatusWindowTest, ProgressFractions) {
    ASSERT_NE(service().app, nullptr);
    MVUpdateStatusWindow window(true);
    auto* bar = child<QProgressBar>(&window, "progressBar");
    struct Case {
        float fraction;
        int value;
    } cases[] = {{512.0f / 1024.0f, 50}, {0.999f, 99}, {1.0f, 100}, {2.0f, 100}, {-1.0f, 0}};
    for (const Case& c : cases) {
        window.onDownloadProgress(c.fraction);
        EXPECT_EQ(bar->value(), c.value) << c.fraction;
    }
}

}  // namespace
