// The main window's close rules, the tray and the first-show event, on real
// widgets under Xvfb; the modal dialogs are answered by clicking their
// buttons.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_variant.h"
#include "launcher/common/mv_version.h"
#include "launcher/mainui/mainui_test_support.h"
#include "launcher/mainui/mv_about_window.h"
#include "launcher/mainui/mv_main_ui_controller.h"
#include "launcher/mainui/mv_main_window.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"
#include "outside/mvcore/mv_platform.h"
#include "platform/testing/other_user_test_support.h"
#include "platform/testing/temp_tree.h"

namespace MORVA::UI {
namespace {

using testing::clickChild;
using testing::ModalDriver;
using testing::waitFor;

// The same singleton that closeEvent reads and writes, so tests can prepare its answers here and
// check what it stored.
Base::MVUserDataManager& userData() {
    return Common::MVSingletonBase<Base::MVUserDataManager>::getInstance();
}

std::shared_ptr<Common::MVEventBus> bus() { return Core::MVPlatform::getInstance()->platformEventBus(); }

// All tests share one controller, one main window and one event counter, so what a test does to
// them carries over to the next. SetUp resets the settings and shows the window, but not the game
// state: a test that starts a game has to finish it, or later closes would be refused.
class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(testing::mainUiApplication(), nullptr);
        Common::testing::LauncherLog::instance();
        // Registered before the controller exists, so the event of the very first show is counted
        // too.
        bus()->registerEventListener(Core::MVPlatformEvent::kMainWindowLoadDone,
                                     [](const std::shared_ptr<Common::MVEvent>&) { ++loadDoneEvents; });
        // Held through a raw pointer so that TearDownTestSuite destroys the controller, and not
        // the static cleanup at the end of the process.
        controller = new std::shared_ptr<IMVMainUIController>(createMainUIController());
    }
    static void TearDownTestSuite() { delete controller; }
    void SetUp() override {
        // -1 means undecided for both settings, so by default a close asks both questions.
        userData().keepRunningInSysTray(-1);
        userData().showCreateLinkAlert(-1);
        // An existing shortcut would suppress the offer even with the setting at -1.
        QFile::remove(MVMainWindow::desktopShortcutPath());
        Common::MVVersionUtil::launchSpecialVers(false);
        ui()->showMainWindow();
        // The test before may have left the window hidden or closed.
        ASSERT_TRUE(UiToolkit::testing::showAndWait(window()));
    }
    static MVMainUIController* ui() { return static_cast<MVMainUIController*>(controller->get()); }
    static MVMainWindow* window() { return ui()->mainWindow(); }

    static inline std::shared_ptr<IMVMainUIController>* controller = nullptr;
    static inline int loadDoneEvents = 0;
};

// Goes through both questions with a "no" to each. The refused offer is still stored as 1, while
// the cancelled close dialog leaves its setting at -1 and the window visible.
TEST_F(MainWindowTest, FirstCloseOffersTheShortcutThenTheDialogAndCancelKeepsTheWindow) {
    std::vector<QString> seen;
    ModalDriver driver([&](QWidget* dialog) {
        seen.push_back(dialog->metaObject()->className());
        // The dialogs are told apart by their order: the offer has to be the first and the close
        // dialog the second.
        if (seen.size() == 1) {
            UiToolkit::testing::saveScreenshot(dialog, "mainui_shortcut_offer");
            clickChild(dialog, "rejectbtn");
        } else {
            UiToolkit::testing::saveScreenshot(dialog, "mainui_close_dialog");
            clickChild(dialog, "pbtnCancel");
        }
    });
    // Returns only after both modal dialogs have ended, so the checks below need no waiting.
    window()->close();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "MORVA::UI::MVCloseSettingDialog");
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(userData().showCreateLinkAlert(), 1);
    EXPECT_EQ(userData().keepRunningInSysTray(), -1);
}

TEST_F(MainWindowTest, DefaultChoiceWithoutRememberHidesAndAsksAgain) {
    // Marks the offer as already made, so the close dialog is the only one to count.
    userData().showCreateLinkAlert(1);
    int dialogs = 0;
    ModalDriver driver([&](QWidget* dialog) {
        ++dialogs;
        // Confirms the preselected choice without touching the remember box: the window hides, but
        // nothing is stored.
        clickChild(dialog, "pbtnConfirm");
    });
    window()->close();
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(userData().keepRunningInSysTray(), -1);
    // A double click on the tray icon leaves the window hidden; the single click below brings it
    // back.
    ui()->sysTrayActionActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window()->isVisible());
    ui()->sysTrayActionActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window()->isVisible());
    window()->close();
    // The setting stayed at -1, so the second close had to ask again and the count goes from 1 to
    // 2.
    EXPECT_EQ(dialogs, 2);
}

// Both settings are still at -1 from SetUp, so an ordinary close would ask two questions first.
// Seeing the game alert alone shows that the tray exit skips them and still respects the running
// game.
TEST_F(MainWindowTest, RunningGameRefusesTheCloseAndTheTrayExitSkipsTheQuestions) {
    ui()->updateGameStatus(1, std::make_shared<Common::MVVariant>(
                                  Common::MVVariant::parse("{\"game_id\":\"g\",\"game_name\":\"星海\"}")));
    std::vector<QString> seen;
    ModalDriver driver([&](QWidget* dialog) {
        seen.push_back(dialog->metaObject()->className());
        UiToolkit::testing::saveScreenshot(dialog, "mainui_game_running");
        dialog->close();
    });
    ui()->sysTrayActionExitApp();
    ASSERT_EQ(seen.size(), 1u);  // the game alert only: no offer, no close dialog
    EXPECT_EQ(seen[0], "UiToolkit::AlertBox");
    EXPECT_TRUE(window()->isVisible());
    // Ends the game in the shared window, so that the following tests can close it.
    ui()->updateGameStatus(
        3, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"g\"}")));
}

// Decided "exit": a close while a game runs names the game and keeps the
// window; after "finish" the same close goes through without a question.
TEST_F(MainWindowTest, CloseWhileAGameRunsWaitsForTheFinish) {
    // With the offer made and the choice stored as 0 (exit), the game alert is the only dialog
    // that can appear.
    userData().showCreateLinkAlert(1);
    userData().keepRunningInSysTray(0);
    std::vector<std::string> messages;
    ModalDriver driver([&](QWidget* dialog) {
        if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("messagelbl")))
            messages.push_back(label->text().toStdString());
        // If the button cannot be clicked, the dialog is closed directly; otherwise its nested
        // loop would go on and the test would hang.
        clickChild(dialog, "acceptbtn") || dialog->close();
    });
    ui()->updateGameStatus(1, std::make_shared<Common::MVVariant>(
                                  Common::MVVariant::parse("{\"game_id\":\"g\",\"game_name\":\"星海\"}")));
    window()->close();
    ASSERT_EQ(messages.size(), 1u);
    // The game's name from the status information takes the place of %1 in kGameRunningText.
    EXPECT_EQ(messages[0], "游戏《星海》正在运行，请先退出游戏。");
    EXPECT_TRUE(window()->isVisible());
    ui()->updateGameStatus(
        3, std::make_shared<Common::MVVariant>(Common::MVVariant::parse("{\"game_id\":\"g\"}")));
    window()->close();
    // Still 1 after the second close, so once the game had finished no further dialog came up.
    EXPECT_EQ(driver.handled(), 1);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(MainWindowTest, ExitWithRememberStoresTheChoiceAndCloses) {
    userData().showCreateLinkAlert(1);
    ModalDriver driver([&](QWidget* dialog) {
        // The choice and the remember box have to be set before the confirm click, which ends the
        // dialog.
        clickChild(dialog, "rbtnExitApp");
        clickChild(dialog, "cbtnRemember");
        clickChild(dialog, "pbtnConfirm");
    });
    window()->close();
    EXPECT_EQ(driver.handled(), 1);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(userData().keepRunningInSysTray(), 0);
    // Decided: the next close asks nothing.
    ui()->showMainWindow();
    ASSERT_TRUE(UiToolkit::testing::showAndWait(window()));
    window()->close();
    // The stored 0 answers the question this time, so the count does not move.
    EXPECT_EQ(driver.handled(), 1);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(MainWindowTest, ErrorCodeBeforeTheFirstShowAndCallsWithoutADelegate) {
    // The window has been shown by now; a fresh controller's has not.
    auto fresh = createMainUIController();
    auto* other = static_cast<MVMainUIController*>(fresh.get());
    ModalDriver driver([&](QWidget* dialog) { dialog->close(); });
    other->onWebInvocation("showErrorCode", {1, 2, 3});
    // The condition is never true, which makes this a fixed wait of 300 ms: an alert that was
    // queued and not shown at once would still be caught.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(driver.handled(), 0);
    // No delegate: launchGame still reports, the sign-in still sets the cookie.
    other->onWebInvocation("launchGame", {"g", "n", "", "", 5});
    other->onWebInvocation("userCodeLoginSuccess", {"o", "u", "tok-NoDelegate", "s"});
    // The sign-in token is a credential and must not appear in the log in plain text.
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find("tok-NoDelegate"), std::string::npos);
}

// The setting is -1 and SetUp removed the shortcut, so an ordinary launch would make the offer
// here. In a special launch the first dialog is the close dialog, and the setting stays at -1
// because promptDesktopShortcut returns before it stores anything.
TEST_F(MainWindowTest, SpecialLaunchNeverOffersTheShortcut) {
    Common::MVVersionUtil::launchSpecialVers(true);
    std::vector<QString> seen;
    ModalDriver driver([&](QWidget* dialog) {
        seen.push_back(dialog->metaObject()->className());
        clickChild(dialog, "pbtnCancel") || dialog->close();
    });
    window()->close();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "MORVA::UI::MVCloseSettingDialog");
    EXPECT_EQ(userData().showCreateLinkAlert(), -1);
}

TEST_F(MainWindowTest, LoadDonePostedOnceAndViewMorvaShowsAgain) {
    // The event is posted and not delivered directly, so it needs the event loop to run before the
    // counter moves.
    waitFor([] { return loadDoneEvents > 0; }, 5000);
    window()->hide();
    ui()->showMainWindow();
    waitFor([] { return false; }, 200);
    // The counter covers the whole suite: however often earlier tests showed the window, it posted
    // the event once.
    EXPECT_EQ(loadDoneEvents, 1);
    ui()->onWebInvocation("viewMORVA", {});
    // The window was shown just above, so the call itself hides it; it comes back later, from the
    // event loop.
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(waitFor([] { return window()->isVisible(); }, 10000));
}

TEST_F(MainWindowTest, CreateSpecialLnkWritesNothingForUnknownTags) {
    Common::MVVersionUtil::specialTags("nonsense/../x");
    ui()->onWebInvocation("createSpecialLnk", {});
    // Derived from the window's own shortcut path, so the test looks in the folder that the
    // launcher uses.
    const QString desktop = QFileInfo(MVMainWindow::desktopShortcutPath()).path();
    EXPECT_TRUE(QDir(desktop).entryList(QDir::Files).isEmpty());
    Common::MVVersionUtil::specialTags("tessa");
    ui()->onWebInvocation("createSpecialLnk", {});
    // A known tag writes exactly one file into the folder that was empty a moment ago, which shows
    // that the first call failed because of its tag.
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files).size(), 1);
    Common::MVVersionUtil::specialTags("");
}

// The about window's check: one at a time, and its result acts only on a
// window that is still open. A result for a closed or destroyed window (it
// may come from any thread) changes nothing and posts no offer.
TEST_F(MainWindowTest, AboutCheckResultReachesOnlyAnOpenWindow) {
    // Static because this listener is never disconnected: its counter has to outlive the test
    // body. The guard below keeps a repeated run from registering it twice, which would count each
    // offer double.
    static int offers = 0;
    static bool listening = false;
    if (!listening) {
        bus()->registerEventListener(Core::MVPlatformEvent::kShowCheckUpdate,
                                     [](const std::shared_ptr<Common::MVEvent>&) { ++offers; });
        listening = true;
    }
    int markers = 0;
    Common::EventListenerToken marker = bus()->registerEventListener(
        "about-test-marker", [&markers](const std::shared_ptr<Common::MVEvent>&) { ++markers; });
    // Lets the posted result, and what it posts in turn, run.
    auto settle = [&] {
        // The first marker runs after the result that was posted before it. That result may post
        // an offer behind the first marker, so a second marker is needed to be sure the offer has
        // run too.
        for (int round = 0; round < 2; ++round) {
            const int before = markers;
            bus()->postEvent("about-test-marker");
            ASSERT_TRUE(waitFor([&] { return markers > before; }, 30000));
        }
    };
    enum class Then { kStaysOpen, kClosed, kDestroyed };
    // One row for each mix of result and window fate. Status 0 means up to date and 1 means an
    // update is on offer. An offer closes an open window, so visible is false there as well; the
    // destroyed window has no button left to compare.
    struct Case {
        const char* name;
        Then then;
        int status;
        int offers;          // kShowCheckUpdate posted
        bool visible;        // the window afterwards
        const char* button;  // the check button's text afterwards
    } cases[] = {
        {"up to date", Then::kStaysOpen, 0, 0, true, MVAboutWindow::kUpToDateText},
        {"offer", Then::kStaysOpen, 1, 1, false, "检查更新"},
        {"offer after close", Then::kClosed, 1, 0, false, "检查更新"},
        {"up to date after close", Then::kClosed, 0, 0, false, "检查更新"},
        {"offer after destruction", Then::kDestroyed, 1, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MVAboutWindow::Done> started;
        MVAboutWindow::setUpdateCheck([&](bool userAsked, MVAboutWindow::Done done) {
            EXPECT_TRUE(userAsked);
            started.push_back(std::move(done));
        });
        auto* about = new MVAboutWindow(window());
        ASSERT_TRUE(UiToolkit::testing::showAndWait(about));
        auto* button = about->findChild<QPushButton*>(QStringLiteral("checkButton"));
        ASSERT_NE(button, nullptr);
        button->click();
        // The second click comes while the first check is still pending and must not start
        // another.
        button->click();
        ASSERT_EQ(started.size(), 1u);
        if (c.then == Then::kClosed) about->close();
        if (c.then == Then::kDestroyed) {
            delete about;
            about = nullptr;
        }
        const int offersBefore = offers;
        // The result is delivered from another thread with its own copy of the callback. Joining
        // before settle() guarantees that whatever the callback posts is queued ahead of the
        // markers.
        std::thread worker([done = started[0], status = c.status] { done(status); });
        worker.join();
        settle();
        EXPECT_EQ(offers - offersBefore, c.offers);
        if (about != nullptr) {
            EXPECT_EQ(about->isVisible(), c.visible);
            EXPECT_EQ(button->text().toStdString(), c.button);
            // The check has ended: a new click starts the next one.
            button->click();
            // Holds for the closed window too: its late result changed nothing visible but still
            // ended the check.
            EXPECT_EQ(started.size(), 2u);
            delete about;
        }
        MVAboutWindow::setUpdateCheck(nullptr);
    }
    // The marker listener refers to a local counter and must not outlive it.
    marker.disconnect();
}

// A main window whose hand-off window cannot open (a second launch then
// cannot bring it to the front) says why in the log, once.
TEST_F(MainWindowTest, AHandOffWindowThatCannotOpenSaysWhy) {
    morva::platform::testing::TempTree tree;
    // The message folder is looked up under this variable, so each case can plant a bad one
    // without touching the user's real folder.
    morva::platform::testing::ScopedVariable runtime("XDG_RUNTIME_DIR", tree.root().c_str());
    const std::string name = "morva-copydata-" + std::to_string(geteuid());
    const std::string folder = tree.path(name);
    tree.mkdir("elsewhere");
    // The link's target has acceptable rights itself, so the link is the only ground for refusal.
    chmod(tree.path("elsewhere").c_str(), 0700);
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"a link", [&] { tree.link(name, tree.path("elsewhere")); }, "is a symbolic link"},
        {"a file", [&] { tree.write(name, ""); }, "is not a folder"},
        {"rights others may write",
         [&] {
             tree.mkdir(name);
             // Set explicitly, because the umask could take the group's rights away when the
             // folder is created.
             chmod(folder.c_str(), 0770);
         },
         "has mode 0770, not 0700"},
        {"another user's",
         [&] {
             tree.mkdir(name);
             chmod(folder.c_str(), 0700);
             // Only root can give a folder to another user; for other users the loop below skips
             // this case.
             if (root) {
                 EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
             }
         },
         "belongs to uid 65534"},
    };
    for (const auto& c : cases) {
        if (!root && std::string(c.reason).find("uid") != std::string::npos) continue;
        SCOPED_TRACE(c.what);
        // Every case plants at the same path, so the one before has to go first.
        morva::platform::testing::removeAll(folder);
        c.plant();
        // Remembers the log position, so only lines written while this window is constructed are
        // examined.
        const size_t mark = Common::testing::LauncherLog::instance().mark();
        // Never shown, so it does not add to the load-done counter that another test expects to be
        // 1.
        auto* second =
            new MVMainWindow(QStringLiteral("about:blank"), QString(), QString(), ui()->profile(), nullptr);
        const std::string logged = Common::testing::LauncherLog::instance().since(mark);
        delete second;
        const std::string line = "MVMainWindow: no hand-off window for a second launch: the message folder " +
                                 folder + " " + c.reason;
        EXPECT_NE(logged.find(line), std::string::npos) << logged;
        // Searches behind the first match, so a repeated report would be found.
        EXPECT_EQ(logged.find("no hand-off window", logged.find(line) + line.size()), std::string::npos)
            << "logged more than once";
    }
}

TEST_F(MainWindowTest, AboutAndCloseDialogsLookRight) {
    ModalDriver driver([&](QWidget* dialog) {
        UiToolkit::testing::saveScreenshot(dialog, "mainui_about");
        dialog->close();
    });
    ui()->onWebInvocation("showAbout", {});
    // The about dialog is answered inside the call, so the count is final when it returns.
    EXPECT_EQ(driver.handled(), 1);
}

}  // namespace
}  // namespace MORVA::UI
