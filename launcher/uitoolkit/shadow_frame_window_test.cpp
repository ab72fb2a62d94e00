/*
 * Runs a real content window and its shadow on a private X server and checks that each follows the
 * other. Changes to the content must reach the shadow through its event filter, and a resize of
 * the shadow must come back to the content through resizeEvent(). The expected rectangles come
 * from the 9 pixel depth: 9 off each position, 18 on each size. Stacking is read from the X server
 * itself, since Qt keeps no record of it.
 */
#include "launcher/uitoolkit/shadow_frame_window.h"

#include <QPointer>
#include <QTest>
#include <QX11Info>

#include <xcb/xcb.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/window_shadow_impl.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

// Upper limit in milliseconds; the waits return as soon as their condition holds.
constexpr int kWaitMs = 30000;

// A content window with shadowWindow() made public for the tests. It is frameless, so its geometry
// is also its outer rectangle.
class Shadowed : public WindowShadowImpl<QWidget> {
public:
    Shadowed() : WindowShadowImpl<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint) {}
    using WindowShadowImpl<QWidget>::shadowWindow;
};

class ShadowFrameWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the tests can use the
        // application unchecked.
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    }
};

TEST_F(ShadowFrameWindowTest, FollowsShowMoveResizeAndHide) {
    Shadowed w;
    w.setMinimumSize(300, 200);
    w.setGeometry(100, 100, 400, 300);
    ShadowFrameWindow* shadow = w.shadowWindow();
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->contentWidget(), &w);
    EXPECT_FALSE(shadow->isVisible()) << "hidden until the window shows";

    ASSERT_TRUE(testing::showAndWait(&w));
    EXPECT_TRUE(shadow->isVisible());
    // 100 - 9 = 91 for the position; 400 + 18 and 300 + 18 for the size.
    EXPECT_EQ(shadow->geometry(), QRect(91, 91, 418, 318));
    // The content's minimum of 300 x 200 grows by the same 18 pixels, so the shadow cannot be made
    // too small for its content.
    EXPECT_EQ(shadow->minimumSize(), QSize(318, 218));
    EXPECT_TRUE(shadow->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(shadow->windowFlags() & Qt::Tool);

    w.move(200, 150);
    // Checked with no wait in between: the shadow has to follow within the move() call.
    EXPECT_EQ(shadow->geometry(), QRect(191, 141, 418, 318));
    w.resize(450, 320);
    EXPECT_EQ(shadow->geometry(), QRect(191, 141, 468, 338));

    w.hide();
    EXPECT_FALSE(shadow->isVisible());
    // Moved while hidden; the shadow must be at the new place once the window shows again, still
    // with the size from the earlier resize.
    w.move(50, 60);
    ASSERT_TRUE(testing::showAndWait(&w));
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), QRect(41, 51, 468, 338));
}

// The stacking position of a top-level window among the root's children
// (0 the bottom); -1 when it is not one of them.
int stackIndex(WId window) {
    // The connection belongs to Qt and must not be closed here.
    xcb_connection_t* connection = QX11Info::connection();
    // The X server lists the children from bottom to top, so a higher index means nearer the
    // viewer. The reply is allocated with malloc and the child array lies inside it, hence the
    // free() only after the loop.
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, QX11Info::appRootWindow()), nullptr);
    if (tree == nullptr) return -1;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int index = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
        if (children[i] == window) index = i;
    std::free(tree);
    return index;
}

TEST_F(ShadowFrameWindowTest, ShadowStaysBeneathItsWindowWhenShownAgain) {
    Shadowed w;
    w.setGeometry(100, 100, 400, 300);
    // The second round covers showing a shadow and window that already exist, where the order must
    // be restored as on the first show.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(testing::showAndWait(&w));
        ShadowFrameWindow* shadow = w.shadowWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shadow, kWaitMs));
        const int window = stackIndex(w.winId());
        const int below = stackIndex(shadow->winId());
        // Both must be found first: an index of -1 for the shadow would pass the comparison below
        // without proving anything.
        ASSERT_GE(window, 0);
        ASSERT_GE(below, 0);
        EXPECT_LT(below, window) << "round " << round
                                 << ": the shadow covers the window and takes its clicks";
        w.hide();
    }
}

TEST_F(ShadowFrameWindowTest, ResizingTheShadowResizesTheWindow) {
    Shadowed w;
    w.setGeometry(100, 100, 400, 300);
    w.setShadowResizeable(true);
    ASSERT_TRUE(testing::showAndWait(&w));
    ShadowFrameWindow* shadow = w.shadowWindow();
    // Not caused by the content, so m_placing is false and followShadow() gives the content 518 -
    // 18 = 500 by 318 - 18 = 300. The content's resize event then calls placeAroundContent(),
    // which finds the shadow already in place and stops the exchange.
    shadow->resize(518, 318);
    EXPECT_EQ(w.geometry(), QRect(shadow->pos() + QPoint(9, 9), QSize(500, 300)));
    EXPECT_EQ(shadow->geometry(), QRect(91, 91, 518, 318));
}

TEST_F(ShadowFrameWindowTest, DraggingTheBandByHandResizesTheWindow) {
    Shadowed w;
    w.setGeometry(100, 100, 400, 300);
    w.setShadowResizeable(true);
    ASSERT_TRUE(testing::showAndWait(&w));
    ShadowFrameWindow* shadow = w.shadowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shadow, kWaitMs));
    // 2 pixels right of the window's right edge, at mid-height.
    const QPoint global(501, 250);
    // The window covers x 100 to 499, so 501 falls in the resize band.
    const QPoint local = shadow->mapFromGlobal(global);
    QTest::mousePress(shadow, Qt::LeftButton, Qt::NoModifier, local);
    // Built by hand to carry what the handler reads: the global position, from which it takes the
    // distance dragged. No button changes in a move, but the left one is listed as held.
    QMouseEvent move(QEvent::MouseMove, local + QPoint(40, 0), global + QPoint(40, 0), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(shadow, &move);
    QTest::mouseRelease(shadow, Qt::LeftButton, Qt::NoModifier, local + QPoint(40, 0));
    // The shadow grows from 418 to 458, which leaves 458 - 18 = 440 for the content.
    EXPECT_EQ(w.geometry(), QRect(100, 100, 440, 300));

    // Without resizing on, the band does nothing.
    w.setShadowResizeable(false);
    // The right edge is now at 539, so 541 is the same spot in the band as before. The earlier
    // release has cleared m_dragCode; otherwise the next move would go on dragging.
    QTest::mousePress(shadow, Qt::LeftButton, Qt::NoModifier, shadow->mapFromGlobal(QPoint(541, 250)));
    QMouseEvent again(QEvent::MouseMove, shadow->mapFromGlobal(QPoint(600, 250)), QPoint(600, 250),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(shadow, &again);
    QTest::mouseRelease(shadow, Qt::LeftButton);
    EXPECT_EQ(w.geometry(), QRect(100, 100, 440, 300));
}

TEST_F(ShadowFrameWindowTest, DestroyingAVisibleWindowRemovesItsShadow) {
    auto* w = new Shadowed;
    w->setGeometry(100, 100, 200, 100);
    ASSERT_TRUE(testing::showAndWait(w));
    // A QPointer, because the shadow deletes itself and the test must see that happen.
    QPointer<ShadowFrameWindow> shadow = w->shadowWindow();
    delete w;
    // Closing only schedules the deletion, so the shadow is still there but already hidden and
    // detached. The wait below runs the event loop that deletes it.
    ASSERT_FALSE(shadow.isNull());
    EXPECT_FALSE(shadow->isVisible());
    EXPECT_EQ(shadow->contentWidget(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shadow.isNull(); }, kWaitMs));
}

}  // namespace
}  // namespace UiToolkit
