/*
 * Checks the frame widget with a strip whose frame i has grey level i, so one pixel of the picture
 * on show tells which frame it is. The playing test runs the widget's real timers through
 * QTest::qWaitFor, which keeps the event loop going, and compares that pixel with what the widget
 * reports about itself. The fixture asks for an application object first, because no QWidget or
 * QPixmap can be made without one.
 */
#include "morvacommon/widgets/custom/custom_dynamic_widget.h"

#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "morvacommon/widgets/custom/qt_test_support.h"

namespace {

// An upper bound and not a delay: qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 30000;

// A strip whose frame i is filled with grey level i, so a frame is known by
// its colour.
QPixmap numberedStrip(int width, int count, int height = 8) {
    QPixmap strip(width, height);
    // Red shows through only in the columns no frame covers. With 475 pixels and 47 frames, w is
    // 10 and columns 470 to 474 stay red.
    strip.fill(Qt::red);
    QPainter p(&strip);
    const int w = width / count;
    for (int i = 0; i < count; ++i) p.fillRect(i * w, 0, w, height, QColor(i, i, i));
    return strip;
}

int frameOnShow(const CustomDynamicWidget& w) { return qRed(w.currentPixmap().toImage().pixel(0, 0)); }

class CustomDynamicWidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(cg::ui::custom::testing::offscreenApplication(), nullptr); }
};

TEST_F(CustomDynamicWidgetTest, CutsTheStrip) {
    struct Case {
        int stripWidth;
        int count;
        int frameWidth;
    };
    // 470 / 47 divides evenly, 475 / 47 leaves 5 columns that must not widen the frames, and 5 / 1
    // takes the whole strip as one frame.
    for (const Case c : {Case{470, 47, 10}, Case{475, 47, 10}, Case{832, 26, 32}, Case{5, 1, 5}}) {
        SCOPED_TRACE(c.stripWidth);
        CustomDynamicWidget w;
        w.setFrames(numberedStrip(c.stripWidth, c.count), static_cast<short>(c.count), 40);
        EXPECT_EQ(w.frameCount(), c.count);
        EXPECT_EQ(w.geometry(), QRect(0, 0, c.frameWidth, 8));
        EXPECT_EQ(w.currentPixmap().size(), QSize(c.frameWidth, 8));
        EXPECT_EQ(frameOnShow(w), 0);
    }
}

// Forward play loops; backward play from rest starts at the last frame; a
// direction change continues from the frame on show.
TEST_F(CustomDynamicWidgetTest, PlaysBothWaysAndLoops) {
    CustomDynamicWidget w;
    w.setFrames(numberedStrip(40, 4), 4, 1);
    QSignalSpy forwardDone(&w, &CustomDynamicWidget::clockwiseFinished);
    QSignalSpy backwardDone(&w, &CustomDynamicWidget::counterclockwiseFinished);
    w.playClockwise();
    // 0, 1, 2, 3, then 0 again: looping.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameOnShow(w) == 3; }, kWaitMs));
    // Looping also keeps these waits from hanging: a frame missed between two polls comes round
    // again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameOnShow(w) == 0; }, kWaitMs));
    EXPECT_TRUE(w.playingClockwise());

    ASSERT_TRUE(QTest::qWaitFor([&] { return frameOnShow(w) == 2; }, kWaitMs));
    // No event loop runs from here to the comparison, so no timer can tick in between and the
    // frame must match exactly.
    const short kept = w.currentFrame();
    w.playCounterclockwise();
    EXPECT_FALSE(w.playingClockwise());
    EXPECT_TRUE(w.playingCounterclockwise());
    EXPECT_EQ(w.currentFrame(), kept);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameOnShow(w) == 0; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameOnShow(w) == 3; }, kWaitMs))
        << "backward play does not loop";

    w.stopAnimation();
    EXPECT_FALSE(w.playingClockwise() || w.playingCounterclockwise());
    EXPECT_EQ(w.currentFrame(), 0);
    EXPECT_EQ(frameOnShow(w), 0);
    EXPECT_EQ(forwardDone.count() + backwardDone.count(), 0);

    w.playCounterclockwise();
    EXPECT_EQ(w.currentFrame(), 3) << "backward play from rest starts at the last frame";
    w.playClockwise();
    EXPECT_EQ(w.currentFrame(), 3) << "a direction change keeps the frame";
    w.stopAnimation();
    w.playClockwise();
    EXPECT_EQ(w.currentFrame(), 0);
    w.stopAnimation();
}

TEST_F(CustomDynamicWidgetTest, SingleFrameBackwardsStartsNothing) {
    CustomDynamicWidget w;
    w.setFrames(numberedStrip(10, 1), 1, 5);
    w.playCounterclockwise();
    EXPECT_FALSE(w.playingCounterclockwise());
}

// The second setFrames replaces the frames and keeps the first interval.
TEST_F(CustomDynamicWidgetTest, SecondSetFramesKeepsTheTimers) {
    CustomDynamicWidget w;
    w.setFrames(numberedStrip(20, 2), 2, 40);
    w.setFrames(numberedStrip(30, 3), 3, 500);
    EXPECT_EQ(w.frameCount(), 3);
    // Both timers are children of the widget, so a third one made by the second call would show up
    // here.
    const auto timers = w.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 2);
    for (QTimer* t : timers) EXPECT_EQ(t->interval(), 40);
}

TEST_F(CustomDynamicWidgetTest, PaintsTheFrameScaled) {
    CustomDynamicWidget w;
    w.setFrames(numberedStrip(40, 4), 4, 1000);
    w.resize(40, 40);
    const QImage shot = w.grab().toImage();
    // A frame is 10 by 8 pixels, so this corner turns black, the colour of frame 0, only if the
    // frame is stretched over the 40 by 40 widget.
    EXPECT_EQ(QColor(shot.pixel(39, 39)), QColor(0, 0, 0));
    cg::ui::custom::testing::saveScreenshot(&w, "dynamic_widget_frame0");
}

}  // namespace
