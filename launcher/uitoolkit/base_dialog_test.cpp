/*
 * Drives modal dialogs and alert boxes from inside their own event loops and checks the result,
 * the lifetime and the visible parts. Since doModal and showModalAlert block, a test first queues
 * an action with whenShown or whenModalShown and then makes the blocking call, whose loop runs the
 * action. What the action sees is stored in locals of the test and compared after the call
 * returns.
 */
#include "launcher/uitoolkit/base_dialog.h"

#include <functional>
#include <string>

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/alert_box.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

// Limits how long a wait may take; a wait ends as soon as its condition holds.
constexpr int kWaitMs = 30000;

class BaseDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    }
};

// Runs `action` on the dialog once its modal loop shows it.
void whenShown(QWidget* dialog, std::function<void()> action) {
    // The zero timer fires only once events are processed, so this must be called before doModal.
    // The guard covers a dialog destroyed before the timer fires; in that case the action is not
    // run.
    QPointer<QWidget> guard(dialog);
    QTimer::singleShot(0, [guard, action] {
        if (guard && QTest::qWaitForWindowExposed(guard, kWaitMs)) action();
    });
}

// The same, for the active modal window (a box made inside a call).
void whenModalShown(std::function<void(QWidget*)> action) {
    QTimer::singleShot(0, [action] {
        QWidget* modal = nullptr;
        // The box does not exist yet when the action is queued, so the wait polls until Qt reports
        // an active modal widget. If none appears in time the action is skipped, and the blocking
        // call is not ended from here.
        if (!QTest::qWaitFor([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, kWaitMs))
            return;
        if (QTest::qWaitForWindowExposed(modal, kWaitMs)) action(modal);
    });
}

TEST_F(BaseDialogTest, DoModalReturnsWhatEndedIt) {
    struct Case {
        const char* what;
        std::function<void(BaseDialog&)> act;
        int expected;
    } cases[] = {
        {"accept", [](BaseDialog& d) { d.accept(); }, 1},
        {"keypad Enter", [](BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
        {"reject", [](BaseDialog& d) { d.reject(); }, 0},
        {"close button", [](BaseDialog& d) { d.findChild<QPushButton*>("sysbtn_close")->click(); }, 0},
        {"Escape", [](BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 0},
        {"close()", [](BaseDialog& d) { d.close(); }, 0},
        {"hide() by the program", [](BaseDialog& d) { d.hide(); }, 0},
    };
    // A fresh dialog per case keeps a result or a visible state from leaking into the next one.
    // The lambda may capture locals by reference because doModal does not return before the loop
    // has ended.
    for (const auto& c : cases) {
        BaseDialog dialog;
        whenShown(&dialog, [&] { c.act(dialog); });
        EXPECT_EQ(dialog.doModal(), c.expected) << c.what;
        EXPECT_EQ(dialog.result(), c.expected) << c.what;
        EXPECT_FALSE(dialog.isVisible()) << c.what;
    }
}

TEST_F(BaseDialogTest, ReturnDoesNothingAndAVetoedCloseStillEndsTheLoop) {
    BaseDialog dialog;
    bool returnLeftItOpen = false;
    // Ignoring the event vetoes the close that accept asks for. By then accept has told the loop
    // to exit and set the result to 1, so doModal still returns 1.
    QObject::connect(&dialog, &BaseWindow::queryClose, [](QEvent* e) { e->ignore(); });
    whenShown(&dialog, [&] {
        QTest::keyClick(&dialog, Qt::Key_Return);
        // Read before accept, to show that the main Return key alone did not close the dialog.
        returnLeftItOpen = dialog.isVisible();
        dialog.accept();
    });
    EXPECT_EQ(dialog.doModal(), 1);
    EXPECT_TRUE(returnLeftItOpen);
    EXPECT_TRUE(dialog.isVisible()) << "the veto keeps it shown";
    // Hiding sends no close event, so the veto does not stop it.
    dialog.hide();
}

TEST_F(BaseDialogTest, RecursiveCallGetsMinusOneWhileTheFirstGoesOn) {
    BaseDialog dialog;
    int inner = 99;
    whenShown(&dialog, [&] {
        // The inner call returns at the check for a running loop, before it touches the result or
        // the modality. The accept that follows therefore ends the outer call normally with 1.
        inner = dialog.doModal();
        dialog.accept();
    });
    EXPECT_EQ(dialog.doModal(), 1);
    EXPECT_EQ(inner, -1);
}

// Run under AddressSanitizer: the loop must not touch the dialog after a
// slot destroyed it.
TEST_F(BaseDialogTest, DialogDestroyedDuringItsLoopGivesZero) {
    // Allocated with new because the queued action deletes it while doModal is still on the stack.
    // The destructor ends the loop, and doModal sees its guard cleared and returns 0 without using
    // a member.
    auto* dialog = new BaseDialog;
    QPointer<BaseDialog> guard(dialog);
    whenShown(dialog, [dialog] { delete dialog; });
    EXPECT_EQ(dialog->doModal(), 0);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(BaseDialogTest, DeleteOnCloseWaitsForTheEndOfTheLoop) {
    auto* dialog = new BaseDialog;
    // doModal takes this attribute off while its loop runs and deletes the dialog itself at the
    // end, so `dialog` must not be used after the call; only the guard may be asked.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<BaseDialog> guard(dialog);
    bool aliveAfterClose = false;
    whenShown(dialog, [&] {
        dialog->accept();
        // Lets pending events run, so that a deletion queued by the close would show up in the
        // next line.
        QTest::qWait(0);
        aliveAfterClose = !guard.isNull();
    });
    EXPECT_EQ(dialog->doModal(), 1);
    EXPECT_TRUE(aliveAfterClose);
    EXPECT_TRUE(guard.isNull()) << "deleted by doModal after the loop";
}

struct AlertButtons {
    bool accept;
    bool reject;
};

AlertButtons buttonsOf(QWidget* box) {
    // isVisible is also false when a parent is hidden, so the answer means something only while
    // the box itself is shown.
    return {box->findChild<QPushButton*>("acceptbtn")->isVisible(),
            box->findChild<QPushButton*>("rejectbtn")->isVisible()};
}

TEST_F(BaseDialogTest, ShowModalAlertShowsTheButtonsAsked) {
    struct Case {
        int buttons;
        bool accept;
        // Bit 1 asks for the accept button and bit 2 for the reject button. With 0 the accept
        // button appears anyway, and 5 (4 + 1) shows that the extra bit changes nothing.
        bool reject;
    } cases[] = {{0, true, false}, {1, true, false}, {2, false, true}, {3, true, true}, {5, true, false}};
    for (const auto& c : cases) {
        AlertButtons seen{};
        QSize size;
        // Both start as true, the value the test rejects, so an action that did not run cannot
        // pass unnoticed.
        bool checkboxShown = true, helperShown = true;
        whenModalShown([&](QWidget* box) {
            seen = buttonsOf(box);
            size = box->size();
            checkboxShown = box->findChild<QCheckBox*>("checkbox")->isVisible();
            helperShown = box->findChild<QLabel*>("helperlbl")->isVisible();
            // Clicks a button that this case expects to see, which also ends the call: mask 2 has
            // only the reject button and so gives 0.
            box->findChild<QPushButton*>(c.accept ? "acceptbtn" : "rejectbtn")->click();
        });
        const int result = AlertBox::showModalAlert("title", "message", nullptr, c.buttons);
        EXPECT_EQ(result, c.accept ? 1 : 0) << c.buttons;
        EXPECT_EQ(seen.accept, c.accept) << c.buttons;
        EXPECT_EQ(seen.reject, c.reject) << c.buttons;
        EXPECT_FALSE(checkboxShown);
        EXPECT_FALSE(helperShown);
        EXPECT_EQ(size, QSize(348, 224));
    }
}

TEST_F(BaseDialogTest, AlertAnswersForEachWayOut) {
    struct Case {
        const char* what;
        std::function<void(QWidget*)> act;
        int expected;
    } cases[] = {
        {"reject button", [](QWidget* b) { b->findChild<QPushButton*>("rejectbtn")->click(); }, 0},
        {"Escape", [](QWidget* b) { QTest::keyClick(b, Qt::Key_Escape); }, 0},
        {"close button", [](QWidget* b) { b->findChild<QPushButton*>("sysbtn_close")->click(); }, 0},
        {"keypad Enter", [](QWidget* b) { QTest::keyClick(b, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
    };
    for (const auto& c : cases) {
        whenModalShown(c.act);
        // Mask 3 shows both buttons, so each way out is tried with accept and reject both on
        // offer. This entry takes std::string, here with non-ASCII text.
        EXPECT_EQ(showModalAlert(std::string("标题"), std::string("消息"), nullptr, 3), c.expected) << c.what;
    }
}

// Callers built against the four-argument form link to it and get rich
// text; the format form and the common library's entry show the message as
// written.
TEST_F(BaseDialogTest, AlertFormsAndTheirMessageFormats) {
    using FourArguments = int (*)(const QString&, const QString&, QWidget*, int);
    using WithFormat = int (*)(const QString&, const QString&, QWidget*, int, Qt::TextFormat);
    // Assigning to a typed pointer picks one overload, so the build breaks if either signature
    // disappears.
    const FourArguments fourArguments = &AlertBox::showModalAlert;
    const WithFormat withFormat = &AlertBox::showModalAlert;
    struct Case {
        const char* what;
        std::function<int()> show;
        Qt::TextFormat format;
    } cases[] = {
        {"four arguments", [&] { return fourArguments("t", "<b>m</b>", nullptr, 1); }, Qt::AutoText},
        {"with a format", [&] { return withFormat("t", "<b>m</b>", nullptr, 1, Qt::PlainText); },
         Qt::PlainText},
        {"the common library's entry", [] { return showModalAlert("t", "<b>m</b>", nullptr, 1); },
         Qt::PlainText},
    };
    for (const Case& c : cases) {
        // No case expects Markdown, so this start value fails the comparison if the action did not
        // run.
        Qt::TextFormat seen = Qt::MarkdownText;
        QString text;
        whenModalShown([&](QWidget* box) {
            seen = box->findChild<QLabel*>("messagelbl")->textFormat();
            text = box->findChild<QLabel*>("messagelbl")->text();
            box->findChild<QPushButton*>("acceptbtn")->click();
        });
        EXPECT_EQ(c.show(), 1) << c.what;
        EXPECT_EQ(seen, c.format) << c.what;
        // QLabel::text() gives back the string as it was set, tags included, so only the format
        // tells rich text from plain.
        EXPECT_EQ(text, QStringLiteral("<b>m</b>")) << c.what;
    }
}

TEST_F(BaseDialogTest, ParentDestroyedWhileTheAlertWaitsEndsTheCall) {
    auto* parent = new QWidget;
    // Deleting the parent also destroys the box, its child, while the call is still waiting; the
    // call must come back with 0.
    whenModalShown([parent](QWidget*) { delete parent; });
    EXPECT_EQ(AlertBox::showModalAlert("t", "m", parent, 1), 0);
}

TEST_F(BaseDialogTest, FreshAlertBoxShowsNeitherButtonsNorExtras) {
    AlertBox box;
    // The box has to be shown first, or the visibility checks below would hold for the wrong
    // reason.
    ASSERT_TRUE(testing::showAndWait(&box));
    const AlertButtons seen = buttonsOf(&box);
    EXPECT_FALSE(seen.accept);
    EXPECT_FALSE(seen.reject);
    EXPECT_FALSE(box.findChild<QCheckBox*>("checkbox")->isVisible());
    EXPECT_FALSE(box.findChild<QLabel*>("helperlbl")->isVisible());
    EXPECT_FALSE(box.hasMaxSysButton());
    EXPECT_FALSE(box.hasMinSysButton());

    // The helper link calls the handler only, and nothing without one.
    auto* helper = box.findChild<QLabel*>("helperlbl");
    // Fires the label's signal by name, as a click on the link would. No handler is set yet, so
    // this one must pass without effect, and the final count of 1 comes from the second firing
    // alone.
    QMetaObject::invokeMethod(helper, "linkActivated", Q_ARG(QString, "about:blank"));
    int calls = 0;
    box.setHelperButtonHandler([&] { ++calls; });
    QMetaObject::invokeMethod(helper, "linkActivated", Q_ARG(QString, "about:blank"));
    EXPECT_EQ(calls, 1);
}

TEST_F(BaseDialogTest, AlertScreenshot) {
    AlertBox box;
    box.setTitleText(QStringLiteral("提示"));
    box.setMessageText(QStringLiteral("是否在桌面添加MORVA的快捷方式，\n方便后续快速启动？"));
    box.setAcceptButtonVisible(true);
    box.setRejectButtonVisible(true);
    box.setCheckboxVisible(true);
    box.setHelperButtonVisible(true);
    ASSERT_TRUE(testing::showAndWait(&box));
    EXPECT_EQ(box.size(), QSize(348, 24 + 200));
    const QString path = testing::saveScreenshot(&box, "alert_box");
    ASSERT_FALSE(path.isEmpty());
    // No pixels are compared; the path is printed so that a person can look at the picture.
    std::printf("screenshot: %s\n", qPrintable(path));
}

}  // namespace
}  // namespace UiToolkit
