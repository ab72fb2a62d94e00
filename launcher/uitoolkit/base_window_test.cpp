/*
 * Runs real windows on a virtual X display without a window manager: a test shows a window, sends
 * clicks, keys or mouse events to named template parts, then reads geometry, state or style
 * sheets. The fixture skips a test when there is no display. The classes under test delete
 * replaced widgets later, so tests hold a QPointer and let the event loop run before they expect
 * null.
 */
#include "launcher/uitoolkit/base_window.h"

#include <functional>

#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/base_widget.h"
#include "launcher/uitoolkit/hit_test.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

// An upper limit, not a delay: qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 30000;

// Reaches the protected hit test and counts the activation hooks.
class ProbeWindow : public BaseWindow {
public:
    using BaseWindow::BaseWindow;
    using BaseWindow::hitTest;
    int activated = 0;

protected:
    void windowActived() override { ++activated; }
};

class BaseWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    }
};

// Centre of `child` in the coordinates of its window.
QPoint centreIn(QWidget* window, const char* childName) {
    auto* child = window->findChild<QWidget*>(QLatin1String(childName));
    return child->mapTo(window, child->rect().center());
}

TEST_F(BaseWindowTest, TemplateIdChoosesTheTitleBar) {
    // Only 0 picks the slim bar; 2 and -1 show that any other id, even a negative one, gives the
    // full one.
    struct Case {
        int templateId;
        int height;
    } cases[] = {{0, 24}, {1, 46}, {2, 46}, {-1, 46}};
    for (const auto& c : cases) {
        BaseWindow w(nullptr, BaseWindow::kDefaultFlags, c.templateId);
        w.resize(420, 240);
        ASSERT_TRUE(testing::showAndWait(&w));
        EXPECT_EQ(w.titlebarHeigh(), c.height) << "template " << c.templateId;
        for (const char* name :
             {"visualtree", "visualmask", "titlebar", "icontitlepanel", "winiconlabel", "wintitlelabel",
              "wincustomtitle", "sysbtnpanel", "sysbtncontainer", "helperbtnpanel", "sysbtn_min",
              "sysbtn_max", "sysbtn_close", "clientarea"}) {
            // The list includes visualmask, whose absence the constructor would let pass.
            EXPECT_NE(w.findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
        }
    }
}

TEST_F(BaseWindowTest, StartsWithItsDefaultsAndSettersKeepWhatTheyWereGiven) {
    BaseWindow w;
    EXPECT_EQ(w.titlebarBgColor(), 0x14000000u);
    EXPECT_EQ(w.windowBgImage(), ":/panekit/images/default_bg.jpg");
    EXPECT_EQ(w.windowIcon(), ":/panekit/images/icon.ico");
    EXPECT_EQ(w.titlebarWidget()->styleSheet(), "#titlebar{background-color:rgba(0,0,0,20);}");

    w.setTitlebarLeftMargin(0);
    EXPECT_EQ(w.titlebarLeftMargin(), 4);
    w.setTitlebarLeftMargin(10);
    EXPECT_EQ(w.titlebarLeftMargin(), 10);

    w.setWindowTitle("first", 2);
    EXPECT_EQ(w.findChild<QLabel*>("wintitlelabel")->text(), "first");
    // Neither the label bit nor the window bit is set, so the text is dropped and the earlier
    // title stays.
    w.setWindowTitle("x", 0);
    EXPECT_EQ(w.windowTitle(), "first");
    // 4 | 1 is 5: the window's own title changes and the label is centred, but the label's text is
    // still "first".
    w.setWindowTitle("centred", 4 | 1);
    EXPECT_EQ(w.QWidget::windowTitle(), "centred");
    EXPECT_EQ(w.findChild<QLabel*>("wintitlelabel")->alignment(), Qt::AlignCenter);

    w.setTitlebarBgColor(0x80102030);
    EXPECT_EQ(w.titlebarWidget()->styleSheet(), "#titlebar{background-color:rgba(16,32,48,128);}");
    w.setWindowBgImage(":/x.png", true, false);
    EXPECT_EQ(w.visualtreeWidget()->styleSheet(),
              "#visualtree{background-image:url(:/x.png);background-repeat:repeat-x;}");
    w.setWindowMaskBorderImage(":/m.png", 1, 2, 3, 4);
    EXPECT_EQ(w.findChild<QWidget*>("visualmask")->styleSheet(),
              "#visualmask{border-image:url(:/m.png) 1 2 3 4;border-width: 1 2 3 4;}");
    EXPECT_EQ(w.windowBgImage(), ":/m.png");

    w.setWindowIcon(QStringLiteral(":/panekit/images/logo_big.png"), 2, true);
    EXPECT_EQ(w.findChild<QLabel*>("winiconlabel")->size(), QSize(16, 16));
    // An image given with flag 1 has no path to report, so the stored one is cleared.
    w.setWindowIcon(QImage(8, 8, QImage::Format_ARGB32), 1, false);
    EXPECT_TRUE(w.windowIcon().isEmpty());
}

TEST_F(BaseWindowTest, CentralWidgetIgnoresItselfAndTheClientArea) {
    BaseWindow w;
    // A QPointer turns null when its widget dies, which is how the deletion is seen at the end.
    QPointer<QWidget> first = new QLabel("first");
    w.setCentralWidget(first);
    EXPECT_EQ(w.centralWidget(), first);
    // Each of these would do harm if it got through: the current widget would be deleted, the
    // client area would go into its own layout, and null would be added as a widget.
    w.setCentralWidget(first);
    w.setCentralWidget(w.clientareaWidget());
    w.setCentralWidget(nullptr);
    EXPECT_EQ(w.centralWidget(), first);

    w.setupUi("panekit/no-such.ui");
    EXPECT_EQ(w.centralWidget(), first);
    // The loader turns the backslash into a slash, so this finds the same file as
    // panekit/AlertBox.ui.
    w.setupUi("panekit\\AlertBox.ui");
    EXPECT_EQ(w.centralWidget()->objectName(), "MVAlert");
    EXPECT_TRUE(first->isHidden());
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs));
    EXPECT_TRUE(first.isNull()) << "the old central widget is deleted later";
}

TEST_F(BaseWindowTest, HitTestGivesCaptionOnlyOnTheIconAndTitleArea) {
    ProbeWindow w;
    w.resize(420, 240);
    ASSERT_TRUE(testing::showAndWait(&w));
    auto* helper = new QPushButton("?");
    w.appendTitlebarHelperWidget(helper);
    // Lets the pending layout request run, so the helper has its final place before its centre is
    // taken.
    QTest::qWait(0);

    EXPECT_EQ(w.hitTest(centreIn(&w, "wintitlelabel")), HTCAPTION);
    EXPECT_EQ(w.hitTest(centreIn(&w, "icontitlepanel")), HTCAPTION);
    for (const char* name : {"sysbtn_min", "sysbtn_max", "sysbtn_close", "clientarea"}) {
        EXPECT_EQ(w.hitTest(centreIn(&w, name)), HTNOWHERE) << name;
    }
    EXPECT_EQ(w.hitTest(helper->mapTo(&w, helper->rect().center())), HTNOWHERE);

    w.setEnableDrag(false);
    EXPECT_EQ(w.hitTest(centreIn(&w, "wintitlelabel")), HTNOWHERE);
    w.setEnableDrag(true);

    const QPoint corner(w.width() - 1, w.height() - 1);
    EXPECT_EQ(w.hitTest(corner), HTNOWHERE) << "not resizeable";
    w.setResizeable(true);
    // The default bars are 12, right (4) plus bottom (8), so this corner hits both.
    EXPECT_EQ(w.hitTest(corner), HTBOTTOMRIGHT);
    // The top-left corner needs bars 1 and 2, which the default lacks.
    EXPECT_EQ(w.hitTest(QPoint(1, 1)), HTNOWHERE) << "default bars";
    w.setResizebars(kResizeLeft);
    // The outermost column, x = 0, is no part of the left band, which starts at x = 1.
    EXPECT_EQ(w.hitTest(QPoint(0, 120)), HTNOWHERE);
    EXPECT_EQ(w.hitTest(QPoint(1, 120)), HTLEFT);
}

TEST_F(BaseWindowTest, DragOnTheTitleMovesTheWindowByHandWithoutAWindowManager) {
    ProbeWindow w;
    w.resize(420, 240);
    ASSERT_TRUE(testing::showAndWait(&w));
    const QPoint start = w.pos();
    auto* title = w.findChild<QWidget*>("wintitlelabel");
    const QPoint local = title->rect().center();
    const QPoint global = title->mapToGlobal(local);
    // Sent to the label, not the window: the label leaves mouse events unhandled, so they travel
    // up to the window as a real press would. With no window manager to take the move, the window
    // drags itself.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(title, &press);
    const QPoint delta(37, 21);
    // The drag reads only the global position, so the local one need not follow the window as it
    // moves.
    QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(title, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(title, &release);
    EXPECT_EQ(w.pos(), start + delta);
}

TEST_F(BaseWindowTest, QueryCloseReceiverThatIgnoresKeepsTheWindowOpen) {
    // Four ways to close that must all end in closeEvent and so ask the receiver.
    struct Case {
        const char* how;
        std::function<void(BaseWindow&)> close;
    } cases[] = {
        {"close()", [](BaseWindow& w) { w.close(); }},
        {"setDisconnectMode(true)", [](BaseWindow& w) { w.setDisconnectMode(true); }},
        {"Escape", [](BaseWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"close button", [](BaseWindow& w) { w.findChild<QPushButton*>("sysbtn_close")->click(); }},
    };
    for (const auto& c : cases) {
        BaseWindow w;
        w.setCloseOnKeyEscape(true);
        int asked = 0;
        bool veto = true;
        QObject::connect(&w, &BaseWindow::queryClose, [&](QEvent* e) {
            ++asked;
            if (veto) e->ignore();
        });
        ASSERT_TRUE(testing::showAndWait(&w));
        // Vetoed: the window stays open and was asked once, not twice. With the veto lifted, the
        // same route must close it.
        c.close(w);
        EXPECT_TRUE(w.isVisible()) << c.how;
        EXPECT_EQ(asked, 1) << c.how;
        veto = false;
        c.close(w);
        EXPECT_FALSE(w.isVisible()) << c.how;
    }
}

TEST_F(BaseWindowTest, HideOnCloseKeepsTheObjectAndSetDisconnectOffDoesNothing) {
    // On the heap, since WA_DeleteOnClose would delete the window if the close were accepted.
    QPointer<BaseWindow> w = new BaseWindow;
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setHideOnCloseButton(true);
    ASSERT_TRUE(testing::showAndWait(w));
    w->setDisconnectMode(false);
    EXPECT_TRUE(w->isVisible());
    w->close();
    EXPECT_FALSE(w->isVisible());
    // Gives a deferred delete, had one been posted, the chance to run before the check.
    QTest::qWait(0);
    ASSERT_FALSE(w.isNull()) << "hidden, not deleted";
    w->setWindowTitle("still usable", 2);
    delete w;
}

TEST_F(BaseWindowTest, EscapeClosesOnlyWhenAsked) {
    BaseWindow w;
    ASSERT_TRUE(testing::showAndWait(&w));
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_TRUE(w.isVisible());
    w.setCloseOnKeyEscape(true);
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(BaseWindowTest, MaximiseButtonFollowsTheWindowStateAndDoubleClickNeedsIt) {
    ProbeWindow w;
    w.resize(420, 240);
    ASSERT_TRUE(testing::showAndWait(&w));
    auto* max = w.findChild<QPushButton*>("sysbtn_max");
    max->click();
    EXPECT_TRUE(w.isMaximized());
    EXPECT_TRUE(max->isChecked());
    max->click();
    EXPECT_FALSE(w.isMaximized());
    EXPECT_FALSE(max->isChecked());

    auto* title = w.findChild<QWidget*>("wintitlelabel");
    w.setHasMaxSysButton(false);
    QTest::mouseDClick(title, Qt::LeftButton);
    EXPECT_FALSE(w.isMaximized()) << "swallowed without the maximise button";
    w.setHasMaxSysButton(true);
    QTest::mouseDClick(title, Qt::LeftButton);
    EXPECT_TRUE(w.isMaximized());
    w.showNormal();
}

TEST_F(BaseWindowTest, FirstShowCentresOnTheScreenAndLaterShowsKeepThePlace) {
    BaseWindow w;
    w.resize(420, 240);
    ASSERT_TRUE(testing::showAndWait(&w));
    const QRect screen = w.screen()->availableGeometry();
    // There is no parent, so the first show centres on the free area of the screen.
    EXPECT_EQ(w.geometry().center(), screen.center());
    w.hide();
    // Moved while hidden: a second centring would overwrite this place.
    w.move(10, 20);
    ASSERT_TRUE(testing::showAndWait(&w));
    EXPECT_EQ(w.pos(), QPoint(10, 20));
}

TEST_F(BaseWindowTest, BaseWidgetReplacesItsContent) {
    BaseWidget widget;
    widget.setupUi("panekit/missing.ui");
    EXPECT_EQ(widget.contentWidget(), nullptr);
    widget.setupUi("panekit/AlertBox.ui");
    QPointer<QWidget> first = widget.contentWidget();
    ASSERT_NE(first, nullptr);
    // The window's own template serves as content too; its root is named frameborder, which tells
    // it from the first.
    widget.setupUi("panekit/BaseWindow.ui");
    EXPECT_EQ(widget.contentWidget()->objectName(), "frameborder");
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs));
    EXPECT_TRUE(first.isNull());
}

TEST_F(BaseWindowTest, Screenshot) {
    ProbeWindow w;
    // 3 is 1 | 2, so both the window's own title and the label get the text.
    w.setWindowTitle(QStringLiteral("MORVA 窗口"), 3);
    w.setWindowIconVisible(true);
    w.setCentralWidget(new QLabel(QStringLiteral("client area")));
    w.resize(420, 240);
    ASSERT_TRUE(testing::showAndWait(&w));
    const QString path = testing::saveScreenshot(&w, "base_window");
    ASSERT_FALSE(path.isEmpty());
    const QImage shot(path);
    // The frame line is the template's light, half-clear white.
    const QColor frame = shot.pixelColor(0, shot.height() / 2);
    // Light means red above 200. The alpha must lie strictly between 0 and 128, which fails for an
    // opaque frame and for one that was not painted at all.
    EXPECT_GT(frame.red(), 200);
    EXPECT_LT(frame.alpha(), 128);
    EXPECT_GT(frame.alpha(), 0);
    std::printf("screenshot: %s\n", qPrintable(path));
}

}  // namespace
}  // namespace UiToolkit
