/*
 * Tests the composition box without a real input method: hand-made QInputMethodEvents are sent
 * straight to it under an offscreen application. A parent widget that counts keys shows which ones
 * the box let through.
 */
#include "morvacommon/widgets/custom/ime_input_ctrl.h"

#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "morvacommon/widgets/custom/qt_test_support.h"

namespace {

// The parent the game window would be: counts the keys that reach it.
class KeyParent : public QWidget {
public:
    int keys = 0;

protected:
    // Qt offers a key to the parent only when the child ignored it, so the count rises just for
    // keys the box gave up.
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

class ImeInputCtrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(cg::ui::custom::testing::offscreenApplication(), nullptr); }
};

TEST_F(ImeInputCtrlTest, SetUp) {
    ImeInputCtrl box;
    EXPECT_TRUE(box.isReadOnly());
    EXPECT_FALSE(box.hasFrame());
    EXPECT_TRUE(box.testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_TRUE(box.font().underline());
    EXPECT_EQ(box.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(box.contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(box.size(), QSize(QFontMetrics(box.font()).averageCharWidth(), 16));
    EXPECT_EQ(box.styleSheet(), "background-color: rgba(255, 255, 255, 0);");
}

// Key A before the composition brings the count to 1, B during it leaves it at 1, and C after the
// commit brings it to 2.
TEST_F(ImeInputCtrlTest, KeysReachTheParentOnlyWithoutComposition) {
    KeyParent parent;
    auto* box = new ImeInputCtrl(&parent);
    parent.show();
    box->setInputVisible(true);
    QTest::keyClick(box, Qt::Key_A);
    EXPECT_EQ(parent.keys, 1);

    QInputMethodEvent compose("ni", {});
    QApplication::sendEvent(box, &compose);
    EXPECT_EQ(box->text(), "ni");
    EXPECT_EQ(box->styleSheet(), "background-color: rgba(255, 255, 255, 255);");
    QTest::keyClick(box, Qt::Key_B);
    EXPECT_EQ(parent.keys, 1) << "a key during a composition left the box";

    QSignalSpy committed(box, &ImeInputCtrl::commitText);
    // An empty preedit with a commit string ends the composition, so the text, the background and
    // the width all fall back to the idle state.
    QInputMethodEvent commit(QString(), {});
    commit.setCommitString("你");
    QApplication::sendEvent(box, &commit);
    ASSERT_EQ(committed.count(), 1);
    EXPECT_EQ(committed.at(0).at(0).toString(), "你");
    EXPECT_TRUE(box->text().isEmpty());
    EXPECT_EQ(box->styleSheet(), "background-color: rgba(255, 255, 255, 0);");
    EXPECT_EQ(box->width(), QFontMetrics(box->font()).averageCharWidth());
    QTest::keyClick(box, Qt::Key_C);
    EXPECT_EQ(parent.keys, 2);

    box->setInputVisible(false);
    EXPECT_FALSE(box->isVisible());
}

TEST_F(ImeInputCtrlTest, Placement) {
    ImeInputCtrl box;
    // Taken before the call, because updateInputPos works out the width with the old font and
    // changes the font afterwards.
    const int oneCharacter = QFontMetrics(box.font()).averageCharWidth();
    box.updateInputPos(10, 20, 0, 0);
    EXPECT_EQ(box.geometry(), QRect(10, 20, oneCharacter, 16));
    EXPECT_EQ(box.font().pointSize(), 8);

    // A box that holds text keeps its width.
    QInputMethodEvent compose("zhong", {});
    QApplication::sendEvent(&box, &compose);
    const int held = box.width();
    // The width 5 is ignored in favour of the held one, while the height 24 sets the font to 24 -
    // 8 = 16 points.
    box.updateInputPos(30, 40, 5, 24);
    EXPECT_EQ(box.geometry(), QRect(30, 40, held, 24));
    EXPECT_EQ(box.font().pointSize(), 16);
}

}  // namespace
