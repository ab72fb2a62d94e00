// The game-running state. Its status and maintenance handling is fed
// notices directly; its start runs the real GameManager in the real
// GameWindow under a private Xvfb against the loopback testbed (the fake
// relay proxy and the fake game server streaming its H.264 test pattern,
// answering IDR requests).

#include "player/states/state_context.h"
#include "player/states/ui_state_game_running.h"
#include "player/states/ui_state_test_support.h"
#include "player/ui/game/gamewindow/game_window.h"
#include "player/ui/game/render/render_test_support.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/user/user_internal.h"
#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/game/game_manager_test_support.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using cg::client::error::ErrorHelper;
using game_testing::kWaitMs;
using game_testing::pumpUntil;

constexpr uint32_t kControlFrame = 3;
constexpr int kControlClose = 4;
// The request code that SetUp's rate-control handler turns into a key frame from the streamer.
constexpr uint8_t kRateControlIdrRequest = 1;

// Notes the result a state holds when it asks for a change and does nothing else. No machine
// follows up, so the tests call Leave themselves, and the length of results tells how often a
// change was requested.
struct Dispatcher : CfVaultState::IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    void requestChangeState(CfVaultState::IState* state) override { results.push_back(state->result); }
    std::vector<int> results;
};

struct Reconnect {
    int result, count;
    int64_t elapsedMs;
    int code, subCode;
    std::string message;
    // Compares every field, so a wrong count, time or first message fails the same expectation.
    bool operator==(const Reconnect& o) const {
        return result == o.result && count == o.count && elapsedMs == o.elapsedMs && code == o.code &&
               subCode == o.subCode && message == o.message;
    }
};
// Lets gtest print a readable record when a comparison of reconnects fails.
std::ostream& operator<<(std::ostream& os, const Reconnect& r) {
    return os << r.result << "/" << r.count << "/" << r.elapsedMs << "ms/" << r.code << "-" << r.subCode
              << " " << r.message;
}

// Replaces the state's own services for its life; the clock is the test's.
class ScopedGameRunningServices {
public:
    // The copy is taken in the initializer, before the body overwrites the shared services, so the
    // destructor can put the earlier ones back. The lambdas hold this object's address and must
    // not be called after it is gone; restoring the services takes them out of use.
    ScopedGameRunningServices() : m_saved(GameRunningServices::current()) {
        GameRunningServices& s = GameRunningServices::current();
        s.reportReconnect = [this](int result, int count, int64_t elapsed, int code, int subCode,
                                   const std::string& message) {
            reconnects.push_back(Reconnect{result, count, elapsed, code, subCode, message});
        };
        s.setGameInfo = [this](const std::string& process, const std::string& thread) {
            gameInfo.push_back(process + "|" + thread);
        };
        s.setCrashGameId = [this](int id) { crashGameIds.push_back(id); };
        s.processId = [] { return std::string("proc-1"); };
        s.setLastGameInfo = [this](const std::string& id, const std::string& cgs, const std::string& proxy,
                                   const std::string& port) {
            lastGames.push_back(id + " " + cgs + " " + proxy + ":" + port);
        };
        s.nowMs = [this] { return nowMs; };
    }
    ~ScopedGameRunningServices() { GameRunningServices::current() = m_saved; }

    // Moves only when a test adds to it, which makes elapsed times exact instead of dependent on
    // the machine's speed.
    int64_t nowMs = 1000000;
    std::vector<Reconnect> reconnects;
    std::vector<std::string> gameInfo;
    std::vector<int> crashGameIds;
    std::vector<std::string> lastGames;

private:
    GameRunningServices m_saved;
};

// Module 7 is what the context is later expected to hold, so the tests vary only code, sub-code
// and message.
ErrorHelper record(int code, int subCode = 0, const char* msg = "m") {
    return ErrorHelper{7, code, subCode, msg};
}

struct ContextError {
    std::string page, message, brief;
    int module, code, subCode;
};
// Joins the two halves of the context's error, page texts and codes, into one value with
// std::string texts that gtest can compare and print.
ContextError contextError(const StateContext& context) {
    QString page, message, brief;
    int module = 0, code = 0, subCode = 0;
    context.getErrorPage(page, message, brief);
    context.getErrorCode(module, code, subCode);
    return {page.toStdString(), message.toStdString(), brief.toStdString(), module, code, subCode};
}

// A state that was never entered: no window, no manager; notices only.
class Notices : public ::testing::Test {
protected:
    // The table tests also call this for every row: a state that has accepted one terminal notice
    // ignores the next, so each row needs a new one.
    void SetUp() override { state = std::make_unique<CUIStateGameRunning>(5, &context, &dispatcher); }

    state_test::ScopedStateServices stateServicesScope;
    ScopedGameRunningServices services;
    StateContext context{nullptr};
    Dispatcher dispatcher;
    // Declared last and so destroyed first, while the context, the dispatcher and the replaced
    // services it uses still exist.
    std::unique_ptr<CUIStateGameRunning> state;
};

// Status, code and sub-code together choose the way out. Status 5 with code 0 leaves with 8 and no
// page, but with 60108 it leaves with 7 and a page. For 60202 the sub-code decides: 20 gives the
// page about the save upload, 3 the common page.
TEST_F(Notices, EachTerminalStatusLeavesWithItsPage) {
    const std::string common = "ui/xml/game_error_common.xml";
    struct Case {
        int status, code, subCode;
        int result;  // -1: the state stays
        std::string page, message;
    } cases[] = {
        {1, 0, 0, 8, "", ""},
        {5, 0, 0, 8, "", ""},
        {5, 60108, 0, 7, common, "检测到网络发生异常，已退出游戏"},
        {3, 60106, 0, 7, common, "网络连接失败"},
        {3, 60107, 0, 7, common, "网络连接超时"},
        {3, 60999, 0, 7, common, "网络连接创建失败"},
        {6, 60201, 0, 7, common, "认证请求失败"},
        {6, 60202, 20, 7, "ui/xml/game_doc_uploading.xml", "上局游戏正在云存档中，请稍后再启动"},
        {6, 60202, 3, 7, common, "连接游戏服务器失败"},
        {6, 60204, 0, 7, common, "启动游戏失败"},
        {6, 60299, 0, 7, common, "认证失败"},
        {7, 60301, 0, 7, common, "启动游戏失败，服务器存在问题"},
        {9, 60501, 9, 7, "ui/xml/game_doc_uploading.xml", "上局游戏正在云存档中，请稍后再启动"},
        {9, 60501, 1, 7, common, "游戏发生异常，已退出"},
        {11, 60601, 0, 7, "ui/xml/game_error_idle.xml", "检测到长时间未操作，已退出游戏"},
        {12, 60701, 0, 7, common, "游戏发生异常，已退出"},
        // A clean end of the session process leaves (it stayed forever).
        {9, 0, 0, 8, "", ""},
        // The other terminal statuses end the game even with code 0.
        {8, 0, 0, 7, common, "启动游戏失败"},
        {11, 0, 0, 7, "ui/xml/game_error_idle.xml", "检测到长时间未操作，已退出游戏"},
        // Never terminal.
        {2, 60108, 0, -1, "", ""},
        {4, 60108, 0, -1, "", ""},
        {10, 60108, 0, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.code) + "-" +
                     std::to_string(c.subCode));
        SetUp();
        dispatcher.results.clear();
        // The context is shared by the rows. Without this reset, the rows that expect empty texts
        // would see the page of the row before.
        context.setErrorPage("", "", "");
        context.setErrorCode(0, 0, 0);
        state->GameStatusCallbackOnMainThread(c.status, record(c.code, c.subCode));
        // For the rows that stay, the absence of a request is the whole check; the context is not
        // looked at.
        if (c.result < 0) {
            EXPECT_TRUE(dispatcher.results.empty());
            continue;
        }
        ASSERT_EQ(dispatcher.results, std::vector<int>{c.result});
        const ContextError e = contextError(context);
        EXPECT_EQ(e.page, c.page);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.brief, "");
        // Only an exit to the error page has its codes compared. For result 8 the texts above must
        // be empty, and the codes are left open.
        if (c.result == 7) {
            EXPECT_EQ(e.module, 7);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.subCode, c.subCode);
        }
        // Only the first terminal notice counts.
        state->GameStatusCallbackOnMainThread(12, record(60701));
        // Status 12 with 60701 leaves with 7 when it comes first, as the table shows, so a second
        // entry here would mean the guard had failed.
        EXPECT_EQ(dispatcher.results.size(), 1u);
    }
}

// A series opens with the first status 4 and ends with a picture (status 2) or a terminal notice.
// It is reported once, at its end, with the number of notices, the time since the first one and
// the first one's code, sub-code and message.
TEST_F(Notices, ReconnectSeriesAreReportedWithTheirFirstRecord) {
    state->GameStatusCallbackOnMainThread(2, record(0));
    EXPECT_TRUE(services.reconnects.empty()) << "a first frame without a series reports nothing";

    state->GameStatusCallbackOnMainThread(4, record(60108, 2, "first"));
    services.nowMs += 700;
    state->GameStatusCallbackOnMainThread(4, record(60109, 3, "second"));
    services.nowMs += 300;
    state->GameStatusCallbackOnMainThread(4, record(60110, 4, "third"));
    services.nowMs += 500;
    state->GameStatusCallbackOnMainThread(2, record(0));
    // Three notices, and 700 + 300 + 500 = 1500 ms from the first of them to the picture. The
    // later codes 60109 and 60110 do not appear.
    ASSERT_EQ(services.reconnects, (std::vector<Reconnect>{{1, 3, 1500, 60108, 2, "first"}}));

    // The gap between two series must not count: the second is expected to last 250 ms, not 10250.
    services.nowMs += 10000;
    state->GameStatusCallbackOnMainThread(4, record(60111, 5, "again"));
    services.nowMs += 250;
    // A terminal notice closes the open series too, this time with result 2 for a reconnect that
    // did not succeed, and the state still leaves with its own result 7.
    state->GameStatusCallbackOnMainThread(11, record(60601));
    ASSERT_EQ(services.reconnects.size(), 2u);
    EXPECT_EQ(services.reconnects[1], (Reconnect{2, 1, 250, 60111, 5, "again"}));
    EXPECT_EQ(dispatcher.results, std::vector<int>{7});
}

// A local calendar time in ms since 1970.
int64_t localMs(int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so June 2025 is stored as 125 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // Lets mktime work out whether daylight saving applies on that day, so the page's local time
    // matches the one given here in whatever zone the test runs.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
}

TEST_F(Notices, MaintenanceNoticesLeaveWithTheirPageAndEndTime) {
    // Small numbers on purpose: 3 June, 8:05 shows that month and day are printed without a
    // leading zero while hour and minute take two digits, "6月3日 08:05".
    const int64_t june3 = localMs(2025, 6, 3, 8, 5);
    const int64_t dec24 = localMs(2025, 12, 24, 23, 59);
    const std::string offline = "ui/xml/game_error_service_offline.xml";
    const std::string unavailable = "ui/xml/game_error_service_unavailable.xml";
    struct Case {
        int global, game;
        bool leaves;
        std::string page, message, brief;
    } cases[] = {
        {1, 1, false, "", "", ""},
        {1, 0, true, offline, "云游戏测试已结束，带来不便敬请理解", ""},
        {0, 3, true, offline, "云游戏测试已结束，带来不便敬请理解", ""},
        {1, 2, true, unavailable, "游戏开始停机维护", "预计结束时间：6月3日 08:05"},
        {3, 1, true, unavailable, "云游戏服务器开始停机维护", "预计结束时间：12月24日 23:59"},
    };
    // The two notices carry different end times, so the brief tells which one was used. Row (1,2)
    // stops only the game and must print the game's 3 June; row (3,1) stops the whole service and
    // must print 24 December. A status of 0 on either side gives the offline page, which has no
    // end time.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.global) + "," + std::to_string(c.game));
        SetUp();
        dispatcher.results.clear();
        // Deliberately wrong values: finding 7, 0, 0 afterwards proves that the state wrote the
        // codes itself.
        context.setErrorCode(1, 2, 3);
        state->MaintainStatusCallbackOnMainThread(static_cast<MAINTAINSERVICE_GLOBAL_STATUS>(c.global), 1,
                                                  dec24, static_cast<MAINTAINSERVICE_GAME_STATUS>(c.game), 1,
                                                  june3);
        if (!c.leaves) {
            EXPECT_TRUE(dispatcher.results.empty());
            continue;
        }
        EXPECT_EQ(dispatcher.results, std::vector<int>{7});
        const ContextError e = contextError(context);
        EXPECT_EQ(e.page, c.page);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.brief, c.brief);
        EXPECT_EQ(std::vector<int>({e.module, e.code, e.subCode}), std::vector<int>({7, 0, 0}));
    }
}

// The context holds no dialog here, so Enter must give up before it builds a window or a manager
// and ask for the error page by itself.
TEST_F(Notices, WithoutADialogNothingStartsAndTheStateLeavesForTheErrorPage) {
    state->Enter();
    EXPECT_EQ(state->gameWindowForTest(), nullptr);
    EXPECT_EQ(state->gameManagerForTest(), nullptr);
    ASSERT_EQ(dispatcher.results, std::vector<int>{7});
    const ContextError e = contextError(context);
    EXPECT_EQ(e.page, "ui/xml/game_error_common.xml");
    EXPECT_EQ(e.message, "启动游戏失败");
    EXPECT_EQ(std::vector<int>({e.module, e.code, e.subCode}), std::vector<int>({7, 0, 0}));
    state->Leave();
    // The time-cost report is checked after Leave. It carries "1" for this failed start, where the
    // tests with a shown picture or a user's own exit expect "0".
    EXPECT_EQ(stateServicesScope.report.timeCostErrors, std::vector<std::string>{"1"});
}

// The feedback window runs modally; the state may be left and deleted
// during that run (the machine does so inside it), and the slot must not
// touch the state after the run.
TEST_F(Notices, TheStateMayGoWhileTheFeedbackWindowRuns) {
    state->Enter();  // no dialog: result 7 is requested, the events are bound
    bool deleted = false;
    QTimer watcher;
    // The modal run has its own event loop, which still serves timers. That is how this code gets
    // to act while the slot is waiting inside the window.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The timer keeps firing after the deletion. The flag stops a later tick from calling
            // Leave through the pointer that was just reset.
            if (!deleted && w->isVisible() && w->inherits("FeedbackWindow")) {
                deleted = true;
                state->Leave();
                state.reset();
                return;
            }
        }
    });
    watcher.start(10);
    // The timer has to be running by now: if the window's modal run starts within this call,
    // nothing after it executes until that run ends.
    cg::ui::custom::EventManager::instance()->dispatch("ui_feedback", "");
    ASSERT_TRUE(pumpUntil([&] { return deleted; })) << "no feedback window";
    // Gives events still queued after the run a chance to execute, so a late access to the deleted
    // state would happen inside this test.
    QCoreApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->inherits("FeedbackWindow") && w->isVisible());
}

// The real window and session against the testbed.
class GameRunningOnTestbed : public ::testing::Test {
protected:
    // The order matters: the ports are chosen when the helpers start, so the rate-control sink
    // must be up before its port can be written into the settings, and the proxy before its port
    // goes into the environment.
    void SetUp() override {
        server.enableHandshake(game_server::HandshakeScript());
        ASSERT_TRUE(rateControlPort.start());
        rateControlPort.setOnRequest([this](const relay_proxy::ProxyRequest& r) {
            // Requests may come before stream() has made a streamer; those are dropped.
            if (r.code == kRateControlIdrRequest && streamer) streamer->requestIdr();
        });
        // The path is kept because the file has to last through the test and is removed in
        // TearDown.
        m_settingsPath = game_testing::loadTestSettings(
            server.clientSettings() + "rate_control_port = " + std::to_string(rateControlPort.port()) + "\n");
        ASSERT_FALSE(m_settingsPath.empty());
        proxy.backend = server.backend();
        ASSERT_TRUE(proxy.start());
        // Process-wide, and written anew by each SetUp, so a test that points it elsewhere does
        // not affect the next one.
        setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo("", "openid", "user", "", "",
                                                                                "", "", "", "", "", 0);
        // The manager's reports go nowhere, and reconnecting is off so that a lost or refused
        // connection ends the game at once instead of starting a series.
        GameManagerServices s;
        s.reportError = [](int, int, int, const std::string&) {};
        s.report = [](const std::string&, const std::map<std::string, std::string>&) {};
        s.reportCommon = [](int, int, const std::string&, const std::string&) {};
        s.reportGameInfo = [](const std::string&, const std::string&, int64_t, int64_t, int64_t) {};
        s.reconnectEnabled = [] { return false; };
        managerServices = std::make_unique<ScopedGameManagerServices>(s);
        // Counts ui_back, which the tests expect not to be sent when the dialog closes. The
        // handler captures the fixture and so has to be unbound before the fixture goes away.
        cg::ui::custom::EventManager::instance()->bind("ui_back", "game_running_test_back",
                                                       [this](std::string) { ++backs; });
        context.setGame(QStringLiteral("100026"), QStringLiteral("Game"), 0);
        context.credentials.sessionKey = "session-key";
    }
    void TearDown() override {
        // Pictures stop first, then the state goes while proxy and server still run, so Leave can
        // close a live session.
        if (streamer) streamer->stop();
        // Already null in tests that left and reset the state themselves; this branch serves the
        // others, including those ended early by a failed assertion.
        if (state) {
            game_testing::Watchdog watchdog(30000, "Leave in TearDown");
            state->Leave();
            state.reset();
        }
        cg::ui::custom::EventManager::instance()->unbind("ui_back", "game_running_test_back");
        // Handles what the deleted state and its windows left in the queue while the manager's
        // services are still the silent ones.
        QCoreApplication::processEvents();
        managerServices.reset();
        proxy.stop();
        server.stop();
        // Turns the storage away from the test's settings before their file is deleted below.
        cg::sys::config::StorageFactory::load("/nonexistent/settings.ini");
        std::remove(m_settingsPath.c_str());
    }

    // The network-test state's hand-over: the dialog on its passed-test
    // page and the schedule result.
    void handOver(int proxyPort) {
        // Made without a parent and watched through a QPointer, which becomes null when the dialog
        // is deleted. That is how the tests notice its end without owning it.
        dialog = new NetTestDialog(nullptr);
        dialog->showSpeedTestSucceedResult(true, 20 * 1048576, 12, QStringLiteral("Game"));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data(), kWaitMs));
        context.setNetTestDialog(dialog.data());
        context.setScheduleResult(QStringLiteral("inst-1"), QStringLiteral("127.0.0.1"), proxyPort,
                                  QStringLiteral("10.0.0.7"), QStringLiteral("GameId=100026&ResourceToken=r"),
                                  20 * 1048576, 2 * 1048576, 12);
        // Built once the context is complete. Enter is left to the test, so each can still check
        // or change things beforehand.
        state = std::make_unique<CUIStateGameRunning>(5, &context, &dispatcher);
    }
    void stream() {
        streamer = std::make_unique<game_server::MediaStreamer>(server);
        game_server::MediaStreamConfig config;
        // 7200 pictures, with an IDR every 60, which makes 120 of them: meant to outlast the test,
        // which stops the stream itself.
        config.frames = 60 * 120;
        config.idrInterval = 60;
        ASSERT_TRUE(streamer->start(config));
    }
    GameWindow* visibleGameWindow() {
        // Looks for visible windows only, because the state creates its game window before the
        // first picture and keeps it hidden until then.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* g = qobject_cast<GameWindow*>(w); g != nullptr && g->isVisible()) return g;
        return nullptr;
    }

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    media::RateControlSink rateControlPort;
    // Works on the server by reference, so it is declared after it and destroyed before it.
    std::unique_ptr<game_server::MediaStreamer> streamer;
    std::unique_ptr<ScopedGameManagerServices> managerServices;
    state_test::ScopedStateServices stateServicesScope;
    ScopedGameRunningServices services;
    StateContext context{nullptr};
    Dispatcher dispatcher;
    QPointer<NetTestDialog> dialog;
    std::unique_ptr<CUIStateGameRunning> state;
    int backs = 0;
    test_support::LogCapture log;

private:
    std::string m_settingsPath;
};

TEST_F(GameRunningOnTestbed, TheFirstFrameClosesTheDialogAndShowsTheWindow) {
    handOver(proxy.port());
    state->Enter();
    EXPECT_EQ(context.getNetTestDialog(), nullptr) << "the state owns the dialog now";
    ASSERT_NE(state->gameManagerForTest(), nullptr);
    EXPECT_TRUE(dispatcher.results.empty());
    // Game id, game server address, then proxy and port, joined by the fake service from what
    // handOver put into the context.
    EXPECT_EQ(services.lastGames,
              std::vector<std::string>{"100026 10.0.0.7 127.0.0.1:" + std::to_string(proxy.port())});
    EXPECT_EQ(services.gameInfo, std::vector<std::string>{"proc-1|inst-1"});
    EXPECT_EQ(services.crashGameIds, std::vector<int>{100026});
    EXPECT_TRUE(dialog && dialog->isVisible()) << "the dialog waits for the first frame";
    EXPECT_EQ(visibleGameWindow(), nullptr);

    // Asked with no wait of its own, so pumpUntil can keep the main thread's events running
    // between two looks; a blocking wait would hold up the client under test.
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    // No picture is sent before this point, so the checks above on the waiting dialog and the
    // hidden window cannot race with the first frame.
    stream();
    ASSERT_TRUE(pumpUntil([&] { return dialog.isNull(); })) << "no first frame" << log.dump();
    EXPECT_EQ(backs, 0) << "the dialog closes without ui_back";
    EXPECT_TRUE(dispatcher.results.empty());
    GameWindow* window = visibleGameWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window, state->gameWindowForTest());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
    EXPECT_EQ(stateServicesScope.timeCost().timeCostParameters(false).at("client_step"), "6");
    // A few more pictures, then the screenshot for a reader to look at.
    QTest::qWait(500);
    QDir().mkpath(QStringLiteral(GAME_RUNNING_SCREENSHOT_DIR));
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
        QStringLiteral(GAME_RUNNING_SCREENSHOT_DIR "/game_running_first_frame.png")));

    // Ends the pictures before Leave takes the session down. TearDown calls stop on the same
    // streamer once more.
    streamer->stop();
    {
        game_testing::Watchdog watchdog(30000, "Leave");
        state->Leave();
    }
    // Also tells TearDown that Leave has run, so it is not called a second time.
    state.reset();
    EXPECT_EQ(stateServicesScope.report.timeCostErrors, std::vector<std::string>{"0"});
    // Leave must clear the process and instance ids set at the start; the recorder writes two
    // empty strings as a lone bar.
    EXPECT_EQ(services.gameInfo.back(), "|");
}

TEST_F(GameRunningOnTestbed, ClosingTheDialogBeforeTheFirstFrameStopsTheGame) {
    handOver(proxy.port());
    state->Enter();
    ASSERT_NE(state->gameManagerForTest(), nullptr);
    // Clicking before the session has begun would leave nothing to close on the server, and the
    // wait for the close frame below would have no meaning.
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->form().closeBtn, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.results.empty(); }));
    // The user's exit takes result 8, straight out without an error page.
    EXPECT_EQ(dispatcher.results, std::vector<int>{8});
    EXPECT_TRUE(server.waitForFrames(kControlFrame, kControlClose, 1, kWaitMs))
        << "stopGame closed the session";
    EXPECT_EQ(backs, 0);
    state->Leave();
    state.reset();
    // No picture ever came to close the dialog, so it has to be gone by the time the state is
    // deleted.
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(stateServicesScope.report.timeCostErrors, std::vector<std::string>{"0"})
        << "the user's own exit is no error";
}

// The session connects after startGame returned: a proxy that refuses
// ends the game through the connect-failed notice.
TEST_F(GameRunningOnTestbed, AnUnreachableProxyEndsWithTheConnectFailedPage) {
    // Bound, never listening: every connect to it is refused.
    test_support::LoopbackSocket closed;
    // Holding the port bound keeps other programs from listening on it during the test, which a
    // port number merely picked as free would not ensure.
    ASSERT_TRUE(closed.bound());
    // Replaces the running proxy's port that SetUp had stored, so both ways of naming the proxy
    // lead to the closed port.
    setenv("NETRELAY_ABILITY_PORT", std::to_string(closed.port()).c_str(), 1);
    handOver(closed.port());
    state->Enter();
    // The manager exists, so the start itself was accepted; the failure arrives later as a notice,
    // while pumpUntil runs the event loop.
    ASSERT_NE(state->gameManagerForTest(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.results.empty(); })) << log.dump();
    EXPECT_EQ(dispatcher.results, std::vector<int>{7});
    const ContextError e = contextError(context);
    EXPECT_EQ(e.page, "ui/xml/game_error_common.xml");
    // The test does not fix which connect code comes back, only that the message fits it: 60107
    // reads as a timeout, 60106 as a failed connection, and other codes take the general text.
    EXPECT_EQ(e.message, e.code == 60107   ? "网络连接超时"
                         : e.code == 60106 ? "网络连接失败"
                                           : "网络连接异常")
        << e.code;
    EXPECT_EQ(e.module, 7);
}

// A start that the session refuses at once (a proxy without a port) shows
// on the dialog's start-failed page with the manager's code; the state
// waits for the dialog's close.
TEST_F(GameRunningOnTestbed, AStartTheSessionRefusesShowsTheStartFailedPage) {
    // Port 0 makes the start fail inside Enter itself, unlike the refused connection above, which
    // is only known later.
    handOver(0);
    state->Enter();
    // Unlike the case without a dialog, there is a window to show the failure in, so no change is
    // requested yet.
    EXPECT_TRUE(dispatcher.results.empty());
    ASSERT_TRUE(dialog);
    const Ui_NetTestDialog& ui = dialog->form();
    EXPECT_TRUE(ui.content_start_game_failed->isVisible());
    EXPECT_EQ(ui.startgameresultlabel->text().toStdString(), "启动游戏失败");
    EXPECT_EQ(ui.errLabel->text().toStdString(), "错误码[7-60003-0]");
    QTest::mouseClick(ui.quit2Btn, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.results.empty(); }));
    // The user has already read the error on the dialog, so closing it leaves with 8 and not with
    // 7, which would show an error page as well.
    EXPECT_EQ(dispatcher.results, std::vector<int>{8});
    EXPECT_EQ(backs, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The player's settings (video configuration) in a folder of this run.
    const morva::platform::testing::TempTree home;
    // Set before the application and Settings start, so that they look in the temporary tree and
    // not in the real user's folders. The tree is declared first and lasts until the tests have
    // finished.
    setenv("HOME", home.root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    // The tests create widgets, which need a running QApplication, so without a display the
    // program ends with 1 instead of running them.
    if (!render_testing::startGui()) {
        std::fprintf(stderr, "Xvfb or the application did not start\n");
        return 1;
    }
    Settings::instance()->init("MorvaTest", "player");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
