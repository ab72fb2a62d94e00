/*
 * Checks window placement on a desktop of two monitors with a real cursor and real windows. The
 * fixture skips without Xvfb and fails unless there are two screens, so each test can rely on
 * both. One test moves the cursor between screens and recentres the same window; the other places
 * a window over the border and expects it to stay.
 */
#include "launcher/uitoolkit/window_placement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit::Window {
namespace {

// Two monitors side by side: 1280 x 1024 at the origin, 1024 x 768 right of
// it.
class TwoScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication(true)) GTEST_SKIP() << "no Xvfb";
        ASSERT_EQ(QGuiApplication::screens().size(), 2);
    }
};

// Height 10 lies inside both monitors, so x alone picks one: 10 gives the first, 1400 the second
// (1280 to 2303).
QScreen* screenAtX(int x) { return QGuiApplication::screenAt(QPoint(x, 10)); }

TEST_F(TwoScreensTest, MoveToScreenCenterUsesTheScreenUnderTheCursor) {
    ASSERT_NE(screenAtX(1400), nullptr);
    const QRect second = screenAtX(1400)->availableGeometry();
    const QRect first = screenAtX(10)->availableGeometry();
    ASSERT_EQ(second, QRect(1280, 0, 1024, 768));

    QWidget w(nullptr, Qt::Window | Qt::FramelessWindowHint);
    w.resize(300, 200);
    QCursor::setPos(1500, 300);
    // The move goes through the window system, so the test waits until the new position reads back
    // before centring.
    ASSERT_TRUE(QTest::qWaitFor([] { return QCursor::pos() == QPoint(1500, 300); }, 30000));
    moveToScreenCenter(&w, nullptr);
    // QRect(1280, 0, 1024, 768) has its centre at (1791, 383), which puts the 300 x 200 window at
    // (1642, 284).
    EXPECT_EQ(w.geometry().center(), second.center());

    QCursor::setPos(200, 200);
    ASSERT_TRUE(QTest::qWaitFor([] { return QCursor::pos() == QPoint(200, 200); }, 30000));
    moveToScreenCenter(&w, nullptr);
    EXPECT_EQ(w.geometry().center(), first.center());
}

TEST_F(TwoScreensTest, WindowAcrossTwoScreensIsLeftWhereItIs) {
    QWidget w(nullptr, Qt::Window | Qt::FramelessWindowHint);
    // Covers x 1100 to 1499: 180 columns on the first screen and 220 on the second.
    w.setGeometry(1100, 100, 400, 300);
    validWindowPosition(&w, 0.5);
    EXPECT_EQ(w.pos(), QPoint(1100, 100));
}

}  // namespace
}  // namespace UiToolkit::Window
