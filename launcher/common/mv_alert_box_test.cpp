/*
 * Opens real message boxes and drives them from inside, checking the result for each button and
 * that markup stays plain text. showModalAlert blocks until the box closes, so each test first
 * queues a zero-delay timer whose callback runs in the box's own event loop, inspects the widgets
 * and clicks a button. Without Xvfb the tests are skipped.
 */
#include "launcher/common/mv_alert_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace {

using MORVA::Common::MVAlertBox;

TEST(MVAlertBox, ForwardsToTheToolkitsAlert) {
    if (!UiToolkit::testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* button;
        MVAlertBox::Action expected;
    } cases[] = {{"sysbtn_close", MVAlertBox::Reject}, {"acceptbtn", MVAlertBox::Accept}};
    for (const Case& c : cases) {
        bool bothShown = false;
        QTimer::singleShot(0, [&] {
            QWidget* box = nullptr;
            // The callback may run before the box is active, so it keeps processing events for up
            // to 30 seconds.
            if (!QTest::qWaitFor([&] { return (box = QApplication::activeModalWidget()) != nullptr; }, 30000))
                return;
            if (!QTest::qWaitForWindowExposed(box, 30000)) return;
            bothShown = box->findChild<QPushButton*>("acceptbtn")->isVisible() &&
                        box->findChild<QPushButton*>("rejectbtn")->isVisible();
            box->findChild<QPushButton*>(c.button)->click();
        });
        // 3 is kAcceptButton | kRejectButton, so both buttons must be visible.
        EXPECT_EQ(MVAlertBox::showModalAlert("标题", "消息", nullptr, 3), c.expected) << c.button;
        EXPECT_TRUE(bothShown);
    }
}

// Messages carry names from the service and its page (the running game's
// name): markup in them shows as written.
TEST(MVAlertBox, MessageShowsAsWritten) {
    if (!UiToolkit::testing::xvfbApplication()) GTEST_SKIP() << "no Xvfb";
    const std::string message =
        "游戏《<b>x</b><a href=\"https://example.invalid/\">y</a><img src=\"z.png\" width=\"400\" "
        "height=\"400\">》正在运行";
    // Starts as AutoText, so the PlainText check cannot pass unless the callback read the label.
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    int plainHeight = 0;
    int richHeight = 0;
    QTimer::singleShot(0, [&] {
        QWidget* box = nullptr;
        if (!QTest::qWaitFor([&] { return (box = QApplication::activeModalWidget()) != nullptr; }, 30000))
            return;
        auto* label = box->findChild<QLabel*>("messagelbl");
        format = label->textFormat();
        shown = label->text();
        // Rendered, the picture would make the message 400 pixels high.
        plainHeight = label->sizeHint().height();
        // Counter-check on the same label: as rich text it must reach the picture's 400 pixels,
        // which proves that the height tells rendered markup from plain.
        label->setTextFormat(Qt::RichText);
        richHeight = label->sizeHint().height();
        box->findChild<QPushButton*>("acceptbtn")->click();
    });
    EXPECT_EQ(MVAlertBox::showModalAlert("", message, nullptr, MVAlertBox::kAcceptButton),
              MVAlertBox::Accept);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown.toStdString(), message);
    EXPECT_LT(plainHeight, 400);
    EXPECT_GE(richHeight, 400);
}

}  // namespace
