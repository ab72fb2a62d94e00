// Start-up against an analytics collector that takes the launch event and
// holds its answer, as a collector behind an unreachable gateway or a slow
// name server would: the boot task (which shows the main window) must run
// while that request is still open. In this process; the launch event goes
// once per process, so this test has its own.

#include "launcher/app/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/base/mv_sdk_manager.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/collector/fake_collector.h"

namespace {

using collector_peer::Behaviour;
using collector_peer::FakeCollector;
using morva::platform::testing::TempTree;

// What the collector had seen when the boot task ran; then it lets the
// held answers go and fails the boot, so the launcher shuts down at once.
class BootProbe : public MORVA::Core::MVPlatform {
public:
    explicit BootProbe(FakeCollector& collector) : m_collector(collector) {}

    bool initialize() override {
        booted = true;
        // The launch event is on its way whether or not the main thread
        // waits for it; this waits for it to arrive, not for the time.
        launchRequestSeen = m_collector.waitForRequests(1, 60000);
        connectionsAtBoot = m_collector.connectionCount();
        m_collector.release();
        return false;
    }
    bool start() override { return true; }
    void stop() override {}
    void unInitialize() override {}

    bool booted = false;
    bool launchRequestSeen = false;
    int connectionsAtBoot = -1;

private:
    FakeCollector& m_collector;
};

TEST(LauncherStartUp, BootDoesNotWaitForTheAnalyticsCollector) {
    TempTree home;
    setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FakeCollector collector;
    collector.script = {Behaviour::kHoldUntilReleased};
    ASSERT_TRUE(collector.start());
    MORVA::Base::MVCollectorSettings settings;
    settings.eventHost = settings.strategyHost = "127.0.0.1";
    settings.port = std::to_string(collector.port());
    // A held try gives up after this long and the client tries again on a
    // new connection; a generous bound for the boot task to run on a busy
    // machine. A start-up that waits for the answer sees three tries.
    settings.receiveTimeoutMs = 10000;
    MORVA::Base::MVSdkManager::setCollectorSettings(settings);

    int argc = 1;
    char name[] = "launcher_startup_test";
    char* argv[] = {name, nullptr};
    int exitCode;
    auto platform = std::make_shared<BootProbe>(collector);
    {
        MORVA::MVApplication application(argc, argv);
        exitCode = MORVA::runLauncher([platform] { return platform; });
    }
    EXPECT_EQ(exitCode, MORVA::kBootFailedExit);
    ASSERT_TRUE(platform->booted);
    EXPECT_TRUE(platform->launchRequestSeen);
    EXPECT_EQ(platform->connectionsAtBoot, 1) << "the boot waited for the collector";

    // Nothing changed in what goes out: the client's launch event first,
    // then the launcher's, each once (the shutdown sent what was queued).
    std::vector<std::string> events;
    for (const auto& request : collector.requests())
        for (const auto& record : request.records) events.push_back(record.eventName);
    EXPECT_EQ(events, (std::vector<std::string>{"kzt_applaunched", "EVENT_LAUNCH_START"}));
    collector.stop();
}

}  // namespace
