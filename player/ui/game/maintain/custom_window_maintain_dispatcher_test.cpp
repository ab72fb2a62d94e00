/*
 * Feeds maintenance statuses to a CustomWindowMaintainDispatcher and checks which notices it
 * signals, and at which millisecond. In the fixture, status() calls the dispatcher's slot
 * directly, a ManualClock fires the timers in due order, and the connected signals land in
 * m_events stamped with virtual time, so weeks pass without waiting. A test alternates between a
 * status, an advance and a look at the log. The closing test instead runs the dispatcher's own
 * poller against a local HTTP peer inside a real event loop.
 */
#include "player/ui/game/maintain/custom_window_maintain_dispatcher.h"

#include "outside/configvault/storage.h"
#include "player/ui/game/maintain/manual_maintain_clock.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/http/maintain_status.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using maintain_testing::ManualClock;

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// 2026-12-15 10:00:00 UTC; the tests run with TZ=UTC.
constexpr int64_t kT0 = 1797328800000LL;

struct Event {
    int64_t at;  // ms after kT0
    std::string kind;
    QString text;
};

// Builds the exact markup expected around ordinary text. Some checks compare whole strings with
// ==, so even the space in "style =" counts.
QString grey(const char* utf8) {
    return "<font style ='color:#DADADA;'>" + QString::fromUtf8(utf8) + "</font>";
}
QString hl(const char* utf8) {
    return "<font style ='color:#00D7FF;'>" + QString::fromUtf8(utf8) + "</font>";
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected texts hold local times such as 11:50, so the zone is fixed before the
        // dispatcher formats any; tzset makes the C library read the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // ManualClock sets its time to a timer's due time before the callback runs, so the stamp
        // is the moment the signal was due, not the target of the advance.
        auto log = [this](const char* kind, QString text = QString()) {
            m_events.push_back({m_clock.nowMs() - kT0, kind, text});
        };
        // Connected without a receiver object, these lambdas run directly inside the emit. What a
        // status causes at once is therefore in the log when status() returns.
        QObject::connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toShowTipImportant,
                         [log](QString t) { log("showImportant", t); });
        QObject::connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toHideTipImportant,
                         [log] { log("hideImportant"); });
        QObject::connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toShowTipNormal,
                         [log](QString t) { log("showNormal", t); });
        QObject::connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toHideTipNormal,
                         [log] { log("hideNormal"); });
        QObject::connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toMaintain,
                         [this, log](MAINTAINSERVICE_GLOBAL_STATUS gs, int64_t goff, int64_t gon,
                                     MAINTAINSERVICE_GAME_STATUS ms, int64_t moff, int64_t mon) {
                             log("maintain");
                             m_maintained.push_back({gs, goff, gon, ms, moff, mon});
                         });
        // init wires the timers to the slots; its poller is switched off.
        std::string path = std::string(::testing::TempDir()) + "dispatcher_test_config.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before load reads it.
        std::ofstream(path) << "[game]\nignore_mantain = true\n";
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
        EXPECT_TRUE(m_dispatcher.init("7"));
    }

    // Delivers a status on the calling thread, without the poller. In these tests 1 goes with no
    // window, 2 with maintenance under way and 3 with an announced window; offline and online
    // times are absolute milliseconds. The defaults leave the game part without a window.
    void status(int gs, int64_t goff, int64_t gon, int ms = 1, int64_t moff = 0, int64_t mon = 0) {
        m_dispatcher.onChangeStatus(static_cast<MAINTAINSERVICE_GLOBAL_STATUS>(gs), goff, gon,
                                    static_cast<MAINTAINSERVICE_GAME_STATUS>(ms), moff, mon);
    }
    void advanceTo(int64_t afterT0) { m_clock.advanceTo(kT0 + afterT0); }

    // Copies the matching events in the order they came. m_events keeps them, so a test that wants
    // a fresh start clears it itself.
    std::vector<Event> take(const std::string& kind) {
        std::vector<Event> out;
        for (const Event& e : m_events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Notices shown (normal tips) as (time after kT0, text).
    std::vector<Event> shown() { return take("showNormal"); }

    struct Six {
        int gs;
        int64_t goff, gon;
        int ms;
        int64_t moff, mon;
    };

    // Members are destroyed in reverse order, so the clock, declared first, outlives the
    // dispatcher and its timers, as ManualClock requires. The service outlives the dispatcher in
    // the same way.
    ManualClock m_clock{kT0};
    MaintainService m_service{[] { return std::string("http://127.0.0.1:9"); }};
    CustomWindowMaintainDispatcher m_dispatcher{nullptr, &m_service, &m_clock};
    std::vector<Event> m_events;
    std::vector<Six> m_maintained;
};

// The window runs from 11:50 to 12:50. Notices are due with 90, 60 and 30 minutes left, hence at
// 20, 50 and 80 minutes; the countdown starts at 100 and the exit comes at 110.
TEST_F(DispatcherTest, WindowOneHourFiftyAheadRunsEveryPhase) {
    status(3, kT0 + 110 * kMinute, kT0 + 170 * kMinute);

    std::vector<Event> important = take("showImportant");
    ASSERT_EQ(important.size(), 1u);
    EXPECT_EQ(important[0].at, 0);
    EXPECT_EQ(important[0].text, QString::fromUtf8("【停机维护通知】") + grey("云游戏将于 ") +
                                     hl("12月15日 11:50") + " - " + hl("12月15日 12:50") +
                                     grey(" 进行停机维护，带来不便敬请理解"));
    EXPECT_TRUE(shown().empty());

    advanceTo(110 * kMinute - 1);
    EXPECT_TRUE(m_maintained.empty());
    std::vector<Event> notices = shown();
    // Fatal if short, because the indexed checks below need these entries; the exact count is
    // checked further down.
    ASSERT_GE(notices.size(), 3u + 600u);
    const struct {
        int64_t at;
        const char* left;
    } intervals[] = {{20 * kMinute, "1小时30分"}, {50 * kMinute, "1小时0分"}, {80 * kMinute, "0小时30分"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notices[i].at, intervals[i].at);
        EXPECT_EQ(notices[i].text, QString::fromUtf8("【停机维护通知】") + grey("距离云游戏停机维护还有 ") +
                                       hl(intervals[i].left) + grey("，请注意合理安排游戏时间 "));
        // Each is hidden 20 s later.
        bool hidden = false;
        for (const Event& e : take("hideNormal")) hidden = hidden || e.at == intervals[i].at + 20000;
        EXPECT_TRUE(hidden);
    }
    // The countdown: once a second from 10 minutes before, the important
    // tip removed as it starts.
    EXPECT_EQ(notices[3].at, 100 * kMinute);
    EXPECT_EQ(notices[3].text, QString::fromUtf8("【停机维护通知】") + grey("距离云游戏停机维护还有 ") +
                                   hl("10分0秒") + grey("，维护期间无法进行游戏，玩家们注意提前下线 "));
    EXPECT_EQ(notices[4].at, 100 * kMinute + 1000);
    EXPECT_TRUE(notices[4].text.contains(hl("9分59秒")));
    // The 600 ticks run from 10:00 left down to 0:01. No notice shows zero, as the exit takes that
    // moment.
    EXPECT_EQ(notices.back().at, 110 * kMinute - 1000);
    EXPECT_TRUE(notices.back().text.contains(hl("0分1秒")));
    EXPECT_EQ(notices.size(), 3u + 600u);
    EXPECT_EQ(take("hideImportant").back().at, 100 * kMinute);

    advanceTo(110 * kMinute);
    ASSERT_EQ(m_maintained.size(), 1u);
    EXPECT_EQ(take("maintain")[0].at, 110 * kMinute);
    EXPECT_EQ(m_maintained[0].gs, 3);
    EXPECT_EQ(m_maintained[0].goff, kT0 + 110 * kMinute);
    EXPECT_EQ(m_maintained[0].gon, kT0 + 170 * kMinute);
    EXPECT_EQ(m_maintained[0].ms, 1);

    // Everything stopped with the exit.
    size_t before = m_events.size();
    // This is past the end of the window at 170 minutes, so a timer left running would show up as
    // a new event.
    advanceTo(200 * kMinute);
    EXPECT_EQ(m_events.size(), before);
}

// A window counts as begun once its offline time is not after now, so kT0 itself is included, and
// either part, global or game, is enough. The arguments must come through unchanged, including
// those of the part that did not cause the exit.
TEST_F(DispatcherTest, WindowThatBeganExitsAtOnce) {
    const struct {
        const char* name;
        int gs;
        int64_t goff, gon;
        int ms;
        int64_t moff, mon;
    } cases[] = {
        {"global maintenance", 2, 0, kT0 + kHour, 1, 0, 0},
        {"global window begun", 3, kT0 - 1, kT0 + kHour, 1, 0, 0},
        {"global window begins now", 3, kT0, kT0 + kHour, 1, 0, 0},
        {"game maintenance", 1, 0, 0, 2, 0, kT0 + kHour},
        {"game window begun", 1, 0, 0, 3, kT0 - kMinute, kT0 + kHour},
        {"global ahead, game begun", 3, kT0 + kHour, kT0 + 2 * kHour, 3, kT0 - 1, kT0 + kHour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restarts the dispatcher so that no earlier status influences it. The logs are
        // cleared afterwards, which drops anything signalled by the restart.
        m_dispatcher.uninit();
        EXPECT_TRUE(m_dispatcher.init("7"));
        m_events.clear();
        m_maintained.clear();
        status(c.gs, c.goff, c.gon, c.ms, c.moff, c.mon);
        ASSERT_EQ(m_maintained.size(), 1u);
        EXPECT_EQ(m_maintained[0].gs, c.gs);
        EXPECT_EQ(m_maintained[0].goff, c.goff);
        EXPECT_EQ(m_maintained[0].gon, c.gon);
        EXPECT_EQ(m_maintained[0].ms, c.ms);
        EXPECT_EQ(m_maintained[0].moff, c.moff);
        EXPECT_EQ(m_maintained[0].mon, c.mon);
        EXPECT_TRUE(shown().empty());
        EXPECT_TRUE(take("showImportant").empty());
    }
}

TEST_F(DispatcherTest, FarWindowIsTimedAcrossTheLongestInterval) {
    // 30 days is beyond one timer interval (INT32_MAX ms, 24.8 days).
    const int64_t offline = 30 * kDay;
    status(3, kT0 + offline, kT0 + offline + kHour);
    // Unlike the window 110 minutes ahead, one this far off gets no important tip when first seen.
    EXPECT_TRUE(take("showImportant").empty());

    advanceTo(offline - 2 * kHour - 1);
    EXPECT_TRUE(m_maintained.empty());
    EXPECT_TRUE(shown().empty());

    advanceTo(offline - 2 * kHour);
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_TRUE(shown()[0].text.contains(hl("2小时0分")));

    // The notices with 2:00, 1:30, 1:00 and 0:30 left fill indexes 0 to 3, so index 4 is the first
    // tick of the countdown.
    advanceTo(offline - 1);
    EXPECT_TRUE(m_maintained.empty());
    EXPECT_EQ(shown()[4].at, offline - 10 * kMinute);  // the countdown after 4 notices
    advanceTo(offline);
    ASSERT_EQ(m_maintained.size(), 1u);
    EXPECT_EQ(take("maintain")[0].at, offline);
}

TEST_F(DispatcherTest, WindowAnnouncedAfterNormalStartGetsNoImportantTip) {
    // The first status has no window, so the window of the first test, arriving second here, is
    // announced by the timed notices alone.
    status(1, 0, 0);
    EXPECT_TRUE(m_events.empty());
    status(3, kT0 + 110 * kMinute, kT0 + 170 * kMinute);
    EXPECT_TRUE(take("showImportant").empty());
    EXPECT_TRUE(shown().empty());  // no change notice either

    advanceTo(20 * kMinute);
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_TRUE(shown()[0].text.contains(hl("1小时30分")));

    // Withdrawn: the cancel notice with the old window, for 20 s.
    m_events.clear();
    // The 20 s hide of the earlier notice falls into this stretch, after the clear, so the check
    // on hideNormal below looks at the last entry.
    advanceTo(30 * kMinute);
    status(1, 0, 0);
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].text, QString::fromUtf8("【停机维护取消通知】") +
                                   grey("云游戏停机维护已取消（原维护时间 ") + hl("12月15日 11:50") + " - " +
                                   hl("12月15日 12:50") + grey("）"));
    EXPECT_FALSE(take("hideImportant").empty());
    advanceTo(30 * kMinute + 20000);
    EXPECT_EQ(take("hideNormal").back().at, 30 * kMinute + 20000);

    // Nothing more is timed.
    size_t before = m_events.size();
    advanceTo(5 * kHour);
    EXPECT_EQ(m_events.size(), before);
    EXPECT_TRUE(m_maintained.empty());
}

TEST_F(DispatcherTest, MovedWindowGivesChangeNoticeThatSilencesTheOthers) {
    status(1, 0, 0, 3, kT0 + 25 * kMinute, kT0 + kHour);
    // A game window 25 min ahead: the important tip at once, no interval
    // notice (under 30 min), the countdown after 15 min.
    ASSERT_EQ(take("showImportant").size(), 1u);
    // grey() includes the opening tag, so the wording has to start right after it. The global
    // wording has one more character in front and would not match.
    EXPECT_TRUE(take("showImportant")[0].text.contains(grey("游戏将于 ")));
    EXPECT_FALSE(take("showImportant")[0].text.contains(grey("云游戏将于 ")));

    // The same status again: nothing.
    size_t before = m_events.size();
    status(1, 0, 0, 3, kT0 + 25 * kMinute, kT0 + kHour);
    EXPECT_EQ(m_events.size(), before);

    advanceTo(kMinute);
    m_events.clear();
    // The window moves from 10:25 to 13:00. The change notice is the one tip expected at once, and
    // it names the new times.
    status(1, 0, 0, 3, kT0 + 3 * kHour, kT0 + 4 * kHour);
    EXPECT_TRUE(take("showImportant").empty());
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].text, QString::fromUtf8("【停机维护变更通知】") + grey("游戏停机维护已更改为 ") +
                                   hl("12月15日 13:00") + " - " + hl("12月15日 14:00") +
                                   grey(" 进行，带来不便敬请谅解 "));

    // The moved window: first interval notice 2 h before it.
    advanceTo(kHour - 1);
    // By now the old window's countdown, due at 15 minutes, would have added entries if its timers
    // had survived the move.
    EXPECT_EQ(shown().size(), 1u);
    advanceTo(kHour);
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_TRUE(shown()[1].text.contains(grey("距离游戏停机维护还有 ")));
    EXPECT_TRUE(shown()[1].text.contains(hl("2小时0分")));
}

TEST_F(DispatcherTest, WindowEightMinutesAheadCountsDownAtOnce) {
    status(3, kT0 + 8 * kMinute, kT0 + kHour);
    EXPECT_TRUE(take("showImportant").empty());
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_TRUE(shown()[0].text.contains(hl("8分0秒")));
    advanceTo(8 * kMinute);
    EXPECT_EQ(m_maintained.size(), 1u);
    // 8 minutes give 480 notices: 8分0秒 at once, then one a second down to 0分1秒.
    EXPECT_EQ(shown().size(), 480u);
}

// Through the real poller: its signal crosses threads and arrives queued.
TEST(DispatcherWithPoller, MaintenanceReplyEndsTheGame) {
    // QCoreApplication keeps referring to argc and argv, so they are static like the application
    // itself.
    static int argc = 1;
    static char name[] = "dispatcher_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // A proxy set in the environment could take the request meant for the local peer.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    std::string path = std::string(::testing::TempDir()) + "dispatcher_poller_config.ini";
    std::ofstream(path) << "";
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));

    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    http_peer::MaintainStatus down;
    down.gameId = "42";
    down.gameStatus = 2;
    down.gameOnlineTime = 1234;
    peer.setReply(http_peer::kServiceStatusPath, http_peer::maintainStatusReply(down));

    MaintainService service([&peer] { return peer.baseUrl(); });
    // This clock is not advanced, so none of its timers fires and the exit has to come from the
    // reply itself.
    ManualClock clock(kT0);
    CustomWindowMaintainDispatcher dispatcher(nullptr, &service, &clock);
    QEventLoop loop;
    // Stays 0 if the deadline ends the loop first, which makes the final comparison fail.
    int64_t onlineTime = 0;
    QObject::connect(&dispatcher, &CustomWindowMaintainDispatcher::toMaintain,
                     [&](MAINTAINSERVICE_GLOBAL_STATUS, int64_t, int64_t, MAINTAINSERVICE_GAME_STATUS ms,
                         int64_t, int64_t mon) {
                         EXPECT_EQ(ms, MAINTAINSERVICE_GAME_STATUS_MAINTAIN);
                         onlineTime = mon;
                         loop.quit();
                     });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a deadline, not a wait
    EXPECT_TRUE(dispatcher.init("42"));
    // The reply arrives as a queued call, so it cannot quit the loop before exec has started.
    loop.exec();
    dispatcher.uninit();
    EXPECT_EQ(onlineTime, 1234);
    EXPECT_EQ(peer.requests(http_peer::kServiceStatusPath).at(0).param("game_id"), "42");
}

}  // namespace
