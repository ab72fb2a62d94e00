// The environment check state on a private Xvfb: real pages (CommonDialog
// from the shipped descriptions), the real composition probe of the X
// server (which the test can satisfy by owning _NET_WM_CM_S0), the cloud
// configuration from the fake web API, and probe fakes where a case names
// a screen.

#include "player/states/state_env_check.h"

#include "player/states/state_context.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/webapiclient/web_api_client.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/display/display_probe.h"
#include "platform/display/display_probe_test_support.h"
#include "platform/display/qt_monitor_probe.h"
#include "platform/display/x11_display.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/support/log_capture.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool) break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#undef None

namespace {

using morva::platform::MonitorConfig;
using morva::platform::scalePercent;
using morva::platform::testing::FakeCompositionProbe;
using morva::platform::testing::FakeMonitorProbe;

// Keeps event names in the order they were reported and drops their parameters, so a test can
// compare the whole list. The other calls do nothing.
struct RecordingReport : cg::client::report::IReport {
    void init(int64_t) override {}
    void setGameId(const std::string&) override {}
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string& event, const std::map<std::string, std::string>&) override {
        events.push_back(event);
    }
    void reportRaw(const std::string&) override {}
    void reportCommon(int, int, const std::string&, const std::string&) override {}
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}
    std::vector<std::string> events;
};

// Asks the machine for nothing; records each change request's result.
struct RecordingDispatcher : CfVaultState::IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    // The result is copied at the moment of the request, so a later write or the deletion of the
    // state cannot change what was recorded. The state stays owned by the test, because no machine
    // is attached to replace it.
    void requestChangeState(CfVaultState::IState* state) override { results.push_back(state->result); }
    std::vector<int> results;
};

// Owns the X selection a compositing manager owns, for as long as it lives.
class CompositorStandIn {
public:
    // When no display can be opened, m_display stays null: ok() is then false and the destructor
    // does nothing. Tests must check ok() before relying on the selection.
    CompositorStandIn() {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) return;
        // X gives a selection to a window, so a 1 x 1 one is created for it. It is never mapped
        // and does not show up on the screen.
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(m_display, XInternAtom(m_display, "_NET_WM_CM_S0", False), m_window, CurrentTime);
        // Waits until the server has handled the requests. Without it a probe on another
        // connection could still find the selection without an owner after the constructor
        // returned.
        XSync(m_display, False);
    }
    ~CompositorStandIn() {
        if (m_display == nullptr) return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

// Plays the part of the state machine for one StateEnvCheck at a time. The settings and the fake
// web API are shared by the suite, while the probes, the context, the dispatcher and the recorded
// errors are new for each test. SetUp points the process-wide EnvCheckServices at those members
// and TearDown puts the old values back, since the members die with the test.
class EnvCheckStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        s_tree = std::make_unique<morva::platform::testing::TempTree>();
        s_root = s_tree->root();
        // Must come before Settings::init below: setVideoSize and the tests look for the settings
        // file under this directory.
        setenv("XDG_CONFIG_HOME", s_root.c_str(), 1);
        const std::string config = s_root + "/configvault.ini";
        // The temporary stream is closed at the end of this statement, so the empty file is on
        // disk before load opens it.
        std::ofstream(config) << "";
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(config.c_str()));
        s_settings = new Settings;
        ASSERT_TRUE(s_settings->init("Norvane\\Morva", "MorvaCG"));
        s_webApi = new webapi_peer::FakeWebApi;
        ASSERT_TRUE(s_webApi->start());
        cg::client::webapi::WebApiClient::getInstance().setApiUrlBase(s_webApi->baseUrl());
    }
    static void TearDownTestSuite() {
        delete s_webApi;
        s_webApi = nullptr;
        s_tree.reset();
    }

    void SetUp() override {
        // A copy of the whole struct, so TearDown can restore every field, whichever of them a
        // test replaced.
        m_saved = EnvCheckServices::current();
        EnvCheckServices& s = EnvCheckServices::current();
        s.settings = s_settings;
        s.timeCost = &m_timeCost;
        s.composition = &m_composition;
        s.monitor = &m_monitor;
        // Reads m_netType when it is called, not now, so a test may change the member after SetUp
        // and before enter().
        s.netType = [this] { return m_netType; };
        s.reportError = [this](int module, int code, int subCode, const std::string&) {
            m_errors.push_back({module, code, subCode});
        };
        // The settings object outlives a single test, so flags and video size stored by an earlier
        // test must be overwritten here.
        setFlags(false, false, false);
        setVideoSize(1920, 1080);
        m_context.gameId = QStringLiteral("g1");
        s_webApi->setCloudConfig("game-config-global", "{}");
        // Each row is a zone, its minimum bandwidth and its maximum latency: zone7 needs 20 and
        // allows 30, and "default" gives 5 and 50.
        s_webApi->setGameThresholds("g1", {{"default", 5, 50}, {"zone7", 20, 30}});
    }
    // The state leaves first, while the fakes it uses are still installed, and only then do the
    // pages go and the services return to their saved values. A test may therefore end with a
    // state still entered.
    void TearDown() override {
        if (m_state) leave();
        closePages();
        EnvCheckServices::current() = m_saved;
    }

    static void setFlags(bool dwm, bool dpi, bool network) {
        s_settings->setEnvCheckValue("ignore_dwm", dwm ? 1 : 0);
        s_settings->setIgnoreDpi(dpi);
        s_settings->setIgnoreNetwork(network);
    }
    // The preferred stream size, written as an earlier run's settings page would.
    static void setVideoSize(int width, int height) {
        QSettings store(QString::fromStdString(s_root + "/Norvane/Morva/MorvaCG.ini"), QSettings::IniFormat);
        store.setValue(QStringLiteral("video/width"), width);
        store.setValue(QStringLiteral("video/height"), height);
        // Writes the file now instead of leaving it to the event loop, so the size is stored
        // before the state is entered.
        store.sync();
    }

    // Call leave() before entering a second time: assigning m_state deletes a previous state
    // without its Leave. The events are processed once so that work posted during Enter is done
    // before the test looks at pages.
    void enter() {
        m_state = std::make_unique<StateEnvCheck>(CfVaultState::EnvCheck, &m_context, &m_dispatcher);
        m_state->Enter();
        QApplication::processEvents();
    }
    // Leave and then deletion, the same order StateMgr uses. m_state must not be null.
    void leave() {
        m_state->Leave();
        m_state.reset();
    }

    // The pages on screen, by file.
    static std::vector<std::string> pages() {
        std::vector<std::string> names;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<cg::ui::custom::CommonDialog*>(w) && w->isVisible())
                names.push_back(w->objectName().toStdString());
        return names;
    }
    // Returns an empty string when the page is not visible or has no "msg" label, so a comparison
    // with the expected text fails instead of crashing.
    static QString pageMessage(const char* page) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(page) && w->isVisible())
                if (auto* label = w->findChild<QLabel*>(QStringLiteral("msg"))) return label->text();
        return QString();
    }
    // Deletes hidden dialogs as well as visible ones. topLevelWidgets returns a list by value, so
    // deleting while looping does not disturb the iteration.
    static void closePages() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<cg::ui::custom::CommonDialog*>(w)) delete w;
    }
    static void shot(const char* page, const char* name) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(page) && w->isVisible()) {
                // Waits up to 20 seconds for the window to be exposed, since a picture taken
                // earlier could be blank. A failed ASSERT returns from this helper only; the
                // calling test is marked as failed but runs on.
                ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 20000));
                EXPECT_FALSE(cg::ui::custom::testing::saveScreenshot(w, QString::fromLatin1(name)).isEmpty());
            }
    }
    // Sends the event with an empty string as its argument. The ignore events carry a bool, so
    // tests dispatch those directly.
    static void dispatch(const char* event) {
        cg::ui::custom::EventManager::instance()->dispatch(event, std::string());
    }

    struct Code {
        int module, code, subCode;
        // Lets gtest compare a recorded error with an expected one in a single EXPECT_EQ.
        bool operator==(const Code& o) const {
            return module == o.module && code == o.code && subCode == o.subCode;
        }
    };

    static std::unique_ptr<morva::platform::testing::TempTree> s_tree;
    static std::string s_root;
    static Settings* s_settings;
    static webapi_peer::FakeWebApi* s_webApi;

    EnvCheckServices m_saved;
    RecordingReport m_report;
    // Holds a pointer to m_report, so it has to be declared after it: members are built in this
    // order and destroyed in reverse.
    TimeCost m_timeCost{&m_report};
    FakeCompositionProbe m_composition;
    FakeMonitorProbe m_monitor;
    // The value that passes the network check, so tests about other checks get no network page
    // unless they change it.
    int m_netType = 2;
    std::vector<Code> m_errors;
    StateContext m_context{nullptr};
    RecordingDispatcher m_dispatcher;
    // Declared after the context and the dispatcher it points to, so it is destroyed before them.
    std::unique_ptr<StateEnvCheck> m_state;
    test_support::LogCapture m_log;
};

std::unique_ptr<morva::platform::testing::TempTree> EnvCheckStateTest::s_tree;
std::string EnvCheckStateTest::s_root;
Settings* EnvCheckStateTest::s_settings = nullptr;
webapi_peer::FakeWebApi* EnvCheckStateTest::s_webApi = nullptr;

// With a dpi other than 96 the dpi decides: 120 / 96 gives 125. At 96 the widths decide: 1920 /
// 1536 gives 125 as well. 108 / 96 is 112.5 and must round up to 113, and widths of 0 must give
// 100 rather than a division by zero.
TEST(DisplayProbe, ScaleComesFromTheDpiOrAt96FromTheWidthRatio) {
    const struct {
        int dpi, modeWidth, desktopWidth, scale;
    } cases[] = {
        {96, 1920, 1920, 100}, {120, 1920, 1920, 125}, {144, 2560, 2560, 150}, {192, 3840, 3840, 200},
        {96, 1920, 1536, 125}, {96, 1920, 1280, 150},  {96, 0, 0, 100},        {108, 1920, 1920, 113},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scalePercent(c.dpi, c.modeWidth, c.desktopWidth), c.scale)
            << c.dpi << " " << c.modeWidth << "/" << c.desktopWidth;
}

TEST(DisplayProbe, RealProbesAskTheXServerOrSayTheyCannot) {
    ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
    // The private Xvfb: 1280 x 1024 at 96 dpi, no compositing manager.
    const auto monitor = morva::platform::qtMonitorProbe().monitorUnderCursor();
    ASSERT_TRUE(monitor.has_value());
    EXPECT_EQ(monitor->width, 1280);
    EXPECT_EQ(monitor->height, 1024);
    EXPECT_EQ(monitor->scalePercent, 100);
    EXPECT_EQ(morva::platform::x11CompositionProbe().compositionEnabled(), std::optional<bool>(false));
    {
        CompositorStandIn compositor;
        ASSERT_TRUE(compositor.ok());
        EXPECT_EQ(morva::platform::x11CompositionProbe().compositionEnabled(), std::optional<bool>(true));
    }
    // The desktop asks for 120 dpi (as xrdb would set it).
    {
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        // Same form as a line of the X resource database: name, colon, tab, value. The length
        // passed below leaves out the terminating null.
        const char resources[] = "Xft.dpi:\t120\n";
        XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources), sizeof(resources) - 1);
        XSync(x, False);
        const auto scaled = morva::platform::qtMonitorProbe().monitorUnderCursor();
        // Removed before the assertions, because a failing ASSERT returns at once and would leave
        // 120 dpi set for later tests on this server.
        XDeleteProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER);
        XCloseDisplay(x);
        ASSERT_TRUE(scaled.has_value());
        EXPECT_EQ(scaled->scalePercent, 125);
    }
    // No X server at that name.
    EXPECT_EQ(morva::platform::compositionEnabled(":65000"), std::nullopt);
}

// Network kind 3 and composition off would each bring up a page, so an empty page list and zero
// probe calls show that the flags skip the checks themselves and not only their pages.
TEST_F(EnvCheckStateTest, AllThreeIgnoreFlagsEndAtOnce) {
    setFlags(true, true, true);
    m_netType = 3;
    m_composition.answer = false;
    enter();
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
    EXPECT_EQ(m_log.count("all env check complete"), 1u);
    EXPECT_TRUE(pages().empty());
    EXPECT_EQ(m_composition.calls + m_monitor.calls, 0);
    EXPECT_TRUE(m_state->envCheckPassedForTest());
}

// The page appears only for a 1920 x 1080 monitor scaled above 100, and only when the preferred
// video is at least 1920 wide or 1080 high. So 1920 x 720 still gets it and 1280 x 720 does not,
// while a 2560 x 1440 monitor at 150 passes. A monitor query without an answer does not hold the
// player up.
TEST_F(EnvCheckStateTest, ScalingIsCheckedOnA1920By1080Monitor) {
    const struct {
        const char* what;
        int videoWidth, videoHeight;
        std::optional<MonitorConfig> monitor;
        bool page;
    } cases[] = {
        {"1920 x 1080 at dpi 120", 1920, 1080, MonitorConfig{1920, 1080, scalePercent(120, 1920, 1920)},
         true},
        {"1920 x 1080 at dpi 96", 1920, 1080, MonitorConfig{1920, 1080, scalePercent(96, 1920, 1920)}, false},
        {"2560 x 1440 at dpi 144", 1920, 1080, MonitorConfig{2560, 1440, scalePercent(144, 2560, 2560)},
         false},
        {"video 1280 x 720", 1280, 720, MonitorConfig{1920, 1080, 125}, false},
        {"video 1920 x 720", 1920, 720, MonitorConfig{1920, 1080, 125}, true},
        {"monitor query fails", 1920, 1080, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setVideoSize(c.videoWidth, c.videoHeight);
        m_monitor.answer = c.monitor;
        // One fixture serves all rows, so the call count and the results are cleared before each
        // entry.
        m_monitor.calls = 0;
        m_dispatcher.results.clear();
        enter();
        if (c.page) {
            EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_dpi.xml"});
            EXPECT_EQ(pageMessage("ui/xml/env_check_dpi.xml"),
                      QStringLiteral(
                          "当前显示器缩放比例为125%，为保证画面效果，建议修改缩放比例为100%后再启动游戏。"));
            EXPECT_TRUE(m_dispatcher.results.empty());
            EXPECT_FALSE(m_state->envCheckPassedForTest());
            // Two rows show this page; the picture is taken for the first one only.
            if (c.videoHeight == 1080) shot("ui/xml/env_check_dpi.xml", "env_check_dpi");
            dispatch("ui_dpi_continue");
        } else {
            EXPECT_TRUE(pages().empty());
        }
        EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
        // The monitor is not even asked when both video sides are below the limit: 1280 x 720
        // expects 0 calls, 1920 x 720 expects 1.
        EXPECT_EQ(m_monitor.calls, c.videoWidth < 1920 && c.videoHeight < 1080 ? 0 : 1);
        leave();
        closePages();
    }
}

TEST_F(EnvCheckStateTest, CompositionOffShowsItsPageUntilACompositorRuns) {
    EnvCheckServices::current().composition = &morva::platform::x11CompositionProbe();
    enter();
    EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_dwm.xml"});
    EXPECT_EQ(m_log.count("dwm is disabled"), 1u);
    shot("ui/xml/env_check_dwm.xml", "env_check_dwm");
    // Composition is checked before scaling, so the monitor must not have been asked while the
    // composition page is still up.
    EXPECT_EQ(m_monitor.calls, 0);
    // The old page is removed before each continue event, so a page found afterwards can only be a
    // new one.
    closePages();

    dispatch("ui_dwm_continue");
    EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_dwm.xml"});
    EXPECT_TRUE(m_dispatcher.results.empty());
    closePages();

    CompositorStandIn compositor;
    ASSERT_TRUE(compositor.ok());
    // Continue asks the probe again instead of skipping the check. This time the selection has an
    // owner, so the run goes on to the monitor and ends with 5.
    dispatch("ui_dwm_continue");
    EXPECT_EQ(m_log.count("dwm is enabled"), 1u);
    EXPECT_EQ(m_monitor.calls, 1);
    EXPECT_TRUE(pages().empty());
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
    // Result 5 alone does not mean the environment passed: a run that had to show a page still
    // counts as not passed.
    EXPECT_FALSE(m_state->envCheckPassedForTest());
    EXPECT_TRUE(m_errors.empty());
}

// A missing answer shows the same page as composition off, but it also reports error 1-103-0,
// which a plain "off" does not.
TEST_F(EnvCheckStateTest, ACompositionQueryWithoutXCountsAsOffAndIsReported) {
    m_composition.answer = std::nullopt;
    enter();
    EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_dwm.xml"});
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], (Code{1, 103, 0}));
    EXPECT_EQ(m_log.count("DwmIsCompositionEnabled return"), 1u);
}

// Kind 2 is the only one in the table that passes. Kind 0, no network at all, gets the same page
// as the others and can be continued past in the same way.
TEST_F(EnvCheckStateTest, OnlyAWiredNetworkPassesWithoutAPage) {
    const struct {
        const char* what;
        int netType;
        bool page;
    } cases[] = {
        {"laptop (wireless)", 3, true}, {"wired", 2, false}, {"another kind", 4, true}, {"none", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_netType = c.netType;
        m_dispatcher.results.clear();
        enter();
        if (c.page) {
            EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_network.xml"});
            EXPECT_TRUE(m_dispatcher.results.empty());
            if (c.netType == 3) shot("ui/xml/env_check_network.xml", "env_check_network");
            dispatch("ui_network_continue");
        } else {
            EXPECT_TRUE(pages().empty());
        }
        EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
        leave();
        closePages();
    }
}

TEST_F(EnvCheckStateTest, IgnoringScalingIsStoredAndTheNextEntrySkipsIt) {
    m_monitor.answer = MonitorConfig{1920, 1080, 150};
    enter();
    ASSERT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_dpi.xml"});
    cg::ui::custom::EventManager::instance()->dispatch("ui_dpi_ignore", true);
    EXPECT_TRUE(s_settings->getIgnoreDpi());
    // Read through a separate QSettings object, to show that the flag is in the settings file's
    // store and not only in the Settings object.
    EXPECT_TRUE(QSettings(QString::fromStdString(s_root + "/Norvane/Morva/MorvaCG.ini"), QSettings::IniFormat)
                    .value(QStringLiteral("env_check/ignore_dpi"))
                    .toBool());
    // Sent while the scaling page is showing: the state accepts the network choice no matter which
    // page is up.
    cg::ui::custom::EventManager::instance()->dispatch("ui_network_ignore", true);
    EXPECT_TRUE(s_settings->getIgnoreNetwork());
    leave();
    closePages();

    m_monitor.calls = 0;
    // Kind 3 would bring up the network page, so an empty page list proves that the stored network
    // flag is honoured too.
    m_netType = 3;
    enter();
    EXPECT_EQ(m_monitor.calls, 0);
    EXPECT_TRUE(pages().empty());
    // The results were not cleared between the two entries, so the single 5 also shows that the
    // ignore events alone requested no change.
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
}

TEST_F(EnvCheckStateTest, TheGamesCloudConfigurationReachesTheContext) {
    enter();
    auto config = m_context.getGameCloudConfig();
    ASSERT_NE(config, nullptr);
    // zone7 has its own row and gives 20; a null zone falls back to the "default" row and gives
    // 50.
    EXPECT_EQ(config->minBandwidth("zone7"), 20u);
    EXPECT_EQ(config->maxLatency(nullptr), 50u);
    const auto keys = s_webApi->cloudConfigKeys();
    ASSERT_GE(keys.size(), 2u);
    // The fake API is shared by the suite and its list may hold keys from earlier tests, so only
    // the last two are compared: the global configuration first, then the game's own.
    EXPECT_EQ(keys[keys.size() - 2], "game-config-global");
    EXPECT_EQ(keys.back(), "game-config-g1");
}

TEST_F(EnvCheckStateTest, AFailedCloudConfigurationLeavesTheContextEmptyAndChecksRun) {
    // An older configuration is put in first, so the null expected after enter() proves that a
    // failed request clears it rather than leaving stale limits behind.
    m_context.setGameCloudConfig(
        cg::client::config::CloudConfigManager::getInstance()->getGameCloudConfig("old"));
    s_webApi->failCloudConfig("game-config-g1", 500);
    m_netType = 3;
    enter();
    EXPECT_EQ(m_context.getGameCloudConfig(), nullptr);
    EXPECT_EQ(m_log.count("Failed to get the game specified config"), 1u);
    EXPECT_EQ(pages(), std::vector<std::string>{"ui/xml/env_check_network.xml"});
}

// Hall asks for a change with result 8. The net test event ends with the usual 5 even though the
// network page was never answered.
TEST_F(EnvCheckStateTest, HallEndsWithExitAndNetTestGoesOn) {
    m_netType = 3;
    enter();
    dispatch("ui_state_hall");
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{8});
    leave();
    closePages();
    m_dispatcher.results.clear();
    enter();
    dispatch("ui_state_net_test");
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{5});
}

TEST_F(EnvCheckStateTest, LeaveReportsAtOnceAfterBackElseCountsTheStep) {
    m_netType = 3;
    enter();
    leave();
    EXPECT_TRUE(m_report.events.empty());
    EXPECT_EQ(m_timeCost.timeCostParameters(false).at("client_step"), "3");
    EXPECT_EQ(m_timeCost.timeCostParameters(false).at("state_envcheck"), "1");
    closePages();

    // Sets a known step before the second run, so the "2" expected below shows that leaving after
    // "ui_back" adds no step.
    m_timeCost.setStep(2);
    enter();
    dispatch("ui_back");
    leave();
    EXPECT_EQ(m_report.events, std::vector<std::string>{"EVENT_CLIENT_TIMECOST_BEFORE_GAME"});
    EXPECT_EQ(m_timeCost.timeCostParameters(false).at("client_step"), "2");
    // Unbound on Leave: later events reach nothing of the state.
    dispatch("ui_state_hall");
    // The state is already deleted here, so a binding that survived Leave would call into freed
    // memory. The empty list also shows that "ui_back" by itself requested no change.
    EXPECT_TRUE(m_dispatcher.results.empty());
}

}  // namespace
