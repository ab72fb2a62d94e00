/*
 * Tests a game window frame against a real X server while the test itself controls the frame's
 * time. A process-wide environment prepares the data folder, settings and application once; a
 * fixture then builds a visible frame for a test and deletes it afterwards. Tests drive the frame
 * by direct calls, by advancing a manual clock or by faked X input, and read the outcome from
 * child widgets found by object name or from a recording delegate. Settings and user info outlive
 * a frame, so a test that changes them leaves known values behind for the next one.
 */
#include "player/ui/game/render/custom_window.h"

#include "gamelink/user/user_internal.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/debug_enable.h"
#include "outside/configvault/storage.h"
#include "outside/morvaui/game_float_button.h"
#include "platform/testing/temp_tree.h"
#include "player/ui/game/maintain/manual_maintain_clock.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Readable failures for texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using cg::ui::custom::testing::XPointer;
using maintain_testing::ManualClock;

// Real-time limit for waiting on the X server and on Qt events. The frame's own timers follow the
// manual clock and take no part in it.
constexpr int kWaitMs = 20000;  // generous: the machine is busy
// 2026-12-15 10:00:00 UTC: the clock's reading when each frame is made.
constexpr int64_t kT0 = 1797328800000LL;

// Everything the frame tells the game window, in order.
class RecordingDelegate : public IWndMessageDispatchDelegate {
public:
    void onFocusIn() override { calls.push_back("focusIn"); }
    void onFocusOut() override { calls.push_back("focusOut"); }
    void onKeyPressEvent(QKeyEvent*) override { calls.push_back("keyPressEvent"); }
    void onKeyReleaseEvent(QKeyEvent*) override { calls.push_back("keyReleaseEvent"); }
    void onMousePressEvent(QMouseEvent*) override { calls.push_back("mousePress"); }
    void onMouseReleaseEvent(QMouseEvent*) override { calls.push_back("mouseRelease"); }
    void onWheelEvent(QWheelEvent*) override { calls.push_back("wheel"); }
    // Copies the message, because the pointer is only known to be good during the call. The key
    // callbacks below do the same.
    void onRawInput(const NativeRawMouse* input) override { raw.push_back(*input); }
    void onMouseMoveEvent(QMouseEvent*) override { calls.push_back("mouseMoveEvent"); }
    void onMouseMove(int x, int y) override { moves.emplace_back(x, y); }
    void onMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS gs, int64_t goff, int64_t gon,
                          MAINTAINSERVICE_GAME_STATUS ms, int64_t moff, int64_t mon) override {
        // The enum values widen to int64_t, so a report becomes one row that can be compared
        // whole: global status, its two times, game status, its two times.
        maintain.push_back({gs, goff, gon, ms, moff, mon});
    }
    void onRequestExit() override { ++exitRequests; }
    void onUserIdleTimeout() override { ++idleTimeouts; }
    void onSetAdaptiveVideo(bool) override { calls.push_back("adaptive"); }
    void onKeyDown(const NativeKeyMessage* m) override { keys.push_back({true, *m}); }
    void onKeyUp(const NativeKeyMessage* m) override { keys.push_back({false, *m}); }

    // Which callback ran is stored apart from the message, so a test can check that a down message
    // came through onKeyDown and an up message through onKeyUp.
    struct Key {
        bool down;
        NativeKeyMessage message;
    };
    // Order is kept within a container but not between containers: a test can't tell from these
    // whether a key came before a mouse move.
    std::vector<std::string> calls;
    std::vector<Key> keys;
    std::vector<std::pair<int, int>> moves;
    std::vector<NativeRawMouse> raw;
    std::vector<std::vector<int64_t>> maintain;
    int exitRequests = 0;
    int idleTimeouts = 0;
};

// One process-wide set-up: a private Xvfb, a data folder for the games'
// config.dat, and a settings file with the maintenance poller switched off
// and the timing row on.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        m_data = std::make_unique<morva::platform::testing::TempTree>();
        dataHome = m_data->root();
        // Set before the settings load and the application start, so code that reads the variable
        // during either step already gets the temporary folder.
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        std::string ini = dataHome + "/configvault.ini";
        // The temporary stream closes the file at the end of this statement; load() on the next
        // line therefore reads the complete text.
        std::ofstream(ini) << "[game]\nignore_mantain = true\n[debug]\nenable = true\n";
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(ini.c_str()));
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
    }
    void TearDown() override { m_data.reset(); }
    // Static because tests need the path but hold no pointer to the environment object.
    static std::string dataHome;

private:
    std::unique_ptr<morva::platform::testing::TempTree> m_data;
};
std::string Environment::dataHome;
// Initialising this constant registers the environment before main() can run the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

QString screenshotDir() {
    const QString dir = QStringLiteral(MORVA_FRAME_SCREENSHOT_DIR);
    // Creates missing parent folders too and succeeds if the folder is already there. The result
    // isn't checked here; a folder that can't be used shows up as a failed save in the caller.
    QDir().mkpath(dir);
    return dir;
}

// Owns one frame at a time, made for game "7" unless a test replaces it. A test that needs other
// settings, user info or another game calls dropFrame(), changes them, then calls makeFrame()
// again.
class CustomWindowTest : public ::testing::Test {
protected:
    void SetUp() override { makeFrame("7"); }
    void TearDown() override { dropFrame(); }

    void makeFrame(const std::string& gameId) {
        // The frame gets the addresses of the fixture's clock, service and delegate, so it must be
        // gone before they are. TearDown() sees to that, as it runs before the fixture's members
        // are destroyed.
        m_frame = new CustomWindow(&m_delegate, nullptr, &m_clock, &m_service);
        m_frame->init(gameId);
        m_frame->show();
        // A fatal failure here still leaves m_frame set, so TearDown() can clean up. When it
        // happens inside SetUp(), GoogleTest skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_frame, kWaitMs));
    }
    // Runs uninit() before the delete. Resetting the pointer lets TearDown() call this again after
    // a test has already dropped its frame.
    void dropFrame() {
        if (!m_frame) return;
        m_frame->uninit();
        delete m_frame;
        m_frame = nullptr;
    }

    template <class T = QWidget>
    T* child(const char* name) const {
        // Searches the whole tree below the frame and gives null if no child has both this name
        // and this type. Tests compare with null where a widget must not exist at all, not merely
        // be hidden.
        return m_frame->findChild<T*>(QString::fromLatin1(name));
    }
    // The label must exist, since the lookup result is used directly. For rich text this returns
    // the markup as it was set, so comparisons cover colours as well as words.
    QString text(const char* name) const { return child<QLabel>(name)->text(); }
    bool shown(const char* name) const {
        QWidget* w = child(name);
        // isVisibleTo() asks whether the widget would show if the frame did, so the answer doesn't
        // hang on the state of the screen. False means either hidden or not there.
        return w && w->isVisibleTo(m_frame);
    }
    // Lets queued signals and deferred deletes run.
    static void settle() {
        // processEvents() alone doesn't deliver deferred deletes when called outside a running
        // event loop, so they are sent by type first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Time stands still until a test advances it, which lets an idle hour pass at once and makes
    // checks one millisecond before and after a deadline exact.
    ManualClock m_clock{kT0};
    // The test settings switch the poller off, and statuses come from tests emitting the signal by
    // hand. The loopback address keeps a request from leaving the machine.
    MaintainService m_service{[] { return std::string("http://127.0.0.1:9"); }};
    RecordingDelegate m_delegate;
    CustomWindow* m_frame = nullptr;
};

// Value-initialised, so the timings a test doesn't set are 0 and not leftover memory.
_perf_info_t perf(int64_t rtt) {
    _perf_info_t p{};
    p.rtt = rtt;
    return p;
}

QString u8(const char* s) { return QString::fromUtf8(s); }

// The latency shown is half the round trip, rounded up: 50 gives 25 and 51 gives 26. It is white
// up to 25, orange from 26 to 49 and red from 50, where the bad-network label also appears. The
// rows pin both sides of these limits, and the clamps to 0..999 for latency and 0.0..99.9 for bit
// rate.
TEST_F(CustomWindowTest, OverlayShowsLatencyBitRateAndTheirBands) {
    const struct {
        int64_t rtt;
        float bitRate;  // bit/s
        const char* latency;
        const char* bitrate;
        bool netbad;
    } cases[] = {
        {49, 12345678.f, "延时:<font color=white>25</font>", "码率:12.3", false},
        {50, 0.f, "延时:<font color=white>25</font>", "码率:0.0", false},
        {51, 99900000.f, "延时:<font color=#FF7700>26</font>", "码率:99.9", false},
        {98, 150000000.f, "延时:<font color=#FF7700>49</font>", "码率:99.9", false},
        {99, -5000000.f, "延时:<font color=red>50</font>", "码率:0.0", true},
        {-7, 1000.f, "延时:<font color=white>0</font>", "码率:0.0", false},
        {1000000, 49950000.f, "延时:<font color=red>999</font>", "码率:50.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        // Each row on a fresh label: the bad-network label has had its 2 s.
        m_clock.advanceBy(CustomWindow::kNetbadMs);
        ASSERT_FALSE(shown("netbad"));
        m_frame->updateStats(c.bitRate, perf(c.rtt), 60);
        EXPECT_EQ(text("status_rtt"), u8(c.latency));
        EXPECT_EQ(text("status_bitrate"), u8(c.bitrate));
        EXPECT_EQ(shown("netbad"), c.netbad);
    }
}

// The cap works on the upper side only: 1000 and 123456 become 999, while -3 is shown as it is.
// The total is displayed as passed in; the parts given here don't add up to 70.
TEST_F(CustomWindowTest, TimingRowCapsEachValueAt999) {
    _perf_info_t p{};
    p.pts_ets = 1;
    p.ets_dts = 1000;
    p.dts_sts = -3;
    p.rtt = 40;
    p.rts_rts0 = 999;
    p.rts0_dts0 = 5;
    p.dts0_dts1 = 6;
    p.dts1_pts0 = 123456;
    p.total = 70;
    m_frame->updateStats(0, p, 1000);
    const struct {
        const char* label;
        const char* text;
    } cases[] = {
        {"status_total", "总和:70"},    {"status_pts_ets", "采集:1"},     {"status_ets_dts", "编码:999"},
        {"status_dts_sts", "发送:-3"},  {"status_rts_rts0", "接收:999"},  {"status_rts0_dts0", "缓存:5"},
        {"status_dts0_dts1", "解码:6"}, {"status_dts1_pts0", "渲染:999"}, {"status_fps", "帧率:999"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.label), u8(c.text)) << c.label;
    // "debug:enable" is on in this process's settings.
    EXPECT_TRUE(shown("status_detail"));
}

// The session's captures read the same switch: with the key absent they
// run, so the frame shows its timing row too.
TEST_F(CustomWindowTest, TimingRowFollowsTheDebugSwitchAndItsDefault) {
    const std::string ini = Environment::dataHome + "/configvault.ini";
    const struct {
        const char* debugSection;
        bool shown;
    } cases[] = {
        {"", true},  // the key absent
        {"[debug]\nenable = false\n", false},
        {"[debug]\nenable = maybe\n", true},  // unreadable: the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debugSection);
        // The old frame goes before the settings change and a new one is made after the reload, so
        // a row tests a frame that started with exactly these settings.
        dropFrame();
        std::ofstream(ini) << "[game]\nignore_mantain = true\n" << c.debugSection;
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(ini.c_str()));
        makeFrame("7");
        EXPECT_EQ(shown("status_detail"), c.shown);
        // Asks the shared switch directly as well, so the frame and other readers of the setting
        // can't drift apart on what an absent or unreadable value means.
        EXPECT_EQ(cg::sys::config::debugEnabled(cg::sys::config::StorageFactory::instance()), c.shown);
    }
    // The loaded settings are shared by the whole process, and the timing row test expects the
    // switch to be on. Without this, its result would depend on test order.
    std::ofstream(ini) << "[game]\nignore_mantain = true\n[debug]\nenable = true\n";
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(ini.c_str()));
}

// Traced with a 2000 ms display time: bad figures at 0 and 1500 move the end to 3500, and the good
// one at 2500 leaves it there. The label must still be up at 3499 and gone at 3500. Had the second
// bad figure not restarted the time, it would have gone at 2000.
TEST_F(CustomWindowTest, BadNetworkLabelGoesTwoSecondsAfterTheLastBadFigure) {
    m_frame->updateStats(0, perf(120), 60);
    m_clock.advanceBy(1500);
    m_frame->updateStats(0, perf(200), 60);  // restarts the 2 s
    m_clock.advanceBy(1000);
    m_frame->updateStats(0, perf(10), 60);  // a good figure changes nothing
    m_clock.advanceBy(CustomWindow::kNetbadMs - 1000 - 1);
    EXPECT_TRUE(shown("netbad"));
    m_clock.advanceBy(1);
    EXPECT_FALSE(shown("netbad"));
}

// Builds the exact markup expected in the label, so a change of size or colour fails the test just
// as a change of number does.
QString countdownText(int seconds) {
    return "<font style ='font-size:14px; color:#FFED00;'>" + QString::number(seconds) + "</font>" +
           u8("秒内若无操作将会自动退出");
}

// The countdown shows 30 at once, then one less a second: 30 steps bring it to 0 and the exit is
// reported one second later, 31 seconds after it appeared. Reaching 0 is not yet the exit, which
// is why the count is checked on both sides of the last step.
TEST_F(CustomWindowTest, IdleCountdownRunsThirtyToZeroThenExitsOnce) {
    m_clock.advanceBy(CustomWindow::kIdleThresholdMs - 1);
    EXPECT_FALSE(shown("countdown_content"));
    m_clock.advanceBy(1);  // the 600th idle tick
    ASSERT_TRUE(shown("countdown_content"));
    EXPECT_EQ(text("desc_countdown"), countdownText(30));
    QWidget* box = child("countdown_content");
    EXPECT_EQ(box->pos(),
              QPoint((m_frame->width() - box->width()) / 2, (m_frame->height() - box->height()) / 2));

    for (int left = 29; left >= 0; --left) {
        m_clock.advanceBy(1000);
        ASSERT_EQ(text("desc_countdown"), countdownText(left));
    }
    // The text already reads 0 here; the player still has this last second to act.
    EXPECT_EQ(m_delegate.idleTimeouts, 0);
    m_clock.advanceBy(1000);  // the 31st tick
    EXPECT_EQ(m_delegate.idleTimeouts, 1);
    // Later countdown and idle ticks neither repeat the exit nor start a new
    // countdown.
    m_clock.advanceBy(10 * 60 * 1000);
    EXPECT_EQ(m_delegate.idleTimeouts, 1);
    EXPECT_EQ(text("desc_countdown"), countdownText(0));
}

TEST_F(CustomWindowTest, InputCancelsTheCountdownAndRestartsTheIdleTime) {
    // Five seconds in, between two idle ticks, so the input below doesn't fall on a tick and the
    // phase of the ticks matters.
    m_clock.advanceBy(CustomWindow::kIdleThresholdMs + 5000);
    ASSERT_TRUE(shown("countdown_content"));
    m_frame->recordUserAction();
    EXPECT_FALSE(shown("countdown_content"));
    // Idle ticks fall on whole multiples of 6 s from init; the idle time
    // counts again from the input, so the 600th tick after it brings the
    // countdown back.
    const int64_t back =
        CustomWindow::kIdleThresholdMs + CustomWindow::kIdleTickMs + 599 * int64_t{CustomWindow::kIdleTickMs};
    m_clock.advanceTo(kT0 + back - 1);
    EXPECT_FALSE(shown("countdown_content"));
    m_clock.advanceTo(kT0 + back);
    ASSERT_TRUE(shown("countdown_content"));
    EXPECT_EQ(text("desc_countdown"), countdownText(30));
    EXPECT_EQ(m_delegate.idleTimeouts, 0);

    // Input after the exit was reported: a new idle hour may report again.
    m_clock.advanceBy(31 * 1000);
    ASSERT_EQ(m_delegate.idleTimeouts, 1);
    m_frame->recordUserAction();
    // Input at 7231 s makes 7236 s the first tick, so the countdown returns at 10830 s and the
    // exit follows at 10861 s. This step ends at 10862 s, one second past it.
    m_clock.advanceBy(CustomWindow::kIdleThresholdMs + 31 * 1000);
    EXPECT_EQ(m_delegate.idleTimeouts, 2);
}

TEST_F(CustomWindowTest, ReconnectNotice) {
    // The pointer is kept for the whole test, since the notice hides and shows the same label
    // again and doesn't build a new one.
    auto* movieLabel = child<QLabel>("reconnecting_label_movie");
    const QString lost = u8("与服务器断开连接，正在重连中...");
    const QString back = u8("已重新连接服务器成功");

    m_frame->notifyConnected();  // nothing to close
    EXPECT_FALSE(shown("reconnecting_tip"));

    m_frame->notifyConnecting();
    ASSERT_TRUE(shown("reconnecting_tip"));
    EXPECT_EQ(text("reconnecting_label_text"), lost);
    ASSERT_NE(movieLabel->movie(), nullptr);
    EXPECT_EQ(movieLabel->movie()->state(), QMovie::Running);
    // QMovie speeds are percentages, so 750 plays the animation at seven and a half times its own
    // pace.
    EXPECT_EQ(movieLabel->movie()->speed(), 750);

    m_frame->notifyConnected();
    EXPECT_EQ(text("reconnecting_label_text"), back);
    EXPECT_FALSE(movieLabel->isVisibleTo(m_frame));
    EXPECT_NE(movieLabel->movie()->state(), QMovie::Running);

    // Lost again while "reconnected" is still up: the notice says so again
    // and stays until the next success.
    m_clock.advanceBy(CustomWindow::kReconnectedMs / 2);
    m_frame->notifyConnecting();
    EXPECT_EQ(text("reconnecting_label_text"), lost);
    EXPECT_TRUE(movieLabel->isVisibleTo(m_frame));
    EXPECT_EQ(movieLabel->movie()->state(), QMovie::Running);
    // Goes far beyond the time after which the "reconnected" text would close. If losing the
    // connection again didn't cancel that pending close, the notice would vanish here while still
    // reconnecting.
    m_clock.advanceBy(10 * CustomWindow::kReconnectedMs);
    EXPECT_TRUE(shown("reconnecting_tip"));
    m_frame->notifyConnecting();  // already reconnecting: unchanged
    EXPECT_EQ(text("reconnecting_label_text"), lost);

    m_frame->notifyConnected();
    m_clock.advanceBy(CustomWindow::kReconnectedMs - 1);
    EXPECT_TRUE(shown("reconnecting_tip"));
    m_clock.advanceBy(1);
    EXPECT_FALSE(shown("reconnecting_tip"));
}

// An important tip hides the normal tip already on screen and keeps a later one from showing.
// After it is hidden, a fresh onShowTipNormal() call gets through with its own text; a tip refused
// earlier is not what the test looks for.
TEST_F(CustomWindowTest, ImportantTipHoldsBackNormalTips) {
    m_frame->onShowTipNormal("first");
    EXPECT_TRUE(shown("tip_normal"));
    m_frame->onShowTipImportant("important");
    EXPECT_TRUE(shown("tip_important_bg"));
    EXPECT_FALSE(shown("tip_normal"));
    EXPECT_EQ(text("tip_important_text"), "important");
    m_frame->onShowTipNormal("dropped");
    EXPECT_FALSE(shown("tip_normal"));
    m_frame->onHideTipImportant();
    m_frame->onShowTipNormal("second");
    EXPECT_TRUE(shown("tip_normal"));
    EXPECT_EQ(text("tip_normal"), "second");
}

TEST_F(CustomWindowTest, PollerStatusReachesTheFrameAndTheDelegate) {
    // The poller's signal, through the dispatcher and the queued connections.
    emit m_service.toChangeStatus(MAINTAINSERVICE_GLOBAL_STATUS_PLANNED, kT0 + 110 * 60000, kT0 + 170 * 60000,
                                  MAINTAINSERVICE_GAME_STATUS_NORMAL, 0, 0);
    EXPECT_FALSE(shown("tip_important_bg"));  // queued
    // Delivery is queued, so nothing changes until the event loop runs. The check before this line
    // proves that the emit itself doesn't touch the widgets.
    settle();
    EXPECT_TRUE(shown("tip_important_bg"));
    EXPECT_TRUE(text("tip_important_text").startsWith(u8("【停机维护通知】")));

    emit m_service.toChangeStatus(MAINTAINSERVICE_GLOBAL_STATUS_MAINTAIN, 0, kT0 + 60000,
                                  MAINTAINSERVICE_GAME_STATUS_NORMAL, 0, 0);
    settle();
    // One row after two signals: the planned status stays with the frame as a notice, and only the
    // running maintenance is handed on to the delegate.
    ASSERT_EQ(m_delegate.maintain.size(), 1u);
    EXPECT_EQ(m_delegate.maintain[0], (std::vector<int64_t>{2, 0, kT0 + 60000, 1, 0, 0}));
}

// A file that can't be opened reads as an empty string, so the caller's search for its text fails
// and no separate check is needed.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CustomWindowTest, LoadingTipHoldsBackTheOtherTipsUntilClosed) {
    // SetUp() has already made a frame for game "7", which must go before one for another game
    // takes its place.
    dropFrame();
    makeFrame("400016");
    QLabel* tip = child<QLabel>("game_tip");
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text(), u8("游戏加载大约需要1-2分钟，黑屏时间请耐心等待。"));
    EXPECT_EQ(tip->height(), 60);
    EXPECT_EQ(tip->pos(), QPoint((m_frame->width() - tip->width()) / 2, 47));
    // No maintenance notice can show yet.
    EXPECT_EQ(child("tip_important_bg"), nullptr);
    EXPECT_EQ(child("tip_normal"), nullptr);
    m_frame->onShowTipNormal("held back");
    m_frame->onShowTipImportant("held back");
    EXPECT_EQ(child("tip_normal"), nullptr);

    // A real click on the close button.
    auto* close = child<QPushButton>("game_tip_close");
    ASSERT_NE(close, nullptr);
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    pointer.moveTo(close->mapToGlobal(close->rect().center()));
    pointer.press();
    pointer.release();
    // The click travels through the X server and the tip is then deleted, so the test waits for
    // the name to disappear. From here on, tip and close may point to deleted widgets and must not
    // be used; the checks look names up afresh.
    ASSERT_TRUE(QTest::qWaitFor([&] { return child("game_tip") == nullptr; }, kWaitMs));
    settle();
    EXPECT_EQ(child("game_tip_close"), nullptr);
    EXPECT_NE(child("tip_important_bg"), nullptr);
    m_frame->onShowTipNormal("now shown");
    EXPECT_TRUE(shown("tip_normal"));

    const std::string file = Environment::dataHome + "/norvane/morva/games/400016/config.dat";
    const std::string content = readFile(file);
    // True records that the tip has been shown and closed, not that it should appear: the next
    // start with this value leaves it out.
    EXPECT_NE(content.find("\"ShowGameTips\":true"), std::string::npos) << content;

    // The next start of the game shows no loading tip.
    dropFrame();
    makeFrame("400016");
    EXPECT_EQ(child("game_tip"), nullptr);
    EXPECT_NE(child("tip_important_bg"), nullptr);
}

// The channel must match exactly; a capital letter or a trailing space hides the label. The label
// exists either way, so its place, 5 pixels from the left and bottom edges, is checked even when
// hidden.
TEST_F(CustomWindowTest, UserIdShowsOnlyForTheNorvaneChannel) {
    const struct {
        const char* payChannel;
        bool shown;
    } cases[] = {{"norvane", true}, {"Norvane", false}, {"norvane ", false}, {"", false}};
    auto* user = cg::client::user_internal::UserInternalFactory::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payChannel);
        user->setUserInfo("", "open-1", "10086", "", "", "", "", "", "", c.payChannel, 1);
        // The user info is set first and the frame rebuilt after it, so the label is judged on a
        // frame that started with this channel.
        dropFrame();
        makeFrame("7");
        EXPECT_EQ(shown("user_id"), c.shown);
        if (c.shown) {
            EXPECT_EQ(text("user_id"), "UID:10086");
        }
        QWidget* label = child("user_id");
        EXPECT_EQ(label->pos(), QPoint(5, m_frame->height() - label->height() - 5));
        EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    // The user object is shared by the process, so the test's values are cleared for those that
    // follow.
    user->setUserInfo("", "", "", "", "", "", "", "", "", "", 0);
}

// close() returns false when the widget refuses the close event. The request goes to the delegate
// exactly once and the window stays up; dropFrame() deletes the frame directly and doesn't depend
// on a close being accepted.
TEST_F(CustomWindowTest, CloseRequestAsksToExitAndKeepsTheFrame) {
    EXPECT_FALSE(m_frame->close());
    EXPECT_EQ(m_delegate.exitRequests, 1);
    EXPECT_TRUE(m_frame->isVisible());
}

// Positions are fractions of the frame, clamped to 1..width-2 and 1..height-2. For 0.999 the
// expected value depends on the size: a width of 1000 gives 999, cut to 998, while a width of 3000
// gives 2997, below its limit of 2998.
TEST_F(CustomWindowTest, MoveCursorToKeepsThePointOnePixelInside) {
    const int W = m_frame->width(), H = m_frame->height();
    const struct {
        float x, y;
        QPoint expected;
    } cases[] = {
        {0.5f, 0.25f, {W / 2, H / 4}},
        {0.f, -1.f, {1, 1}},
        {1.f, 2.f, {W - 2, H - 2}},
        {0.999f, 0.0001f, {std::min(static_cast<int>(W * 0.999f), W - 2), 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        m_frame->moveCursorTo(c.x, c.y);
        const QPoint global = m_frame->mapToGlobal(c.expected);
        // The X server moves the pointer, so the new position is polled for and not read once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QCursor::pos() == global; }, kWaitMs))
            << QCursor::pos().x() << "," << QCursor::pos().y();
    }
}

// Keys typed and the pointer moved through the X server's XTest extension.
class XInput {
public:
    // Opens a connection of its own, apart from Qt's. It is null if the display can't be opened,
    // so ok() must be checked before the other methods are used.
    XInput() : m_display(XOpenDisplay(std::getenv("DISPLAY"))) {}
    ~XInput() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    // Gives 0 when the keyboard has no key for the symbol; the test rules that out for the keys it
    // relies on most.
    unsigned keycode(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }
    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime);
        // Sends the buffered request and waits until the server has handled it, so successive
        // calls reach the server in the order written.
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

TEST_F(CustomWindowTest, TypedKeysReachTheDelegateAsNativeKeyMessages) {
    m_frame->activateWindow();
    // Key events go to the window with the focus, so typing must wait until the frame is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_frame, kWaitMs));
    XInput x;
    ASSERT_TRUE(x.ok());
    const unsigned a = x.keycode(XK_a), alt = x.keycode(XK_Alt_L), f12 = x.keycode(XK_F12);
    ASSERT_NE(a, 0u);
    ASSERT_NE(alt, 0u);

    // Held down, the key repeats on the server's own timer.
    x.key(a, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.keys.size() >= 2; }, kWaitMs))
        << m_delegate.keys.size();
    x.key(a, false);
    // The list can't be empty here, as at least two presses were awaited above. An up message at
    // the end means the release has arrived after the repeats.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_delegate.keys.back().down; }, kWaitMs));

    // The first press, at least one repeat (how many depends on the server's
    // timer), then the release.
    using K = NativeKeyMessage;
    // A reference, not a copy: clear() below empties it too, and it then shows the Alt sequence.
    const auto& keys = m_delegate.keys;
    ASSERT_GE(keys.size(), 3u);
    EXPECT_TRUE(keys[0].down);
    EXPECT_EQ(keys[0].message.type, K::KeyDown);
    EXPECT_EQ(keys[0].message.keycode, a);
    EXPECT_FALSE(keys[0].message.autoRepeat);
    // Skips the first press and the final release. What lies between must be repeats, with no
    // release mixed in.
    for (size_t i = 1; i + 1 < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].message.type, K::KeyDown);
        EXPECT_EQ(keys[i].message.keycode, a);
        EXPECT_TRUE(keys[i].message.autoRepeat);
    }
    EXPECT_EQ(keys.back().message.type, K::KeyUp);
    EXPECT_EQ(keys.back().message.keycode, a);
    m_delegate.keys.clear();

    // With Alt held: the system variants, Mod1 in the state.
    x.key(alt, true);
    x.key(f12, true);
    x.key(f12, false);
    x.key(alt, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_delegate.keys.size() >= 4; }, kWaitMs))
        << m_delegate.keys.size();
    // X reports the modifiers as they were just before an event. Pressing Alt therefore carries no
    // Mod1 and counts as a plain KeyDown, while its own release still carries Mod1 and counts as a
    // system key.
    const struct {
        bool down;
        K::Type type;
        unsigned keycode;
        bool altInState;
    } expected[] = {
        {true, K::KeyDown, alt, false},
        {true, K::SysKeyDown, f12, true},
        {false, K::SysKeyUp, f12, true},
        {false, K::SysKeyUp, alt, true},
    };
    ASSERT_EQ(keys.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].down, expected[i].down);
        EXPECT_EQ(keys[i].message.type, expected[i].type);
        EXPECT_EQ(keys[i].message.keycode, expected[i].keycode);
        EXPECT_FALSE(keys[i].message.autoRepeat);
        EXPECT_EQ((keys[i].message.state & Mod1Mask) != 0, expected[i].altInState);
    }
}

TEST_F(CustomWindowTest, PointerMotionReachesTheDelegateInFramePixels) {
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    const QPoint targets[] = {{100, 50}, {700, 400}};
    for (QPoint target : targets) {
        pointer.moveTo(m_frame->mapToGlobal(target));
        const std::pair<int, int> want(target.x(), target.y());
        // Only the latest move is compared, since other positions may be reported on the way. The
        // two targets differ, so the second can't pass on the first one's result.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !m_delegate.moves.empty() && m_delegate.moves.back() == want; }, kWaitMs));
    }
    NativeRawMouse motion{3.5, -2};
    m_frame->deliverRawInput(motion);
    ASSERT_EQ(m_delegate.raw.size(), 1u);
    EXPECT_EQ(m_delegate.raw[0].dx, 3.5);
    EXPECT_EQ(m_delegate.raw[0].dy, -2);
}

// Gaining activation is passed on only while the pointer is over the frame; losing it is passed on
// in both cases. A second window, placed 20 pixels to the right of the frame, takes the activation
// away and gives the pointer somewhere else to be.
TEST_F(CustomWindowTest, WindowActivationReachesTheDelegate) {
    QWidget other;
    other.setGeometry(m_frame->geometry().right() + 20, 0, 120, 80);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, kWaitMs));
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    auto count = [&](const char* call) {
        return std::count(m_delegate.calls.begin(), m_delegate.calls.end(), call);
    };
    const struct {
        QPoint cursor;  // global
        bool focusIn;   // the frame's activation is passed on
    } cases[] = {
        {m_frame->mapToGlobal(QPoint(200, 200)), true},
        {other.geometry().center(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focusIn);
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other, kWaitMs));
        pointer.moveTo(c.cursor);
        // The pointer has to be in place before the frame is activated, because its position
        // decides whether focusIn is sent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QCursor::pos() == c.cursor; }, kWaitMs));
        // Drops what the preceding activation and pointer move recorded, so the counts below
        // belong to this round alone.
        m_delegate.calls.clear();
        m_frame->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_frame, kWaitMs));
        // Lets a queued focusIn arrive before counting; otherwise the expected 0 could pass merely
        // because the call was still on its way.
        settle();
        EXPECT_EQ(count("focusIn"), c.focusIn ? 1 : 0);
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return count("focusOut") == 1; }, kWaitMs));
    }
}

// The frame drawn over a dark stand-in for the game's picture.
QString saveOverGame(QWidget* widget, const QString& name) {
    QPixmap picture(widget->size());
    QPainter p(&picture);
    QLinearGradient g(0, 0, widget->width(), widget->height());
    g.setColorAt(0, QColor(38, 70, 83));
    g.setColorAt(1, QColor(20, 24, 32));
    p.fillRect(picture.rect(), g);
    // DrawChildren alone leaves out the widget's own background, which would otherwise cover the
    // gradient.
    widget->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    p.end();
    const QString path = screenshotDir() + "/" + name + ".png";
    // An empty path stands for a failed save; the callers test for that.
    return picture.save(path) ? path : QString();
}

TEST_F(CustomWindowTest, FloatButtonMenuEntries) {
    auto* button = m_frame->findChild<GameFloatButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->pos(), QPoint(20, 20));

    int settings = 0, sensitivity = 0, unlock = 0;
    QObject::connect(m_frame, &CustomWindow::showGameSettingDialog, [&] { ++settings; });
    QObject::connect(m_frame, &CustomWindow::showMouseSensitiveDialog, [&] { ++sensitivity; });
    QObject::connect(m_frame, &CustomWindow::unlockMouseCursor, [&] { ++unlock; });
    std::vector<std::string> feedback;
    auto* events = cg::ui::custom::EventManager::instance();
    // The feedback entry is reported through the shared event manager, not by a signal of the
    // frame, so it is collected in a list and not in a counter.
    events->bind("ui_feedback", "custom_window_test", [&](std::string t) { feedback.push_back(t); });

    // A real click opens the menu.
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    pointer.moveTo(button->mapToGlobal(button->rect().center()));
    pointer.press();
    pointer.release();
    QMenu* menu = nullptr;
    // The menu is a popup window, so it is found through the application once the click has opened
    // it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; },
        kWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, kWaitMs));
    EXPECT_FALSE(cg::ui::custom::testing::saveScreenshot(menu, "custom_window_menu").isEmpty());
    // The menu where the player sees it, over the frame.
    {
        QPixmap whole = QPixmap::fromImage(QImage(m_frame->size(), QImage::Format_ARGB32));
        QPainter p(&whole);
        QLinearGradient g(0, 0, m_frame->width(), m_frame->height());
        g.setColorAt(0, QColor(38, 70, 83));
        g.setColorAt(1, QColor(20, 24, 32));
        p.fillRect(whole.rect(), g);
        m_frame->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        // A popup's position is in screen coordinates; mapping it into the frame puts the menu in
        // the picture where it appears on screen.
        p.drawPixmap(m_frame->mapFromGlobal(menu->pos()), menu->grab());
        p.end();
        EXPECT_TRUE(whole.save(screenshotDir() + "/custom_window_menu_over_frame.png"));
    }

    const struct {
        const char* action;
        const int* counter;  // null: see below
    } entries[] = {
        {"menu_game_setting", &settings},
        {"menu_mouse_sensitive", &sensitivity},
        {"menu_unlock_mouse", &unlock},
        {"menu_feedback", nullptr},
        {"menu_exit_game", &m_delegate.exitRequests},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.action);
        auto* action = menu->findChild<QAction*>(QString::fromLatin1(e.action));
        ASSERT_NE(action, nullptr);
        const int before = e.counter ? *e.counter : static_cast<int>(feedback.size());
        // Triggers the entry directly, without a click. Comparing before and after ties the effect
        // to this entry.
        action->trigger();
        const int after = e.counter ? *e.counter : static_cast<int>(feedback.size());
        EXPECT_EQ(after, before + 1);
    }
    EXPECT_EQ(feedback, std::vector<std::string>{""});
    // Four entries have counters, one step each. A higher sum would mean that some entry also set
    // off another's action.
    EXPECT_EQ(settings + sensitivity + unlock + m_delegate.exitRequests, 4);
    menu->close();
    // The handler refers to the local feedback list while the event manager lives on, so it is
    // unbound before the list goes out of scope.
    events->unbind("ui_feedback", "custom_window_test");

    // A hidden game cursor lets the mouse through the button to the game.
    m_frame->setGameCursorVisible(false);
    EXPECT_TRUE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(m_frame->cursor().shape(), Qt::BlankCursor);
    // Unlocking the cursor makes the button clickable again, without a call to
    // setGameCursorVisible(true).
    m_frame->setCursorLocked(false);
    EXPECT_FALSE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(CustomWindowTest, ScreenshotOfTheOverlay) {
    _perf_info_t p{};
    p.rtt = 99;
    p.pts_ets = 4;
    p.ets_dts = 6;
    p.dts_sts = 1;
    p.rts_rts0 = 2;
    p.rts0_dts0 = 16;
    p.dts0_dts1 = 3;
    p.dts1_pts0 = 8;
    p.total = 90;
    // Done before updateStats(): the bad-network label lasts only two seconds on this clock, so
    // advancing it afterwards would remove the label from the picture. Three seconds into the
    // countdown, the text reads 27.
    m_clock.advanceBy(CustomWindow::kIdleThresholdMs + 3000);  // the countdown is up
    m_frame->updateStats(18400000.f, p, 60);
    m_frame->setDebugText("debug: 1920x1080 h264 sw");
    m_frame->onShowTipNormal(u8("【停机维护通知】") + "<font style ='color:#DADADA;'>" +
                             u8("距离云游戏停机维护还有 ") + "</font><font style ='color:#00D7FF;'>" +
                             u8("1小时30分") + "</font>");
    ASSERT_TRUE(shown("netbad"));
    const QString path = saveOverGame(m_frame, "custom_window_overlay");
    EXPECT_FALSE(path.isEmpty());
    std::cout << "overlay screenshot: " << path.toStdString() << "\n";

    // Cancels the countdown so that it doesn't appear in the second picture together with the
    // reconnect notice.
    m_frame->recordUserAction();
    m_frame->notifyConnecting();
    EXPECT_FALSE(saveOverGame(m_frame, "custom_window_reconnecting").isEmpty());
}

}  // namespace
