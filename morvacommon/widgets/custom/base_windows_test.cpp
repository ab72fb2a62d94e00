/*
 * Exercises the window base classes on a real X display: dragging, closing with or without
 * "ui_back", and the title buttons. Input takes one of two paths. XPointer sends it through the X
 * server, so the tests wait until InputCounter has seen it arrive; sendMouse and QTest::mouseClick
 * hand it straight to a widget, so the result can be checked on the next line. BackCounter listens
 * on the process-wide event registry and therefore has to be unbound before another one is made.
 * Windows whose closing is not under test are hidden or closed without back, so they dispatch
 * nothing.
 */
#include "morvacommon/widgets/custom/morva_dialog.h"
#include "morvacommon/widgets/custom/morva_moveable_window.h"
#include "morvacommon/widgets/custom/morva_normal_window.h"

#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"

namespace {

using cg::ui::custom::EventManager;
using cg::ui::custom::testing::XPointer;

// An upper limit in milliseconds, not a delay: each wait ends as soon as its condition holds, so
// only a failing test takes this long.
constexpr int kWaitMs = 30000;

// Counts "ui_back" dispatches on the process-wide registry.
class BackCounter {
public:
    BackCounter() {
        EventManager::instance()->bind("ui_back", "base_windows_test", [this](std::string p) {
            ++count;
            lastParameter = p;
        });
    }
    // The bound callback holds a pointer to this counter, so it must leave the registry before the
    // counter is gone.
    ~BackCounter() { EventManager::instance()->unbind("ui_back", "base_windows_test"); }
    int count = 0;
    // Starts as a text that no dispatch here sends, so an empty parameter can be told from no
    // dispatch at all.
    std::string lastParameter = "unset";
};

// Counts the pointer events the application has taken from the X server,
// so a test knows a fake input arrived before it looks at the result.
class InputCounter : public QObject {
public:
    // A filter on the application object sees the events of all its windows and widgets, so one
    // counter serves whichever window is hit.
    InputCounter() { qApp->installEventFilter(this); }
    ~InputCounter() override { qApp->removeEventFilter(this); }
    int presses = 0;
    int moves = 0;
    int releases = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Each event reaches the QWindow first; count it there only once.
        if (watched->isWindowType()) {
            if (event->type() == QEvent::MouseButtonPress) ++presses;
            if (event->type() == QEvent::MouseMove) ++moves;
            if (event->type() == QEvent::MouseButtonRelease) ++releases;
        }
        // False lets the event go on to its receiver; counting must not change what the windows
        // get.
        return false;
    }
};

class BaseWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr); }
    void SetUp() override {
        // Creating a widget without a QApplication aborts the process, so the test is skipped
        // before it builds one.
        if (!qApp) GTEST_SKIP() << "no X server";
    }
};

// A normal window with a 400 x 40 "title" strip at the top and the two title
// buttons in it.
class TitledWindow : public MorvaNormalWindow {
public:
    // The buttons sit at the right end of the strip: "title_min" covers x 340 to 363 and
    // "title_close" x 370 to 393. The drag tests grip the strip at x 10 or 20, or at its very
    // edge, and so stay clear of both.
    TitledWindow() {
        auto* central = new QWidget(this);
        title = new QWidget(central);
        title->setObjectName("title");
        title->setGeometry(0, 0, 400, 40);
        title->setStyleSheet("background: #273244;");
        closeButton = new QPushButton("x", title);
        closeButton->setObjectName("title_close");
        closeButton->setGeometry(370, 8, 24, 24);
        minButton = new QPushButton("-", title);
        minButton->setObjectName("title_min");
        minButton->setGeometry(340, 8, 24, 24);
        setCentralWidget(central);
        resize(400, 300);
    }
    // Counts before deciding, so a click is recorded even when replaceClose swallows it. With
    // replaceClose false the base class handles the click as usual.
    void onCloseClicked() override {
        ++overrideCloses;
        if (!replaceClose) MorvaNormalWindow::onCloseClicked();
    }
    QWidget* title;
    QPushButton* closeButton;
    QPushButton* minButton;
    int overrideCloses = 0;
    bool replaceClose = false;
};

// Follows Qt's rule for mouse events: a move has no causing button but lists the left one as held,
// and a release names the left button but lists none as held. Delivery is direct and finished on
// return, and the two positions need not fit where the window really stands.
void sendMouse(QWidget* w, QEvent::Type type, QPoint local, QPoint global) {
    QMouseEvent e(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// A real 50 px drag through the X server, on the title and with the blank
// cursor.
TEST_F(BaseWindowsTest, DragOnTitleMovesTheWindowThroughX) {
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    InputCounter input;
    TitledWindow window;
    window.move(100, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    // Read after the window is exposed, so the expected position is measured from where it really
    // came to stand and not from the move() request.
    const QPoint start = window.pos();
    cg::ui::custom::testing::saveScreenshot(&window, "normal_window_before_drag");

    const QPoint grip = window.mapToGlobal(QPoint(20, 20));
    pointer.moveTo(grip);
    pointer.press();
    // The drag must not go on before the press has been delivered, otherwise the motion could not
    // count as part of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.presses == 1; }, kWaitMs));
    pointer.moveTo(grip + QPoint(50, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.pos() == start + QPoint(50, 0); }, kWaitMs))
        << "window at " << window.pos().x() << "," << window.pos().y();
    pointer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.releases == 1; }, kWaitMs));
    // The X server itself places the window there.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window.windowHandle()->position() == start + QPoint(50, 0); }, kWaitMs));

    // Hidden game cursor: the same drag leaves the window where it is.
    window.setCursor(QCursor(Qt::BlankCursor));
    const QPoint parked = window.pos();
    const QPoint grip2 = window.mapToGlobal(QPoint(20, 20));
    pointer.moveTo(grip2);
    pointer.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.presses == 2; }, kWaitMs));
    // Earlier pointer motion has already been counted, so the wait below compares with this value
    // and not with a fixed number.
    const int movesBefore = input.moves;
    pointer.moveTo(grip2 + QPoint(50, 0));
    // An unchanged position proves something only once the motion has arrived. Without this wait
    // the check would also pass because nothing had happened yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.moves > movesBefore; }, kWaitMs));
    pointer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.releases == 2; }, kWaitMs));
    EXPECT_EQ(window.pos(), parked);
    window.closeWithoutBack();
}

// One press with the window state it happens in. The field moves is the expected outcome; the two
// flags before it are applied to the window ahead of the press.
struct TitlePressCase {
    const char* name;
    QPoint press;  // window-relative
    bool blankCursor;
    bool fullScreen;
    bool moves;
};

// Which presses start a title drag (both ends of the title inclusive).
TEST_F(BaseWindowsTest, TitlePressRules) {
    // The title spans x 0 to 399 and y 0 to 39 in pixels, yet x = 400 and y = 40 still start a
    // drag, because the rule includes position plus size. y = 41 is the first line outside.
    const TitlePressCase cases[] = {
        {"inside the title", {20, 20}, false, false, true},
        {"right-most pixel line (x = title.x + title.width)", {400, 10}, false, false, true},
        {"bottom-most pixel line (y = title.y + title.height)", {10, 40}, false, false, true},
        {"below the title", {10, 41}, false, false, false},
        {"blank cursor", {20, 20}, true, false, false},
        {"full screen", {20, 20}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TitledWindow window;
        window.move(200, 150);
        if (c.blankCursor) window.setCursor(QCursor(Qt::BlankCursor));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
        if (c.fullScreen) window.setWindowState(Qt::WindowFullScreen);
        if (c.fullScreen) {
            // The state change goes through the window system and takes effect later, so the press
            // has to wait for it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.isFullScreen(); }, kWaitMs));
        }
        // Taken after the switch to full screen, so the difference below holds only what the drag
        // did.
        const QPoint before = window.pos();
        // A made-up screen position. What counts is the shift between press and move: 530 - 500
        // and 420 - 400 give the expected (30, 20).
        const QPoint global(500, 400);
        sendMouse(&window, QEvent::MouseButtonPress, c.press, global);
        sendMouse(&window, QEvent::MouseMove, c.press + QPoint(30, 20), global + QPoint(30, 20));
        sendMouse(&window, QEvent::MouseButtonRelease, c.press + QPoint(30, 20), global + QPoint(30, 20));
        EXPECT_EQ(window.pos() - before, c.moves ? QPoint(30, 20) : QPoint(0, 0));
        window.closeWithoutBack();
    }
}

// A drag begun in a window and continued after it went full screen does
// not move it.
TEST_F(BaseWindowsTest, MoveWhileFullScreenDoesNotReposition) {
    TitledWindow window;
    window.move(200, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    // Starts a drag that would be valid: the point is inside the title and the window is still in
    // its normal state.
    sendMouse(&window, QEvent::MouseButtonPress, {20, 20}, {220, 170});
    window.setWindowState(Qt::WindowFullScreen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isFullScreen(); }, kWaitMs));
    // The reference is the geometry after the change. Measured against the earlier one, the switch
    // itself would look like a move.
    const QRect full = window.geometry();
    sendMouse(&window, QEvent::MouseMove, {60, 20}, {260, 170});
    EXPECT_EQ(window.geometry(), full);
    window.closeWithoutBack();
}

// Closing: a plain close() fires "ui_back" once with an empty text;
// closeWithoutBack fires nothing, then or later.
TEST_F(BaseWindowsTest, CloseFiresBackUnlessClosedWithoutBack) {
    // make returns a plain QWidget, so each entry brings its own cast to the type through which
    // closeWithoutBack is called.
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        std::function<void(QWidget*)> closeWithoutBack;
    };
    const Case cases[] = {
        {"MorvaWindow", [] { return new MorvaWindow(); },
         [](QWidget* w) { static_cast<MorvaWindow*>(w)->closeWithoutBack(); }},
        {"MorvaNormalWindow", [] { return new TitledWindow(); },
         [](QWidget* w) { static_cast<MorvaWindow*>(w)->closeWithoutBack(); }},
        {"MorvaMoveableWindow", [] { return new MorvaMoveableWindow(); },
         [](QWidget* w) { static_cast<MorvaWindow*>(w)->closeWithoutBack(); }},
        {"MorvaDialog", [] { return new MorvaDialog(); },
         [](QWidget* w) { static_cast<MorvaDialog*>(w)->closeWithoutBack(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each half has a scope of its own, so the first counter is unbound before the second
            // binds under the same event and listener name.
            BackCounter back;
            // The pointer owns the window and the checks read it after close(), so these classes
            // must not delete themselves on closing.
            std::unique_ptr<QWidget> w(c.make());
            w->resize(200, 100);
            w->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), kWaitMs));
            EXPECT_TRUE(w->close());
            EXPECT_EQ(back.count, 1);
            EXPECT_EQ(back.lastParameter, "");
            EXPECT_FALSE(w->isVisible());
        }
        {
            BackCounter back;
            std::unique_ptr<QWidget> w(c.make());
            w->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), kWaitMs));
            c.closeWithoutBack(w.get());
            EXPECT_FALSE(w->isVisible());
            // Shown again and then closed in the plain way: the count below stays 0 only if the
            // first silent close has a lasting effect.
            w->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), kWaitMs));
            w->close();
            EXPECT_EQ(back.count, 0);
        }
    }
}

// The title buttons are found on show and reach the virtual slots; a
// subclass's override takes the click.
TEST_F(BaseWindowsTest, TitleButtonsReachTheVirtualSlots) {
    BackCounter back;
    TitledWindow window;
    window.replaceClose = true;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    QTest::mouseClick(window.closeButton, Qt::LeftButton);
    EXPECT_EQ(window.overrideCloses, 1);
    // The override took the click and did not pass it on, so the base class had no chance to close
    // the window.
    EXPECT_TRUE(window.isVisible());
    // Hide and show: still one connection per show.
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    QTest::mouseClick(window.closeButton, Qt::LeftButton);
    // Two shows and two clicks give 2. Had the second show connected the button once more, this
    // click would have counted twice and made it 3.
    EXPECT_EQ(window.overrideCloses, 2);
    window.replaceClose = false;
    QTest::mouseClick(window.closeButton, Qt::LeftButton);
    EXPECT_EQ(window.overrideCloses, 3);
    EXPECT_FALSE(window.isVisible());
    // Three clicks reached the override, but only the last was passed on to the base class, so
    // there is a single dispatch.
    EXPECT_EQ(back.count, 1);
}

// MorvaDialog and MorvaMoveableWindow move by each step's increment; a press
// at global (0, 0) starts nothing.
TEST_F(BaseWindowsTest, DragAnywhereMovesByIncrements) {
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
    };
    const Case cases[] = {
        {"MorvaMoveableWindow", [] { return new MorvaMoveableWindow(); }},
        {"MorvaDialog", [] { return new MorvaDialog(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> w(c.make());
        w->resize(200, 120);
        w->move(300, 200);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), kWaitMs));
        const QPoint start = w->pos();
        // The steps are (350, 250) to (360, 255) to (380, 265), that is (10, 5) plus (20, 10),
        // which makes (30, 15). The second move repeats the local position of the first, so only
        // the global one can explain the last step.
        sendMouse(w.get(), QEvent::MouseButtonPress, {50, 50}, {350, 250});
        sendMouse(w.get(), QEvent::MouseMove, {60, 55}, {360, 255});
        sendMouse(w.get(), QEvent::MouseMove, {60, 55}, {380, 265});
        sendMouse(w.get(), QEvent::MouseButtonRelease, {60, 55}, {380, 265});
        EXPECT_EQ(w->pos() - start, QPoint(30, 15));
        // sendMouse still lists the left button as held here, so the window stays put only if the
        // release itself ended the drag.
        sendMouse(w.get(), QEvent::MouseMove, {60, 55}, {400, 300});
        EXPECT_EQ(w->pos() - start, QPoint(30, 15)) << "moved after release";

        const QPoint here = w->pos();
        // The window stands far from the screen corner; direct delivery is what lets it receive a
        // press there at all.
        sendMouse(w.get(), QEvent::MouseButtonPress, {0, 0}, {0, 0});
        sendMouse(w.get(), QEvent::MouseMove, {10, 10}, {10, 10});
        EXPECT_EQ(w->pos(), here) << "a press at global (0, 0) started a drag";
        sendMouse(w.get(), QEvent::MouseButtonRelease, {10, 10}, {10, 10});
        // Hiding sends no close event, so no "ui_back" goes out for this window.
        w->hide();
    }
}

// The real thing for MorvaDialog: a drag on its body through the X server.
TEST_F(BaseWindowsTest, DialogDragThroughX) {
    XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    InputCounter input;
    MorvaDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel("drag me", &dialog);
    layout->addWidget(label);
    auto* close = new QPushButton("close", &dialog);
    close->setObjectName("title_close");
    layout->addWidget(close);
    dialog.resize(240, 120);
    dialog.move(400, 300);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, kWaitMs));
    const QPoint start = dialog.pos();
    // The grip is on the label. A plain QLabel does not take the press, so Qt passes it up to the
    // dialog, which is the case a user meets most.
    const QPoint grip = label->mapToGlobal(QPoint(5, 5));
    pointer.moveTo(grip);
    pointer.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.presses == 1; }, kWaitMs));
    pointer.moveTo(grip + QPoint(25, 0));
    // The first step is awaited before the second is sent, so the sideways and downward parts
    // arrive as separate moves and have to add up to (25, 40).
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.pos() == start + QPoint(25, 0); }, kWaitMs));
    pointer.moveTo(grip + QPoint(25, 40));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.pos() == start + QPoint(25, 40); }, kWaitMs));
    pointer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return input.releases == 1; }, kWaitMs));

    // "title_close" closes it with "ui_back".
    BackCounter back;
    // This click is made inside Qt and does not pass through the X server, so there is nothing to
    // wait for.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(back.count, 1);
}

}  // namespace
