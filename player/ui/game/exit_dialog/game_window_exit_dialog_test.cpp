/*
 * Shows one GameWindowExitDialog modally several times in a row, works its buttons through the X
 * pointer and compares the code of each run with the expected one. The fixture counts "ui_back"
 * events from SetUp to TearDown, so the test can end by checking that closing the dialog raised
 * none. Since exec blocks its caller, execWith plants the clicks and a time limit as timers before
 * it enters the modal loop.
 */
#include "player/ui/game/exit_dialog/game_window_exit_dialog.h"

#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

namespace {

using cg::ui::custom::testing::XPointer;

constexpr int kWaitMs = 20000;  // generous: the machine is busy

class ExitDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr);
        cg::ui::custom::EventManager::instance()->bind("ui_back", "exit_dialog_test",
                                                       [this](std::string) { ++m_backs; });
    }
    void TearDown() override {
        cg::ui::custom::EventManager::instance()->unbind("ui_back", "exit_dialog_test");
    }

    // Runs the dialog modally; `act` runs inside its loop once it is on
    // screen. A dialog that never closes is closed after the wait and fails.
    int execWith(GameWindowExitDialog& dialog, std::function<void()> act) {
        bool ran = false;
        // Queued before exec, so it fires inside the dialog's own loop. If the window is not
        // exposed in time, ran stays false and the dialog stays open until the guard ends it.
        QTimer::singleShot(0, &dialog, [&] {
            if (!QTest::qWaitForWindowExposed(&dialog, kWaitMs)) return;
            ran = true;
            act();
        });
        QTimer guard;
        guard.setSingleShot(true);
        bool timedOut = false;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            // -1 is neither 0 nor 1001, so a run that timed out cannot pass for a real answer.
            dialog.done(-1);
        });
        // 3 x 20000 ms is 60 s, longer than the 20 s exposure wait, so that wait can run out
        // first.
        guard.start(3 * kWaitMs);
        const int result = dialog.exec();
        EXPECT_TRUE(ran);
        EXPECT_FALSE(timedOut);
        return result;
    }

    void click(GameWindowExitDialog& dialog, const char* name) {
        auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        XPointer pointer;
        ASSERT_TRUE(pointer.ok());
        // The pointer works in screen coordinates, hence the mapping of the button's centre.
        pointer.moveTo(button->mapToGlobal(button->rect().center()));
        pointer.press();
        pointer.release();
    }

    int m_backs = 0;
};

TEST_F(ExitDialogTest, OneDialogAnswersEveryRequestWithoutUiBack) {
    GameWindowExitDialog dialog;
    EXPECT_EQ(dialog.size(), QSize(365, 257));
    const struct {
        const char* button;  // null: closed by the window system
        int result;
    } cases[] = {
        {"okBtn", 1001}, {"cancelBtn", 0},  // after a confirmation: the result starts again from 0
        {"okBtn", 1001}, {"closeBtn", 0},  {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button ? c.button : "close");
        const int result = execWith(dialog, [&] {
            // c is a reference into cases, so the address test picks the first run alone.
            if (&c == &cases[0]) cg::ui::custom::testing::saveScreenshot(&dialog, "game_window_exit_dialog");
            if (c.button)
                click(dialog, c.button);
            else
                dialog.close();
        });
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(dialog.isVisible());
    }
    EXPECT_EQ(m_backs, 0);
}

}  // namespace
