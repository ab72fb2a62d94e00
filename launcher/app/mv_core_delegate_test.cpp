// The platform core's delegate: sign-in results into the user data, and a
// game launch that starts the player (a stand-in here) with the hand-off
// block and reports start, then finish at its exit.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "launcher/app/mv_core_delegate.h"
#include "launcher/base/mv_feedback_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_log_test_support.h"
#include "launcher/common/mv_variant.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace {

// One updateGameStatus call, copied out of the variant so that a test can look at it after the
// launch has moved on.
struct Status {
    int status;
    std::string gameId;
    std::string gameName;
};

// Stands in for the main window: each call that matters here leaves a count or an entry, in call
// order, and nothing is shown.
class RecordingController : public IMVMainUIController {
public:
    void setDelegate(std::weak_ptr<IMVMainUIDelegate>) override {}
    void showMainWindow() override {}
    void updateGameStatus(int status, const std::shared_ptr<Common::MVVariant>& info) override {
        // Both names must be present as strings; get<std::string> throws on another type, so a
        // malformed report fails the test.
        statuses.push_back(
            {status, (*info)["game_id"].get<std::string>(), (*info)["game_name"].get<std::string>()});
    }
    void notifyUserSignOut() override { ++signOuts; }
    void showGameRunningAlert(const std::shared_ptr<Common::MVVariant>&) override { ++alerts; }
    std::vector<Status> statuses;
    int signOuts = 0;
    int alerts = 0;
};

// Built on first use and shared by the whole test program, since the paths derived from it are
// kept process-wide.
morva::platform::testing::TempTree& tree() {
    static morva::platform::testing::TempTree t;
    return t;
}

class CoreDelegateTest : public ::testing::Test {
protected:
    // The variable has to be set before any folder getter runs: MVDirectoryManager keeps its first
    // result for the life of the process.
    static void SetUpTestSuite() {
        setenv("XDG_CONFIG_HOME", tree().path("config").c_str(), 1);
        Common::testing::LauncherLog::instance();
    }
    // Controller and delegate are new for each test, but the user data and feedback singletons
    // carry their state from one test to the next.
    void SetUp() override {
        controller = std::make_shared<RecordingController>();
        delegate = std::make_unique<MVCoreDelegate>(controller);
        delegate->setPlayerPath(PLAYER_STAND_IN);
        setenv("MVGAME_STAND_IN_OUT", tree().path("player.txt").c_str(), 1);
    }
    std::shared_ptr<RecordingController> controller;
    std::unique_ptr<MVCoreDelegate> delegate;
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    // Declared after argc and argv because QCoreApplication keeps referring to both, so they must
    // be built before it and destroyed after it.
    QCoreApplication app{argc, argv};
};

TEST_F(CoreDelegateTest, LaunchStartsThePlayerWithTheHandOffAndReportsStartThenFinish) {
    delegate->userCodeLoginSuccess("open-1", "u-1", "tok-Launch-1", "sk-1");
    auto& data = Common::MVSingletonBase<Base::MVUserDataManager>::getInstance();
    EXPECT_EQ(data.morvaToken(), "tok-Launch-1");
    EXPECT_EQ(data.userId(), "u-1");

    // The launcher's own descriptors that are not close-on-exec (as its
    // libraries leave them) stay with the launcher.
    morva::platform::testing::StrayDescriptors strays(tree().path("launcher.log"));
    ASSERT_TRUE(strays.made());
    // Page texts reach the player as argv entries, shell characters and all.
    delegate->launchGame("g1", "星海 $(touch x); \"q\"", "", "");
    // Start is expected as soon as launchGame returns, before the test has run the event loop.
    ASSERT_EQ(controller->statuses.size(), 1u);
    EXPECT_EQ(controller->statuses[0].status, kGameStatusStart);
    EXPECT_EQ(controller->statuses[0].gameId, "g1");
    // The refused launch must add no status either; the wait below expects exactly two entries,
    // both from g1.
    delegate->launchGame("g2", "other", "", "");
    EXPECT_EQ(controller->alerts, 1);  // one player at a time

    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->statuses.size() == 2; }, 60000));
    EXPECT_EQ(controller->statuses[1].status, kGameStatusFinish);
    EXPECT_EQ(delegate->playerPid(), 0);

    std::ifstream in(tree().path("player.txt"));
    std::stringstream text;
    text << in.rdbuf();
    // A shell would have expanded $(touch x) and eaten the quotes. The 3 after "-s" is the
    // descriptor number of the hand-off block, matched by the "fd 3" line below.
    EXPECT_NE(text.str().find("arg -i\narg g1\narg -n\narg 星海 $(touch x); \"q\"\narg -s\narg 3\n"),
              std::string::npos)
        << text.str();
    // The player holds the standard streams and the block, nothing else.
    std::vector<std::string> fds;
    std::istringstream lines(text.str());
    // rfind(prefix, 0) == 0 tests for a leading prefix. The space after the number matters: "fd 1
    // " drops descriptor 1 but would still keep a stray "fd 10 ...".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("fd ", 0) == 0 && line.rfind("fd 0 ", 0) != 0 && line.rfind("fd 1 ", 0) != 0 &&
            line.rfind("fd 2 ", 0) != 0)
            fds.push_back(line);
    // A stray launcher descriptor that leaked into the player would appear here as an extra line.
    EXPECT_EQ(fds, std::vector<std::string>{"fd 3 /memfd:morva_security_data (deleted)"}) << text.str();
    EXPECT_NE(text.str().find("\"morvaToken\":\"tok-Launch-1\""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"sessionKey\":\"sk-1\""), std::string::npos);
    // The token may reach the player in the block but must not show up in the launcher's log.
    EXPECT_EQ(Common::testing::LauncherLog::instance().text().find("tok-Launch-1"), std::string::npos);
}

// Nothing creates this path, so the failed start must leave neither a start nor a finish behind,
// and no process id.
TEST_F(CoreDelegateTest, MissingPlayerReportsNoStart) {
    delegate->setPlayerPath(tree().path("no-such-player"));
    delegate->launchGame("g1", "n", "", "");
    EXPECT_TRUE(controller->statuses.empty());
    EXPECT_EQ(delegate->playerPid(), 0);
}

TEST_F(CoreDelegateTest, SignOutClearsTheCredentials) {
    delegate->userCodeLoginSuccess("open-1", "u-1", "tok-2", "sk-2");
    EXPECT_TRUE(delegate->signOut());
    EXPECT_EQ(Common::MVSingletonBase<Base::MVUserDataManager>::getInstance().morvaToken(), "");
    EXPECT_EQ(controller->signOuts, 1);
}

TEST_F(CoreDelegateTest, FeedbackOpensTheFeedbackPage) {
    auto& feedback = Common::MVSingletonBase<Base::MVFeedbackManager>::getInstance();
    std::vector<std::string> opened;
    feedback.setPageUrl("https://feedback.test/page/feedback/win.html");
    feedback.setUrlOpener([&](const std::string& url) { opened.push_back(url); });
    // Clears a user id left by an earlier test, as the singleton outlives the fixture.
    Common::MVSingletonBase<Base::MVUserDataManager>::getInstance().userId("");
    delegate->showFeedback();
    // The opener captures the local vector by reference, so the singleton must let go of it before
    // the test returns.
    feedback.setUrlOpener(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{"https://feedback.test/page/feedback/win.html"});
}

}  // namespace
}  // namespace MORVA
