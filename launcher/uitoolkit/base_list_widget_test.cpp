/*
 * Checks two widgets under Xvfb: the list's row sizes, range checks and signal-only input, and the
 * label that shortens its text to fit. Expected sizes follow from the margins and row height set
 * in each test. The fixture skips a test when there is no Xvfb application.
 */
#include "launcher/uitoolkit/base_list_widget.h"

#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/auto_elide_label.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

using DynamicList::BaseListWidget;

class ListAndLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    }
};

TEST_F(ListAndLabelTest, RowsTakeTheViewportWidthLessTheMargins) {
    BaseListWidget list;
    list.resize(300, 200);
    ASSERT_TRUE(testing::showAndWait(&list));
    ASSERT_EQ(list.viewport()->width(), 300);
    // Margins and height come before the insertion, because insertItemAt reads both when it makes
    // the row.
    list.setItemMargins(QMargins(5, 4, 7, 6));
    list.updateItemHeight(40);
    auto* w = new QLabel("row");
    EXPECT_EQ(list.insertItemAt(0, w), 0);
    // 300 - 5 - 7 = 288; the row's size hint below keeps the full 300.
    EXPECT_EQ(w->width(), 288);
    EXPECT_EQ(list.item(0)->sizeHint(), QSize(300, 40));
    EXPECT_EQ(list.getItemWidget(0), w);

    list.updateItemHeight(50);
    // 50 - 4 - 6 = 40 for the widget, while the row itself takes all 50.
    EXPECT_EQ(w->height(), 40);
    EXPECT_EQ(list.item(0)->sizeHint().height(), 50);

    list.resize(400, 200);
    // The resize alone widens the widget to 400 - 5 - 7 = 388.
    EXPECT_EQ(w->width(), 388);
}

TEST_F(ListAndLabelTest, RemovalAndCurrentRowCheckTheirRange) {
    BaseListWidget list;
    list.updateItemHeight(20);
    QPointer<QWidget> first = new QLabel("a");
    list.insertItemAt(0, first);
    list.insertItemAt(1, new QLabel("b"));
    // With two rows the valid indexes are 0 and 1, so 2 and -1 are the nearest values outside.
    EXPECT_FALSE(list.removeItemAt(2));
    EXPECT_FALSE(list.removeItemAt(-1));
    EXPECT_EQ(list.count(), 2);

    EXPECT_TRUE(list.changeCurrentIndex(1));
    EXPECT_TRUE(list.hasSelectIndex());
    EXPECT_FALSE(list.changeCurrentIndex(-1));
    EXPECT_FALSE(list.hasSelectIndex());
    // Starts at a value that neither call should leave behind, so both writes are seen.
    int row = 7;
    EXPECT_TRUE(list.changeCurrentItem(list.item(0), row));
    EXPECT_EQ(row, 0);
    EXPECT_FALSE(list.changeCurrentItem(nullptr, row));
    EXPECT_EQ(row, -1);

    EXPECT_TRUE(list.removeItemAt(0));
    // The QPointer turns null only if the widget was really destroyed, not just detached.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(list.count(), 1);
    EXPECT_FALSE(list.isVaildIndex(1));
}

TEST_F(ListAndLabelTest, ArrowKeysAndWheelOnlySignal) {
    BaseListWidget list;
    list.resize(200, 100);
    list.updateItemHeight(30);
    // Ten rows of 30 pixels make 300 in a list 100 high, so there is something to scroll if the
    // wheel or a key did so.
    for (int i = 0; i < 10; ++i) list.insertItemAt(i, new QLabel(QString::number(i)));
    ASSERT_TRUE(testing::showAndWait(&list));
    list.changeCurrentIndex(2);
    int keys = 0, wheels = 0;
    QObject::connect(&list, &BaseListWidget::keyPressed, [&](QKeyEvent*) { ++keys; });
    QObject::connect(&list, &BaseListWidget::mouseWheel, [&](QWheelEvent*) { ++wheels; });
    const int scroll = list.verticalScrollBar()->value();

    QTest::keyClick(&list, Qt::Key_Down);
    QTest::keyClick(&list, Qt::Key_Up);
    QTest::keyClick(&list, Qt::Key_PageDown);
    const QPoint at = list.viewport()->rect().center();
    // An angle delta of -120 is one ordinary wheel notch downwards.
    QWheelEvent wheel(at, list.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Goes to the viewport, as real wheel input does; the scroll area hands it on to the list's
    // wheelEvent.
    QApplication::sendEvent(list.viewport(), &wheel);

    EXPECT_EQ(keys, 3);
    EXPECT_EQ(wheels, 1);
    EXPECT_EQ(list.currentRow(), 2);
    EXPECT_EQ(list.verticalScrollBar()->value(), scroll);
}

TEST_F(ListAndLabelTest, ElidedLabelShowsTheStartAndKeepsTheWholeText) {
    const QString alphabet = "abcdefghijklmnopqrstuvwxyz";
    AutoElideLabel label(alphabet);
    EXPECT_EQ(label.text(), alphabet) << "unelided until the first resize";
    label.resize(60, 20);
    ASSERT_TRUE(testing::showAndWait(&label));
    const QString shown = label.text();
    // U+2026 is the ellipsis; what precedes it must be an unchanged start of the text.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(alphabet.startsWith(shown.left(shown.size() - 1)));
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), 60);
    EXPECT_EQ(label.elidableText(), alphabet);

    label.setTextElideMode(Qt::ElideLeft);
    // The new mode shows only after the two resizes below: the first fits the whole text, the
    // second is too narrow again and puts the ellipsis in front.
    EXPECT_EQ(label.text(), shown) << "a mode change alone waits for the next resize";
    label.resize(label.fontMetrics().horizontalAdvance(alphabet) + 10, 20);
    EXPECT_EQ(label.text(), alphabet);
    label.resize(60, 20);
    EXPECT_TRUE(label.text().startsWith(QChar(0x2026)));

    AutoElideLabel empty;
    EXPECT_TRUE(empty.elidableText().isEmpty());
    EXPECT_EQ(empty.textElideMode(), Qt::ElideRight);
}

}  // namespace
}  // namespace UiToolkit
