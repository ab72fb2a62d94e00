/*
 * Checks, on real widgets, when the renderer is replaced and how the renderer and the attached
 * window follow the widget's geometry. A fixture starts the GUI before each test, and QPointer,
 * which turns null when its object is destroyed, shows whether a renderer was deleted or kept.
 */
#include "player/ui/game/render/render_widget.h"
#include "player/ui/game/render/render_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

namespace {

using namespace render_testing;

class RenderWidgetTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no widget is built without a
    // QApplication.
    void SetUp() override { ASSERT_TRUE(startGui()) << "no Xvfb or QApplication"; }
};

TEST_F(RenderWidgetTest, ReplacesTheRendererOnlyWhenTheRecordChanges) {
    RenderWidget widget;
    widget.resize(640, 360);
    widget.show();
    const int s720[4] = {1280, 640, 640, 0};
    const int s720padded[4] = {1344, 704, 704, 0};

    ASSERT_TRUE(widget.replaceRender(1, 1, 1280, 720, s720));
    QPointer<GLRender> first = widget.render();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->parentWidget(), &widget);
    EXPECT_EQ(first->geometry(), QRect(0, 0, 640, 360));
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->frameWidth(), 1280);

    // All eight values repeat, so the same renderer object must survive.
    EXPECT_FALSE(widget.replaceRender(1, 1, 1280, 720, s720));
    EXPECT_EQ(widget.render(), first.data());

    struct Change {
        int on, vsync, width, height;
        const int* stride;
        bool wantRender;
    } changes[] = {
        {1, 0, 1280, 720, s720, true},        // 60 -> 90 fps
        {1, 0, 1280, 720, s720padded, true},  // strides only
        {1, 0, 1920, 1080, s720padded, true},
        {0, 0, 1920, 1080, nullptr, false},  // hardware decoding: no renderer
        {1, 0, 1920, 1080, s720padded, true},
    };
    // Each row differs from the one before it, so each call must replace; the order of the rows
    // matters. The null stride row stores zeros and leaves no renderer, so in the row after it the
    // old pointer is null from the start.
    for (const Change& c : changes) {
        QPointer<GLRender> old = widget.render();
        EXPECT_TRUE(widget.replaceRender(c.on, c.vsync, c.width, c.height, c.stride));
        EXPECT_TRUE(old.isNull()) << "the old renderer was deleted";
        EXPECT_EQ(widget.render() != nullptr, c.wantRender);
        EXPECT_EQ(widget.record().width, c.width);
        if (widget.render() != nullptr) {
            EXPECT_EQ(widget.render()->frameHeight(), c.height);
        }
    }
}

TEST_F(RenderWidgetTest, KeepsRendererAndFrameOverItself) {
    QWidget window;
    window.resize(800, 600);
    RenderWidget* widget = new RenderWidget(&window);
    widget->setGeometry(0, 40, 640, 360);
    QWidget frame(nullptr, Qt::FramelessWindowHint | Qt::Tool);
    // Starts far from the widget's size, so the later 700 x 400 can only have come from
    // resizeEvent.
    frame.resize(10, 10);
    widget->setCustomWindow(&frame);
    const int stride[4] = {320, 160, 160, 0};
    widget->replaceRender(1, 1, 320, 180, stride);
    window.show();
    frame.show();

    // The widget is visible, so Qt delivers the resize event inside this call and the sizes can be
    // checked without running the event loop.
    widget->resize(700, 400);
    EXPECT_EQ(widget->render()->size(), QSize(700, 400));
    EXPECT_EQ(frame.size(), QSize(700, 400));

    widget->move(20, 50);
    QApplication::processEvents();  // the adjustment is queued
    QApplication::processEvents();
    EXPECT_EQ(frame.pos(), widget->mapToGlobal(QPoint(0, 0)));

    // Deleting the widget deletes its renderer.
    QPointer<GLRender> render = widget->render();
    // Deleting a child also removes it from its parent, so window does not delete it again.
    delete widget;
    EXPECT_TRUE(render.isNull());
}

}  // namespace
