#include "launcher/common/mv_alert_box.h"

#include <gtest/gtest.h>

#include <QApplication>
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
            if (!QTest::qWaitFor([&] { return (box = QApplication::activeModalWidget()) != nullptr; }, 30000))
                return;
            if (!QTest::qWaitForWindowExposed(box, 30000)) return;
            bothShown = box->findChild<QPushButton*>("acceptbtn")->isVisible() &&
                        box->findChild<QPushButton*>("rejectbtn")->isVisible();
            box->findChild<QPushButton*>(c.button)->click();
        });
        EXPECT_EQ(MVAlertBox::showModalAlert("标题", "消息", nullptr, 3), c.expected) << c.button;
        EXPECT_TRUE(bothShown);
    }
}

}  // namespace
