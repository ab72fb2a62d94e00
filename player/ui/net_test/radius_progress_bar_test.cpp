// The picture progress bar painted into an image, as the network-test
// window shows it (234 x 6, range 0 to 6000).

#include "player/ui/net_test/radius_progress_bar.h"

#include "morvacommon/widgets/custom/qt_test_support.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

class RadiusProgressBarTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr); }

    // The bar's own painting (no window background) on a clear image.
    static QImage paint(int width, int height, int minimum, int maximum, int value) {
        RadiusProgressBar bar(nullptr);
        bar.resize(width, height);
        bar.setRange(minimum, maximum);
        bar.setValue(value);
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    static bool rowBlank(const QImage& image, int y) {
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return false;
        return true;
    }
};

TEST_F(RadiusProgressBarTest, TheFillCoversTheValuesShareOfTheTrack) {
    const QImage trackOnly = paint(234, 6, 0, 6000, 0);
    const QImage front =
        QImage(QStringLiteral(":/progress/radius_front.png")).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(front.size(), QSize(468, 6));
    ASSERT_FALSE(rowBlank(trackOnly, 0));
    for (int y = 3; y < 6; ++y) EXPECT_TRUE(rowBlank(trackOnly, y)) << "row " << y;

    // 234 * 16 / 6000 truncates to 0: nothing is filled yet.
    EXPECT_EQ(paint(234, 6, 0, 6000, 16), trackOnly);

    // Full: the left 234 columns of the fill picture's top 3 rows, at their
    // own size (where the picture is opaque it hides the track).
    const QImage full = paint(234, 6, 0, 6000, 6000).convertToFormat(QImage::Format_ARGB32);
    int compared = 0;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 234; ++x) {
            if (qAlpha(front.pixel(x, y)) != 255) continue;
            ASSERT_EQ(full.pixel(x, y), front.pixel(x, y)) << x << "," << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 600);
    for (int y = 3; y < 6; ++y) EXPECT_TRUE(rowBlank(full, y)) << "row " << y;
    EXPECT_NE(full, trackOnly.convertToFormat(QImage::Format_ARGB32));

    // Half way: the fill ends at column 117; the rest is the track.
    const QImage half = paint(234, 6, 0, 6000, 3000).convertToFormat(QImage::Format_ARGB32);
    const QImage track = trackOnly.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(half.pixel(100, 1), front.pixel(100, 1));
    EXPECT_EQ(half.pixel(200, 1), track.pixel(200, 1));
    EXPECT_EQ(RadiusProgressBar::fillWidth(234, 0, 6000, 3000), 117);
}

TEST_F(RadiusProgressBarTest, AnOddHeightGetsTheTruncatedHalf) {
    const struct {
        int height;
        int trackRows;
    } cases[] = {{7, 3}, {6, 3}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const QImage image = paint(234, c.height, 0, 100, 50);
        for (int y = 0; y < c.height; ++y) EXPECT_EQ(rowBlank(image, y), y >= c.trackRows) << "row " << y;
    }
}

// Was: the share divided by a zero-width range.
TEST_F(RadiusProgressBarTest, AZeroWidthRangeDrawsOnlyTheTrack) {
    const QImage trackOnly = paint(234, 6, 0, 6000, 0);
    EXPECT_EQ(paint(234, 6, 50, 50, 50), trackOnly);
    EXPECT_EQ(paint(234, 6, 0, 0, 0), trackOnly);
    EXPECT_EQ(RadiusProgressBar::fillWidth(234, 7, 7, 7), 0);
}

}  // namespace
