/*
 * Places plain frameless windows on a private 1280 x 1024 screen and compares the resulting
 * positions with numbers worked out by hand. The fixture supplies the application and checks the
 * screen size before each test, since all those numbers depend on it. Frame lets a test set
 * geometry and size hint separately, because the placement code reads one or the other depending
 * on the function.
 */
#include "launcher/uitoolkit/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit::Window {
namespace {

// A frameless top-level window that is never shown: placement reads and
// writes its geometry only.
class Frame : public QWidget {
public:
    // A default QSize is invalid (-1 x -1), so leaving out the hint makes it equal to the window's
    // size.
    explicit Frame(QRect geometry, QSize hint = QSize())
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setGeometry(geometry);
        m_hint = hint.isValid() ? hint : geometry.size();
    }
    QSize sizeHint() const override { return m_hint; }

private:
    QSize m_hint;
};

class WindowPlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
        screen = QGuiApplication::primaryScreen()->availableGeometry();
        // A failure here also stops the test body, so a different screen shows up as this one
        // error and not as many wrong positions.
        ASSERT_EQ(screen.size(), QSize(1280, 1024));
    }
    QRect screen;
};

TEST_F(WindowPlacementTest, ValidWindowPositionKeepsTheAskedShareOnScreen) {
    // For the window above the top, dy = trunc(299 * 0.5) = 149 and the bottom edge is at 49, so
    // it moves down 100, from -250 to -150. For the one off the left, the right edge at 49 must
    // reach 199, so x goes from -350 to -200.
    struct Case {
        const char* what;
        QRect start;
        QPoint expected;
    } cases[] = {
        // dx = trunc(399 * 0.5) = 199: 199 pixels stay inside.
        {"100 inside the right edge", {1180, 300, 400, 300}, {1081, 300}},
        {"already inside", {100, 100, 400, 300}, {100, 100}},
        {"above the top", {200, -250, 400, 300}, {200, -150}},
        {"hanging off the left", {-350, 300, 400, 300}, {-200, 300}},
    };
    for (const auto& c : cases) {
        Frame w(c.start);
        validWindowPosition(&w, 0.5);
        EXPECT_EQ(w.pos(), c.expected) << c.what;
        // Last visible column less the first. The smallest value is 1279 - 1081 = 198, for the
        // window at the right edge.
        EXPECT_GE(qMin(w.geometry().right(), 1279) - qMax(w.geometry().left(), 0), 149) << c.what;
    }
}

TEST_F(WindowPlacementTest, ValidWindowScreenBorderPullsInPerAxisWhereItFits) {
    // Every case but the last starts outside on one axis, and the other coordinate must come
    // through unchanged. At 1100 high the window exceeds the 1024 available, so y keeps its -40.
    struct Case {
        const char* what;
        QRect start;
        QPoint expected;
    } cases[] = {
        {"partly above the top keeps x", {300, -40, 400, 300}, {300, 0}},
        {"50 beyond the right edge", {930, 200, 400, 300}, {880, 200}},
        {"left of the screen", {-10, 200, 400, 300}, {0, 200}},
        {"taller than the area: y untouched", {300, -40, 400, 1100}, {300, -40}},
        {"inside", {10, 10, 400, 300}, {10, 10}},
    };
    for (const auto& c : cases) {
        Frame w(c.start);
        validWindowScreenBorder(&w);
        EXPECT_EQ(w.pos(), c.expected) << c.what;
    }
}

TEST_F(WindowPlacementTest, InsideWindowIsNotMovedAtAll) {
    Frame w({10, 10, 400, 300});
    int moves = 0;
    // Counts Move events, which a comparison of positions would miss if the window were moved to
    // where it already is. Returning false lets each event through.
    struct Counter : QObject {
        int* n;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Move) ++*n;
            return false;
        }
    } counter;
    counter.n = &moves;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Installed only after the window is exposed, so moves that belong to showing it are not
    // counted.
    w.installEventFilter(&counter);
    validWindowScreenBorder(&w);
    EXPECT_EQ(moves, 0);
}

TEST_F(WindowPlacementTest, MoveBetweenWinAndScreenPicksTheWiderGap) {
    QPoint position;
    Frame widget({0, 0, 200, 100}, QSize(200, 100));
    // Its centre is 900 + 150 = 1050, right of 640, so the left gap is used and x is 350.
    Frame right({900, 300, 300, 200});
    moveBetweenWinAndScreen(&widget, &right, position);
    EXPECT_EQ(position, QPoint((0 + 900 - 200) / 2, 512 - 50));

    // Centred exactly: the right gap.
    Frame centred({490, 300, 300, 200});
    // The centre is 490 + 150 = 640, equal to the screen's, and x becomes 935.
    moveBetweenWinAndScreen(&widget, &centred, position);
    EXPECT_EQ(position, QPoint((490 + 300 + 1280 - 200) / 2, 462));
    EXPECT_EQ(widget.pos(), QPoint(0, 0)) << "computed, not applied";
}

TEST_F(WindowPlacementTest, CentresOnTheParentWindowAndOnTheScreen) {
    Frame parent({100, 100, 600, 400});
    auto* inner = new QWidget(&parent);
    inner->setGeometry(10, 10, 50, 50);
    Frame w({0, 0, 200, 100});
    // Passes a child on purpose: centring must use its top-level window, not the 50 x 50 child.
    moveToParentWinCenter(&w, inner);
    EXPECT_EQ(w.geometry().center(), parent.geometry().center());
    // Both calls must return without touching the null pointer; there is no result to compare.
    moveToParentWinCenter(&w, nullptr);
    moveToParentWinCenter(nullptr, &parent);

    moveToScreenCenter(&w, &parent);
    // (639, 511) less the widget's own centre (99, 49) puts it at (540, 462).
    EXPECT_EQ(w.geometry().center(), screen.center());
}

TEST_F(WindowPlacementTest, BringWindowForegroundRestoresAndShows) {
    Frame w({100, 100, 300, 200});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.showMinimized();
    bringWindowForeground(&w);
    // Checks Qt's own window state only; stacking and focus are not asserted.
    EXPECT_FALSE(w.isMinimized());
    EXPECT_TRUE(w.isVisible());
}

}  // namespace
}  // namespace UiToolkit::Window
