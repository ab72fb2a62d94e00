#include "morvacommon/autotest/test_auto.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

namespace {

QImage filled(int w, int h, QColor colour) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    return img;
}

TEST(TestAuto, MatchGraphComparesWithTheReference) {
    TestAuto agent;
    EXPECT_EQ(agent.matchGraph(filled(64, 64, Qt::white)), 0) << "no reference yet";
    ASSERT_TRUE(agent.loadMatchingGraph(filled(1920, 1080, Qt::white)));
    // The single-precision norm falls short of the exact dot product.
    EXPECT_NEAR(agent.matchGraph(filled(1280, 720, Qt::white)), 1.0000151, 2e-7);
    EXPECT_EQ(agent.matchGraph(filled(1280, 720, Qt::black)), 0);

    // Left half white, right half black: against its mirror, no likeness.
    QImage half = filled(256, 256, Qt::black);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 128; ++x) half.setPixelColor(x, y, Qt::white);
    ASSERT_TRUE(agent.loadMatchingGraph(half));
    EXPECT_NEAR(agent.matchGraph(half), 1.0, 1e-4);
    EXPECT_LT(agent.matchGraph(half.mirrored(true, false)), 0.05);
    EXPECT_FALSE(agent.loadMatchingGraph(QImage()));
}

TEST(TestAuto, RunValuesOutsideTheirRangeChangeNothing) {
    TestAuto agent;
    EXPECT_EQ(agent.duration(), 0);
    EXPECT_DOUBLE_EQ(agent.threshold(), 0.99);
    agent.setRunValues(0, 1.5);
    EXPECT_EQ(agent.duration(), 0);
    EXPECT_DOUBLE_EQ(agent.threshold(), 0.99);
    agent.setRunValues(30, 1.0);
    EXPECT_EQ(agent.duration(), 30);
    EXPECT_DOUBLE_EQ(agent.threshold(), 1.0);
    agent.setRunValues(-4, 0);
    EXPECT_EQ(agent.duration(), 30);
    EXPECT_DOUBLE_EQ(agent.threshold(), 1.0);
}

}  // namespace
