// The network-test window as a real top-level window on a private Xvfb:
// its pages, texts, progress run, animations, signals and closes.
// Screenshots land in the screenshot folder for a reader to look at.

#include "player/ui/net_test/net_test_dialog.h"

#include "player/ui/net_test/radius_progress_bar.h"

#include "morvacommon/widgets/custom/custom_dynamic_widget.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using cg::ui::custom::testing::saveScreenshot;
using cg::ui::custom::testing::XPointer;

// An upper bound only: the waits return as soon as their condition holds, so a quick run doesn't
// pay for it.
constexpr int kWaitMs = 20000;  // generous: the machine is busy

// Records the pages the desktop was asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Has to stay a slot with this name, because QDesktopServices is handed the name as a string
    // and calls it through the meta-object.
    void open(const QUrl& url) { urls.append(url); }
};

// Each test gets a fresh window and a back count starting at zero. The window appears without a
// show() call here, so constructing it has to be enough to put it on screen.
class NetTestDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because no QWidget can be created before the application exists. A failed
        // assertion here skips the test body, yet TearDown still runs.
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        // Bound before the window is built, so a back event from any point of its life is counted.
        cg::ui::custom::EventManager::instance()->bind("ui_back", "net_test_dialog_test",
                                                       [this](std::string) { ++m_backs; });
        m_dialog = std::make_unique<NetTestDialog>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get(), kWaitMs));
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped early. Closing without a back event keeps the
        // teardown out of the count.
        if (m_dialog) m_dialog->closeWithoutBack();
        m_dialog.reset();
        // The handler captures this fixture, which is destroyed after the test while the event
        // manager lives on, so leaving it bound would leave a dangling pointer.
        cg::ui::custom::EventManager::instance()->unbind("ui_back", "net_test_dialog_test");
    }

    // The ids of the visible pages.
    std::vector<int> visiblePages() const {
        // Ids come out in ascending order, which the comparisons rely on. isVisible() also needs
        // every ancestor to be shown, so a hidden window gives an empty list whatever its page.
        const Ui_NetTestDialog& f = m_dialog->form();
        const std::pair<int, QWidget*> pages[] = {{1, f.content_schedule_queue},
                                                  {3, f.content_testing},
                                                  {4, f.content_testing_success},
                                                  {5, f.content_testing_failed},
                                                  {6, f.content_start_game_failed}};
        std::vector<int> ids;
        for (const auto& p : pages)
            if (p.second->isVisible()) ids.push_back(p.first);
        return ids;
    }

    // The press travels as pointer input instead of a direct call to the button, so its effect may
    // come later and callers wait for it. A failed assertion here leaves only this helper, not the
    // calling test.
    void click(QWidget* button) {
        XPointer pointer;
        ASSERT_TRUE(pointer.ok());
        pointer.moveTo(button->mapToGlobal(button->rect().center()));
        pointer.press();
        pointer.release();
    }

    void shot(const char* name) {
        // Pending layout and paint events are handled first; otherwise the picture could show the
        // state before the last change.
        QApplication::processEvents();
        EXPECT_FALSE(saveScreenshot(m_dialog.get(), QString::fromLatin1(name)).isEmpty());
    }

    // Counted ticks of the progress run, not the clock.
    void tick(int count) {
        // The slot is invoked by name, and directly because it lives in the same thread, so the
        // bar has already moved when the call returns.
        for (int i = 0; i < count; ++i) QMetaObject::invokeMethod(m_dialog.get(), "onProgressUpdate");
    }

    std::unique_ptr<NetTestDialog> m_dialog;
    int m_backs = 0;
};

TEST_F(NetTestDialogTest, OpensOnTheTestingPageAtItsFixedSize) {
    EXPECT_EQ(m_dialog->size(), QSize(370, 260));
    // A maximum equal to the current size keeps the window from growing.
    EXPECT_EQ(m_dialog->maximumSize(), QSize(370, 260));
    EXPECT_TRUE(m_dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(m_dialog->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(m_dialog->objectName(), QStringLiteral("NetTestDialog"));
    EXPECT_EQ(visiblePages(), std::vector<int>{3});
    EXPECT_EQ(m_dialog->form().content_progress->value(), 0);
    EXPECT_EQ(m_dialog->form().content_progress->geometry(), QRect(58, 102, 234, 6));
    shot("net_test_dialog_testing");
}

TEST_F(NetTestDialogTest, AProgressRunFillsInCountedTicksAndARestartBeginsAtZero) {
    RadiusProgressBar* bar = m_dialog->form().content_progress;
    // Leaves the testing page first, so finding page 3 below proves that the start signal itself
    // switches back to it.
    m_dialog->showSpeedTestFailedResult(0, 0);
    emit m_dialog->toShowTestingAnimation(true, 13000);
    EXPECT_EQ(visiblePages(), std::vector<int>{3});
    ASSERT_NE(m_dialog->progressTimerForTest(), nullptr);
    EXPECT_EQ(m_dialog->progressTimerForTest()->interval(), 16);
    EXPECT_TRUE(m_dialog->progressTimerForTest()->isActive());
    // The range is 6000 even though the signal carried 13000.
    EXPECT_EQ(bar->maximum(), 6000);
    // The timer itself may tick too; stop it so only counted ticks move the bar.
    emit m_dialog->toShowTestingAnimation(false, 0);
    EXPECT_EQ(m_dialog->progressTimerForTest(), nullptr);
    // Clears whatever the stopped run had added, so the counted ticks start from a known zero.
    bar->setValue(0);
    // Each tick adds 16: 374 ticks give 5984, one more gives exactly 6000, and the ten after that
    // must not go past the maximum.
    tick(374);
    EXPECT_EQ(bar->value(), 5984);
    tick(1);
    EXPECT_EQ(bar->value(), 6000);
    tick(10);
    EXPECT_EQ(bar->value(), 6000);
    shot("net_test_dialog_progress_full");
    // Starting again from a full bar has to reset the value and create a running timer anew, since
    // the stop left none.
    emit m_dialog->toShowTestingAnimation(true, 0);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(m_dialog->progressTimerForTest()->isActive());
    // The bar stays where a stop leaves it.
    tick(100);
    emit m_dialog->toShowTestingAnimation(false, 0);
    const int left = bar->value();
    // 100 ticks of 16 make 1600; the comparison is not exact because the live timer may have added
    // ticks of its own.
    EXPECT_GE(left, 1600);
    // About six timer intervals of 16 ms, enough for a timer that survived the stop to show itself
    // by moving the bar.
    QTest::qWait(100);
    EXPECT_EQ(bar->value(), left);
    EXPECT_EQ(visiblePages(), std::vector<int>{3});
}

TEST_F(NetTestDialogTest, TheFailedPageNamesTheFiguresThatFellShort) {
    // The limits are 5 Mbps, compared as 5 * 1048576 = 5242880, and 50 ms. Both are inclusive: a
    // figure equal to its limit gets no line.
    m_dialog->setSpeedTestThreshold(5, 50);
    const QString bandwidthLine =
        QStringLiteral(" 带宽:<font style ='font-size:12px; color:#FFED00;'>%1Mbps</font>(&lt;5Mbps) ");
    const QString latencyLine =
        QStringLiteral(" 延迟:<font style ='font-size:12px; color:#FFED00;'>%1ms</font>(&gt;50ms) ");
    // The raw figure decides, not the rounded text: 5242879 is one below the limit and is
    // reported, though it prints as 5.0. A latency of 0 or -1 adds no line.
    const struct {
        const char* what;
        qint64 bandwidth;
        qint64 latency;
        QString text;
    } cases[] = {
        {"nothing measured", 0, 0, bandwidthLine.arg("0.0")},
        {"both at their limit", 5242880, 50, QString()},
        {"one byte short", 5242879, 50, bandwidthLine.arg("5.0")},
        {"latency over", 5242880, 51, latencyLine.arg(51)},
        {"both short", 1048576, 120, bandwidthLine.arg("1.0") + latencyLine.arg(120)},
        {"no latency figure", 5242880, -1, QString()},
    };
    // All cases share one window, so each call must replace the text of the one before; the last
    // case expects an empty label right after one with two lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dialog->showSpeedTestFailedResult(c.bandwidth, c.latency);
        EXPECT_EQ(visiblePages(), std::vector<int>{5});
        EXPECT_EQ(m_dialog->form().desc2Label->text(), c.text);
        if (std::string(c.what) == "both short") shot("net_test_dialog_failed");
    }
    EXPECT_EQ(m_dialog->form().descLabel->text(), QStringLiteral("抱歉，你的网络环境尚未达到测试要求"));
}

TEST_F(NetTestDialogTest, ThePassedPageSaysWhatComesNext) {
    // The flag picks the message: true for starting at once, false for entering the queue. Without
    // a name the starting text simply leaves it out.
    m_dialog->showSpeedTestSucceedResult(true, 0, 0, QString());
    EXPECT_EQ(visiblePages(), std::vector<int>{4});
    const Ui_NetTestDialog& f = m_dialog->form();
    EXPECT_EQ(f.successLabel->text(), QStringLiteral("测速完成，正在启动..."));
    EXPECT_EQ(f.bandwidthLabel->text(), QStringLiteral("带宽:0.00Mbps"));
    EXPECT_EQ(f.latencyLabel->text(), QStringLiteral("延迟:0ms"));

    // 31457280 / 1048576 = 30, shown with two decimals here where the failed page uses one.
    m_dialog->showSpeedTestSucceedResult(false, 31457280, 23, QStringLiteral("星海"));
    EXPECT_EQ(f.successLabel->text(), QStringLiteral("测速完成，即将进入等待队列..."));
    EXPECT_EQ(f.bandwidthLabel->text(), QStringLiteral("带宽:30.00Mbps"));
    EXPECT_EQ(f.latencyLabel->text(), QStringLiteral("延迟:23ms"));
    m_dialog->showSpeedTestSucceedResult(true, 31457280, 23, QStringLiteral("星海"));
    EXPECT_EQ(f.successLabel->text(), QStringLiteral("测速完成，正在启动星海..."));

    // The page has been shown three times by now, so a single child proves that repeated calls
    // don't stack up animations.
    const auto animations = f.content_testing_success->findChildren<CustomDynamicWidget*>();
    ASSERT_EQ(animations.size(), 1);
    EXPECT_EQ(animations[0]->frameCount(), 26);
    EXPECT_EQ(animations[0]->geometry(), f.loading_logo->geometry());
    EXPECT_TRUE(animations[0]->playingClockwise());
    shot("net_test_dialog_passed");
}

TEST_F(NetTestDialogTest, TheQueuePageKeepsOneAnimationAndShowsTheLatestPosition) {
    const Ui_NetTestDialog& f = m_dialog->form();
    m_dialog->showScheduleQueueState(12);
    auto animations = f.content_schedule_queue->findChildren<CustomDynamicWidget*>();
    ASSERT_EQ(animations.size(), 1);
    CustomDynamicWidget* first = animations[0];
    EXPECT_EQ(first->frameCount(), 47);
    // Waits until the animation has left frame 0; otherwise the later check for frame 0 would pass
    // without any rewind.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->currentFrame() > 0; }, kWaitMs));

    m_dialog->showScheduleQueueState(7);
    animations = f.content_schedule_queue->findChildren<CustomDynamicWidget*>();
    ASSERT_EQ(animations.size(), 1);
    // The same object is reused and rewound. No events are processed between the second call and
    // these checks, so the frame can't have moved on.
    EXPECT_EQ(animations[0], first);
    EXPECT_EQ(first->currentFrame(), 0);
    EXPECT_TRUE(first->playingClockwise());
    EXPECT_EQ(visiblePages(), std::vector<int>{1});
    EXPECT_EQ(
        f.queue_index_label->text(),
        QStringLiteral(
            "玩家人数过多，你正在排队，当前位置 <font style ='font-size:14px; color:#00E0FF;'>7</font>"));
    // Changes the number alone and leaves the page as it is.
    m_dialog->setQueueIndex(3);
    EXPECT_TRUE(f.queue_index_label->text().endsWith(QStringLiteral(">3</font>")));
    EXPECT_EQ(visiblePages(), std::vector<int>{1});
    shot("net_test_dialog_queue");
}

TEST_F(NetTestDialogTest, TheStartFailedPageFallsBackToItsDefaultTitle) {
    const Ui_NetTestDialog& f = m_dialog->form();
    m_dialog->showStartGameFailedResult(QString(), QString());
    EXPECT_EQ(visiblePages(), std::vector<int>{6});
    EXPECT_EQ(f.startgameresultlabel->text(), QStringLiteral("游戏启动失败，请退出后重试"));
    // An empty error text hides its label, and the next call with a text has to bring it back.
    EXPECT_FALSE(f.errLabel->isVisible());
    m_dialog->showStartGameFailedResult(QStringLiteral("启动超时"), QStringLiteral("错误码[7-70001-3]"));
    EXPECT_EQ(f.startgameresultlabel->text(), QStringLiteral("启动超时"));
    EXPECT_TRUE(f.errLabel->isVisible());
    EXPECT_EQ(f.errLabel->text(), QStringLiteral("错误码[7-70001-3]"));
    shot("net_test_dialog_start_failed");
}

TEST_F(NetTestDialogTest, AnIdWithoutAPageHidesThemAll) {
    // 0 and 7 lie outside the page ids and 2 is a gap between them. The window itself must stay
    // visible, or the empty list would prove nothing.
    for (int id : {0, 2, 7}) {
        m_dialog->showPage(id);
        EXPECT_TRUE(m_dialog->isVisible());
        EXPECT_TRUE(visiblePages().empty()) << id;
    }
}

TEST_F(NetTestDialogTest, ButtonsEmitTheirSignals) {
    QSignalSpy exits(m_dialog.get(), &NetTestDialog::toExit);
    QSignalSpy restarts(m_dialog.get(), &NetTestDialog::toReStartSpeedTest);
    QSignalSpy cancels(m_dialog.get(), &NetTestDialog::toCancelQueue);
    const Ui_NetTestDialog& f = m_dialog->form();

    click(f.closeBtn);
    // Each click is waited for before the next page is shown, because a button can only be hit
    // while its page is up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits.count() == 1; }, kWaitMs));
    m_dialog->showSpeedTestFailedResult(0, 0);
    click(f.restartBtn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts.count() == 1; }, kWaitMs));
    // Clicked without showing the page again, so the restart click must have left the failed page
    // in place.
    click(f.quitBtn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits.count() == 2; }, kWaitMs));
    m_dialog->showStartGameFailedResult(QString(), QString());
    click(f.quit2Btn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits.count() == 3; }, kWaitMs));
    m_dialog->showScheduleQueueState(1);
    click(f.queue_cancel_btn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancels.count() == 1; }, kWaitMs));
    // Three buttons share toExit, which makes three. The buttons only emit: no back event is sent
    // and the window stays open.
    EXPECT_EQ(exits.count(), 3);
    EXPECT_EQ(restarts.count(), 1);
    EXPECT_EQ(m_backs, 0);
    EXPECT_TRUE(m_dialog->isVisible());
}

TEST_F(NetTestDialogTest, FeedbackOpensThePageAndStays) {
    OpenedUrls opened;
    // Both schemes are caught, so the test holds for either and no real browser is started.
    QDesktopServices::setUrlHandler("http", &opened, "open");
    QDesktopServices::setUrlHandler("https", &opened, "open");
    m_dialog->showStartGameFailedResult(QString(), QStringLiteral("错误码[7-1-0]"));
    click(m_dialog->form().feedbackBtn);
    const bool seen = QTest::qWaitFor([&] { return !opened.urls.isEmpty(); }, kWaitMs);
    // Handlers are process-wide and point at a local object, so they are removed before the
    // assertion that may leave the test.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(opened.urls[0].path().endsWith(QStringLiteral("/page/feedback/win.html")))
        << opened.urls[0].toString().toStdString();
    EXPECT_EQ(visiblePages(), std::vector<int>{6});
}

TEST_F(NetTestDialogTest, AWindowManagerCloseGoesBackOnceAndCloseWithoutBackStaysSilent) {
    m_dialog->close();
    EXPECT_EQ(m_backs, 1);
    EXPECT_FALSE(m_dialog->isVisible());
    // Shown again because the second close needs a visible window to act on; the count must then
    // still be 1.
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get(), kWaitMs));
    m_dialog->closeWithoutBack();
    EXPECT_EQ(m_backs, 1);
    EXPECT_FALSE(m_dialog->isVisible());
}

}  // namespace

#include "net_test_dialog_test.moc"
