/*
 * Writes three patterned grey frames to a temporary folder, reads them back through Qt and
 * compares size and pixels, then checks two calls that must fail.
 */
#include "morvacommon/autotest/result_gif.h"

#include "platform/testing/temp_tree.h"

#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

namespace {

// Qt's own GIF reader decodes what the writer made, pixel for pixel.
TEST(ResultGif, FramesReadBackExactly) {
    morva::platform::testing::TempTree tree;
    std::deque<QImage> frames;
    // A frame has 37 x 23 = 851 pixels, enough for four clear codes and several sub-blocks. The f
    // * 50 term makes the frames differ, so a swapped order would be noticed.
    for (int f = 0; f < 3; ++f) {
        QImage img(37, 23, QImage::Format_Grayscale8);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.scanLine(y)[x] = static_cast<uchar>((x * 7 + y * 13 + f * 50) & 0xff);
        frames.push_back(img);
    }
    const std::string path = tree.path("run.gif");
    ASSERT_TRUE(writeResultGif(path, frames));
    QImageReader reader(QString::fromStdString(path));
    ASSERT_EQ(reader.imageCount(), 3);
    for (int f = 0; f < 3; ++f) {
        QImage back = reader.read().convertToFormat(QImage::Format_Grayscale8);
        ASSERT_EQ(back.size(), frames[f].size()) << f;
        for (int y = 0; y < back.height(); ++y)
            for (int x = 0; x < back.width(); ++x)
                ASSERT_EQ(back.constScanLine(y)[x], frames[f].constScanLine(y)[x])
                    << f << " " << x << "," << y;
    }
    EXPECT_FALSE(writeResultGif(path, {}));
    // The writer does not create folders, so opening a file under a missing one fails.
    EXPECT_FALSE(writeResultGif(tree.path("missing/run.gif"), frames));
}

}  // namespace
