/*
 * Pins the borders of the resize bands with tables of points on windows of fixed size. Many rows
 * come in pairs, one pixel inside a band and one just past it, so a comparison that slips by one
 * fails a row. Each table is run by a loop that calls the test function and prints the row's text
 * on a mismatch; the mapping from codes to edges is checked directly at the end.
 */
#include "launcher/uitoolkit/hit_test.h"

#include <gtest/gtest.h>

namespace UiToolkit {
namespace {

// One row of the window table. It carries a whole WindowHitFlags, since the bars and the grip vary
// from row to row as well as the point.
struct WindowCase {
    const char* what;
    QPoint point;
    WindowHitFlags flags;
    int expected;
};

// Builds flags for a window that may resize. `bars` replaces the default right and bottom bars, so
// 0 leaves only the grip to answer; `maximised` stays false until the caller sets it.
WindowHitFlags resizeable(int bars, bool grip = false) {
    WindowHitFlags f;
    f.resizeable = true;
    f.resizeBars = bars;
    f.rightBottomGrip = grip;
    return f;
}

TEST(WindowResizeHitTest, BandsSitInsideTheFrameLineOnTheEdgesAskedFor) {
    const QSize size(400, 300);
    const int all = kResizeLeft | kResizeTop | kResizeRight | kResizeBottom;
    // Everything else is switched on here, so only the maximised flag can turn this row's point,
    // otherwise HTLEFT, into HTNOWHERE.
    WindowHitFlags maximised = resizeable(all);
    maximised.maximised = true;
    // The literal 12 is kResizeRight | kResizeBottom (4 + 8), the default of WindowHitFlags. On
    // this 400 x 300 window the right band is x 397 to 399 and the bottom band y 297 to 299.
    const WindowCase cases[] = {
        {"the frame line itself does not resize", {0, 150}, resizeable(all), HTNOWHERE},
        {"first pixel inside the left frame", {1, 150}, resizeable(all), HTLEFT},
        {"left band ends at 3", {3, 150}, resizeable(all), HTLEFT},
        {"past the left band", {4, 150}, resizeable(all), HTNOWHERE},
        {"top-left corner", {2, 2}, resizeable(all), HTTOPLEFT},
        {"bottom-left corner", {2, 298}, resizeable(all), HTBOTTOMLEFT},
        {"top edge", {200, 1}, resizeable(all), HTTOP},
        {"top frame line", {200, 0}, resizeable(all), HTNOWHERE},
        {"right band starts 3 from the edge", {397, 150}, resizeable(all), HTRIGHT},
        {"just left of the right band", {396, 150}, resizeable(all), HTNOWHERE},
        {"top-right corner", {399, 1}, resizeable(all), HTTOPRIGHT},
        {"bottom edge", {200, 299}, resizeable(all), HTBOTTOM},
        {"default bars: top-left does nothing", {1, 1}, resizeable(12), HTNOWHERE},
        {"default bars: left edge does nothing", {1, 150}, resizeable(12), HTNOWHERE},
        {"default bars: bottom-right corner", {399, 299}, resizeable(12), HTBOTTOMRIGHT},
        {"default bars: right edge", {398, 10}, resizeable(12), HTRIGHT},
        {"not resizeable", {399, 299}, WindowHitFlags{}, HTNOWHERE},
        {"maximised", {1, 150}, maximised, HTNOWHERE},
        {"grip reaches 13 pixels in", {387, 287}, resizeable(0, true), HTBOTTOMRIGHT},
        {"grip ends at 14", {386, 287}, resizeable(0, true), HTNOWHERE},
        {"without grip the same point is inside", {387, 287}, resizeable(12), HTNOWHERE},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(windowResizeHitTest(c.point, size, c.flags), c.expected) << c.what;
    }
}

TEST(ShadowResizeHitTest, TheBandJustOutsideTheContentsRightAndBottomEdges) {
    // Content at (100, 100), 400 x 300: its shadow is at (91, 91), 418 x 318.
    const QRect shadow(91, 91, 418, 318);
    // With this shadow the right band is x 500 to 503 and the bottom band y 400 to 403. The right
    // band has no upper limit in y, which is why a point above the corner is still HTRIGHT.
    struct Case {
        const char* what;
        QPoint point;
        bool resizeable;
        bool maximised;
        int expected;
    } cases[] = {
        {"2 pixels right of the right edge", {501, 250}, true, false, HTRIGHT},
        {"first pixel right of the content", {500, 250}, true, false, HTRIGHT},
        {"5 pixels out is past the band", {504, 250}, true, false, HTNOWHERE},
        {"2 pixels left of the left edge", {97, 250}, true, false, HTNOWHERE},
        {"below the bottom edge", {300, 401}, true, false, HTBOTTOM},
        {"bottom-right corner", {501, 401}, true, false, HTBOTTOMRIGHT},
        {"top-right takes the content's top row", {501, 100}, true, false, HTTOPRIGHT},
        {"top-right, 3 rows above", {501, 97}, true, false, HTTOPRIGHT},
        {"4 rows above the top is plain right", {501, 96}, true, false, HTRIGHT},
        {"not resizeable", {501, 250}, false, false, HTNOWHERE},
        {"maximised", {501, 250}, true, true, HTNOWHERE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shadowResizeHitTest(c.point, shadow, c.resizeable, c.maximised), c.expected) << c.what;
    }
}

TEST(HostResizeHitTest, RightAndBottomBandsOfFourPixels) {
    // The bands work out to x 1007 to 1009 and y 660 to 662, and the top-right corner to rows 1 to
    // 3.
    const QSize size(1010, 663);
    const int w = size.width(), h = size.height();
    struct Case {
        const char* what;
        QPoint point;
        bool maximised;
        int expected;
    } cases[] = {
        {"bottom-right pixel", {w - 1, h - 1}, false, HTBOTTOMRIGHT},
        {"right edge near the top", {w - 1, 2}, false, HTTOPRIGHT},
        {"right edge, top row", {w - 1, 0}, false, HTRIGHT},
        {"right edge mid-height", {w - 3, 300}, false, HTRIGHT},
        {"right band is 3 wide", {w - 4, 300}, false, HTNOWHERE},
        {"bottom edge", {500, h - 2}, false, HTBOTTOM},
        {"left edge does not resize", {0, 300}, false, HTNOWHERE},
        {"maximised", {w - 1, h - 1}, true, HTNOWHERE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostResizeHitTest(c.point, size, c.maximised), c.expected) << c.what;
}

TEST(HitCodeEdges, EachResizeCodeNamesItsEdges) {
    EXPECT_EQ(edgesOfHitCode(HTBOTTOMRIGHT), Qt::BottomEdge | Qt::RightEdge);
    EXPECT_EQ(edgesOfHitCode(HTTOPLEFT), Qt::TopEdge | Qt::LeftEdge);
    // The lone enumerator is wrapped so that both sides are Qt::Edges, the type the OR gives in
    // the lines above.
    EXPECT_EQ(edgesOfHitCode(HTLEFT), Qt::Edges(Qt::LeftEdge));
    // The caption moves the window and does not resize it, so it must name no edge.
    EXPECT_EQ(edgesOfHitCode(HTCAPTION), Qt::Edges());
}

}  // namespace
}  // namespace UiToolkit
