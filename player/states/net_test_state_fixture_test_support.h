/*
 * Drives StateNetTest against replaced services and records what the state asks for. The suite
 * set-up builds the shared servers and settings once; SetUp then installs per-test hooks in
 * NetTestServices::current(), and TearDown puts the saved set back. A test usually calls makeList,
 * then enter, then waits with waitFor or waitForSchedule while the Qt event loop runs. Afterwards
 * it reads the recorded schedules, the stored groups or the error pages on screen. The service
 * table, the settings and the storage file are shared between tests, so SetUp resets them before
 * each one.
 */
#pragma once

// The fixture of the network-test state's tests: a private Xvfb, the
// player's settings store and the configuration storage in a temporary
// folder, the fake web API (client address), a region list pulled from a
// loopback HTTP peer, scripted client-core tests, and a state whose
// scheduling seams record what reached them.

#include "player/states/net_test_scripted_tests_test_support.h"
#include "player/states/state_context.h"
#include "player/states/net_test_state.h"
#include "player/states/ui_state_test_support.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/base/time.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace net_test_fixture {

// The state with its scheduling seams recorded.
class RecordingNetTest : public StateNetTest {
public:
    // With makeDialog false the dialog pointer is left as the base class set it, and the state has
    // to create the dialog on entry.
    RecordingNetTest(StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher,
                     bool makeDialog = true)
        : StateNetTest(CfVaultState::NetTest, context, dispatcher) {
        // Made here rather than in Enter so that a test can watch it first.
        if (makeDialog) netTestDialog = new NetTestDialog(nullptr);
    }

    NetTestDialog* dialog() const { return netTestDialog; }
    bool started() const { return testsStarted; }

    // Each startScheduleGame call with the regions it was given.
    std::vector<std::vector<NetTestResult>> schedules;
    // Counts directConnect calls; the override reports success each time, so the state carries on
    // as if connected.
    int directConnects = 0;
    // Called inside startScheduleGame, when set.
    std::function<void()> onSchedule;

    using StateNetTest::bandwidthResults;
    using StateNetTest::chosenResults;
    using StateNetTest::getCurrentNetAttrs;
    using StateNetTest::isNetTestNeeded;
    using StateNetTest::isSpeedTestPassed;
    using StateNetTest::netIp;
    using StateNetTest::netProvider;
    using StateNetTest::netRegion;
    using StateNetTest::netType;
    using StateNetTest::onBeforeStartSchedule;
    using StateNetTest::onRetryNetTest;
    using StateNetTest::testsStarted;

protected:
    bool startScheduleGame() override {
        // Stores a copy of the regions before the hook runs, so onSchedule already finds this call
        // in schedules.back() and later changes to chosenResults don't alter the record.
        schedules.push_back(chosenResults);
        if (onSchedule) onSchedule();
        return true;
    }
    bool directConnect() override {
        ++directConnects;
        return true;
    }
};

// Receives the state's change requests without carrying them out. The state therefore stays
// current after asking to leave, and the test or TearDown has to call leave().
struct Dispatcher : CfVaultState::IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    // The result is copied at the moment of the request, so the list keeps the order of requests
    // even if the state changes its result later.
    void requestChangeState(CfVaultState::IState* state) override { results.push_back(state->result); }
    std::vector<int> results;
};

inline RegionEntry region(const std::string& zone, int port, const std::string& host = "127.0.0.1") {
    return RegionEntry{zone, "name " + zone, host, port};
}

inline std::string zonesAnswer(const std::vector<RegionEntry>& zones) {
    std::string text = "{\"code\":0,\"msg\":\"\",\"zones\":[";
    for (size_t i = 0; i < zones.size(); ++i) {
        if (i != 0) text += ",";
        text += "{\"name\":\"" + zones[i].name + "\",\"zoneId\":\"" + zones[i].zoneId + "\",\"proxy\":\"" +
                zones[i].proxyIp + ":" + std::to_string(zones[i].proxyPort) + "\"}";
    }
    return text + "]}";
}

// Three regions on ports nobody needs to listen on for scripted tests.
inline std::vector<RegionEntry> threeRegions() {
    return {region("za", 1001), region("zb", 1002), region("zc", 1003)};
}
inline std::string target(const RegionEntry& r) { return r.proxyIp + ":" + std::to_string(r.proxyPort); }

// Game limits a test can adjust through m_thresholds. isSpeedTestPassed takes the bandwidth in
// Mbps and the latency in milliseconds, and the zone argument is ignored here, so one pair applies
// to every region.
struct Thresholds : cg::client::config::IGameCloudConfig {
    uint32_t minBandwidth(const char*) override { return minMbps; }
    uint32_t maxLatency(const char*) override { return maxMs; }
    std::vector<cg::client::config::Resolution> getResolutionList() override { return {}; }
    std::vector<uint32_t> getFramerateList() override { return {}; }
    std::vector<cg::client::config::BitrateLimit> getBitrateLimitList() override { return {}; }
    uint32_t minMbps = 5;
    uint32_t maxMs = 50;
};

class NetTestStateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/net_test_state_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_root = pattern;
        // Must be set before Settings is initialised below, so that the settings file lands in the
        // temporary folder and not in the user's own configuration.
        setenv("XDG_CONFIG_HOME", s_root.c_str(), 1);
        s_webApi = new webapi_peer::FakeWebApi;
        ASSERT_TRUE(s_webApi->start());
        s_zones = new http_peer::HttpPeer;
        ASSERT_TRUE(s_zones->start(0));
        // Needs the web API to be running already, because the file contains its base URL.
        writeStorage("");
        s_settings = new Settings;
        ASSERT_TRUE(s_settings->init("Norvane\\Morva", "MorvaCG"));
    }
    static void TearDownTestSuite() {
        delete s_zones;
        s_zones = nullptr;
        delete s_webApi;
        s_webApi = nullptr;
    }

    // The configuration storage: the fake web API's base and these lines
    // ("[game]\nnet_test_latency = 30\n", ...).
    static void writeStorage(const std::string& lines) {
        const std::string path = s_root + "/configvault.ini";
        // The stream is a temporary that truncates the file, and it is destroyed at the end of
        // this statement. The text is therefore flushed and closed before load() reads it. Extra
        // lines continue the [setting] section until they open a section of their own.
        std::ofstream(path) << "[setting]\napi_service_base = " << s_webApi->baseUrl() << "\n" << lines;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
    }

    void SetUp() override {
        // The copy is taken before any hook changes; TearDown restores exactly this set.
        m_saved = NetTestServices::current();
        NetTestServices& s = NetTestServices::current();
        // The hooks capture this fixture, so they must not stay in the shared table after the test
        // ends. TearDown's restore takes them out.
        s.createLatencyTest = [this] { return m_tests.createLatencyTest(); };
        s.releaseLatencyTest = [](cg::client::env::INetLatencyTest* t) { delete t; };
        s.createBandwidthTest = [this] { return m_tests.createBandwidthTest(); };
        s.releaseBandwidthTest = [](cg::client::env::INetBandwidthTest* t) { delete t; };
        s.storage = cg::sys::config::StorageFactory::instance();
        s.settings = s_settings;
        s.netType = [this] { return m_netType; };
        s.versionType = [this] { return m_versionType; };
        // Read on each call, so a test can move m_now while the state is running.
        s.nowMs = [this] { return m_now ? m_now : time_ms(); };
        writeStorage("");
        s_settings->setRegion(QString());
        s_settings->clearNetTestResults();
        s_webApi->release();
        // The four place names join to CNGuangdongShenzhenNanshan, which is the region storeGroup
        // writes. Together with provider, address and type 2 this makes a default stored group
        // match the current network.
        s_webApi->setClientAddressReply(
            webapi_peer::clientAddressReply("CN", "Guangdong", "Shenzhen", "Nanshan", "telecom", "10.1.2.3"));
        m_context.setGame(QStringLiteral("g1"), QStringLiteral("Game One"), 0);
        m_context.setGameCloudConfig(m_thresholds);
    }
    void TearDown() override {
        // A test may have called leave() already. The services are restored last, so the state
        // still leaves against the fixture's set.
        if (m_state) leave();
        closePages();
        if (m_list) m_list->stopRefresh();
        NetTestServices::current() = m_saved;
    }

    // A region list pulled from the loopback peer, the pull waited for
    // unless `wait` is false.
    void makeList(const std::vector<RegionEntry>& zones, bool wait = true) {
        // The reply is in place before the first pull starts. A test that wants another reply sets
        // it itself and calls startList directly.
        s_zones->setReply(RegionList::kZonePath, http_peer::Reply(200, zonesAnswer(zones)));
        startList(wait);
    }
    void startList(bool wait) {
        const std::string base = s_zones->baseUrl();
        RegionList::Sources sources{[base] { return base; }, [] { return std::string("1.0.0.0"); },
                                    [] { return true; }};
        RegionList::Pacing pacing;
        pacing.firstPauseMs = 20;
        pacing.maxPauseMs = 50;
        m_list = std::make_unique<RegionList>(sources, pacing);
        m_list->setGameId("g1");
        // Published before refresh() so that a state entered during a pull already finds the list.
        // The table holds a raw pointer; m_list stays the owner.
        NetTestServices::current().regionList = m_list.get();
        m_list->refresh();
        if (wait) {
            // A failed assertion returns from this helper only; the calling test continues with
            // its next statement.
            ASSERT_TRUE(QTest::qWaitFor([this] { return m_list->firstPullEnded(); }, 20000));
        }
    }

    // makeDialog false: the state makes its dialog itself (and no spy
    // watches it).
    void enter(bool makeDialog = true) {
        // The spy is attached between construction and Enter, so an animation signal sent during
        // Enter is counted too.
        m_state = std::make_unique<RecordingNetTest>(&m_context, &m_dispatcher, makeDialog);
        if (makeDialog)
            m_animations =
                std::make_unique<QSignalSpy>(m_state->dialog(), &NetTestDialog::toShowTestingAnimation);
        m_state->Enter();
    }
    void leave() {
        // Leave runs while the spy and the state both exist; then the spy goes before the state
        // whose dialog it watches.
        m_state->Leave();
        m_animations.reset();
        m_state.reset();
    }
    bool waitFor(std::function<bool()> done, int timeoutMs = 30000) {
        // Processes Qt events while it polls, which lets timers and queued signals of the state
        // proceed. Returns false if the condition is still unmet at the timeout.
        return QTest::qWaitFor(std::move(done), timeoutMs);
    }
    bool waitForSchedule() {
        return waitFor([this] { return !m_state->schedules.empty(); });
    }

    // The "code" labels of the error pages on screen.
    static std::vector<std::string> pageCodes() {
        std::vector<std::string> codes;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<cg::ui::custom::CommonDialog*>(w) == nullptr || !w->isVisible()) continue;
            auto* label = w->findChild<QLabel*>(QStringLiteral("code"));
            // A page without a code label adds an empty string, so the size of the result still
            // equals the number of visible pages.
            codes.push_back(label != nullptr ? label->text().toStdString() : std::string());
        }
        return codes;
    }
    static void closePages() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<cg::ui::custom::CommonDialog*>(w)) delete w;
    }
    bool failedPageShown() const {
        // isVisible() is also false when a parent is hidden, so the dialog itself has to be on
        // screen for this to hold.
        const Ui_NetTestDialog& ui = m_state->dialog()->form();
        return ui.content_testing_failed->isVisible() && !ui.content_testing->isVisible();
    }
    // Writes a stored group as an earlier run would; its "time" back.
    static int64_t storeGroup(int index, const std::string& zone, const std::string& ip = "10.1.2.3",
                              int type = 2, int64_t latency = 30) {
        // With the defaults only the zone decides whether the group fits: region, provider,
        // address and type equal what SetUp installs, and 30 ms lies under the default limit of
        // 50.
        s_settings->setNetTestResult(index, "CNGuangdongShenzhenNanshan", "telecom", ip, type, zone, latency,
                                     20 * 1048576, 1000);
        int64_t time = 0;
        s_settings->getLastNetTestResult(index, &time, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr);
        return time;
    }
    static int storedGroups() {
        int n = 0;
        // Counts from slot 0 to the first missing one, the same way isNetTestNeeded reads them; a
        // group behind a gap is not counted.
        while (s_settings->getLastNetTestResult(n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr))
            ++n;
        return n;
    }

    static std::string s_root;
    static webapi_peer::FakeWebApi* s_webApi;
    static http_peer::HttpPeer* s_zones;
    static Settings* s_settings;

    NetTestServices m_saved;
    state_test::ScopedStateServices m_services;
    net_test_scripted::ScriptedTests m_tests;
    std::shared_ptr<Thresholds> m_thresholds = std::make_shared<Thresholds>();
    // Equals the default type in storeGroup; changing it makes default groups count as measured on
    // another network.
    int m_netType = 2;
    int m_versionType = 0;
    int64_t m_now = 0;  // 0: the real clock
    std::unique_ptr<RegionList> m_list;
    StateContext m_context{nullptr};
    Dispatcher m_dispatcher;
    // Declared after the context and the dispatcher it points to, so it is destroyed before them.
    std::unique_ptr<RecordingNetTest> m_state;
    std::unique_ptr<QSignalSpy> m_animations;
    test_support::LogCapture m_log;
};

// Inline definitions let several test sources include this header without duplicate symbols.
inline std::string NetTestStateFixture::s_root;
inline webapi_peer::FakeWebApi* NetTestStateFixture::s_webApi = nullptr;
inline http_peer::HttpPeer* NetTestStateFixture::s_zones = nullptr;
inline Settings* NetTestStateFixture::s_settings = nullptr;

}  // namespace net_test_fixture
