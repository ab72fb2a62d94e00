/*
 * Shows the container window under Xvfb and checks the frame's pixels, the order of reported size
 * types, the replacement of the content and hit testing in screen coordinates. HostWindow records
 * the hook's calls and makes the protected hit test callable. The fixture skips a test when there
 * is no Xvfb application.
 */
#include "launcher/uitoolkit/base_cef_container_window.h"

#include <vector>

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/hit_test.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

// An upper limit only: the wait returns as soon as its condition holds.
constexpr int kWaitMs = 30000;

class HostWindow : public BaseCefContainerWindow {
public:
    using BaseCefContainerWindow::resizebarHitTest;
    std::vector<unsigned> sizeTypes;

protected:
    void windowSizeChanged(unsigned int sizeType) override { sizeTypes.push_back(sizeType); }
};

class BaseCefContainerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    }
};

TEST_F(BaseCefContainerWindowTest, ClientAreaIsFramedByOneDarkPixel) {
    HostWindow w;
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, QColor("#3070c0"));
    page->setPalette(palette);
    w.setCentralWdiget(page);
    w.resize(1010, 663);
    w.setTaskbarTitle("MORVA");
    w.setTaskbarIcon(":/panekit/images/icon.ico");
    ASSERT_TRUE(testing::showAndWait(&w));
    EXPECT_EQ(w.objectName(), "root");
    EXPECT_EQ(w.QWidget::windowTitle(), "MORVA");
    EXPECT_FALSE(w.QWidget::windowIcon().isNull());
    // One pixel goes on each side: 1010 - 2 = 1008 wide and 663 - 2 = 661 high.
    EXPECT_EQ(page->geometry(), QRect(1, 1, 1008, 661));

    const QString path = testing::saveScreenshot(&w, "host_window");
    ASSERT_FALSE(path.isEmpty());
    const QImage shot = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(1010, 663));
    const QRgb frame = QColor("#17181a").rgb();
    // These points touch all four edges and two opposite corners; the last pixel of a 1010 by 663
    // image is (1009, 662).
    for (QPoint p : {QPoint(0, 0), QPoint(505, 0), QPoint(1009, 331), QPoint(505, 662), QPoint(0, 331),
                     QPoint(1009, 662)}) {
        EXPECT_EQ(shot.pixel(p), frame) << p.x() << "," << p.y();
    }
    // The first and last points are the content's own corners, so a frame wider than one pixel
    // would fail here.
    for (QPoint p : {QPoint(1, 1), QPoint(505, 331), QPoint(1008, 661)}) {
        EXPECT_EQ(shot.pixel(p), QColor("#3070c0").rgb()) << p.x() << "," << p.y();
    }
    std::printf("screenshot: %s\n", qPrintable(path));
}

TEST_F(BaseCefContainerWindowTest, WindowStateChangesReachTheHook) {
    HostWindow w;
    w.resize(400, 300);
    ASSERT_TRUE(testing::showAndWait(&w));
    // Drops whatever the first show reported, so that only the three changes below are compared.
    w.sizeTypes.clear();
    w.showMaximized();
    w.showNormal();
    w.showMinimized();
    EXPECT_EQ(w.sizeTypes, (std::vector<unsigned>{2, 0, 1}));
    w.showNormal();
}

TEST_F(BaseCefContainerWindowTest, CentralWidgetIsReplacedOnlyByANewOne) {
    HostWindow w;
    QPointer<QWidget> first = new QLabel("first");
    w.setCentralWdiget(first);
    // Setting the same widget again, null and a template that fails to load must each leave the
    // first widget in place.
    w.setCentralWdiget(first);
    w.setCentralWdiget(nullptr);
    w.setupUi("no/such.ui");
    EXPECT_EQ(w.centralWidget(), first);
    ASSERT_TRUE(testing::showAndWait(&w));
    w.setCentralWdiget(new QLabel("second"));
    EXPECT_TRUE(first->isHidden()) << "hidden at once";
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs)) << "deleted later";
}

TEST_F(BaseCefContainerWindowTest, ResizebarHitTestTakesScreenPoints) {
    HostWindow w;
    w.setGeometry(100, 80, 400, 300);
    ASSERT_TRUE(testing::showAndWait(&w));
    long code = -1;
    // The window starts at (100, 80), so offset (399, 299) is the last pixel of its 400 by 300
    // area.
    EXPECT_TRUE(w.resizebarHitTest(100 + 399, 80 + 299, &code));
    EXPECT_EQ(code, HTBOTTOMRIGHT);
    // Offset 2 from the top still counts as the corner, not as the plain right edge.
    EXPECT_TRUE(w.resizebarHitTest(100 + 399, 80 + 2, &code));
    EXPECT_EQ(code, HTTOPRIGHT);
    EXPECT_FALSE(w.resizebarHitTest(150, 200, &code));
    w.showMaximized();
    // The same corner gives no hit while the window is maximised.
    EXPECT_FALSE(w.resizebarHitTest(w.x() + w.width() - 1, w.y() + w.height() - 1, &code));
    w.showNormal();
}

}  // namespace
}  // namespace UiToolkit
